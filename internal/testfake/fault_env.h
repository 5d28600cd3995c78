// FaultEnv: the platform's Env with any of its calls replaced by a test, to fail, fake or stop one
// step of a component; every call left alone reaches the real system. Header-only, so that a test
// links no more than the platform layer for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/platform/env.h"

namespace brennix::testfake {

class FaultEnv : public platform::EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(platform::DefaultEnv()) {}

  std::function<base::Error(const std::string& from, const std::string& to)> replace_file;
  std::function<base::Result<std::int64_t>(const std::string& path)> free_space;
  std::function<base::Result<std::string>()> hostname;

  // Names this machine name from now on.
  FaultEnv& WithHostname(std::string name) {
    hostname = [name = std::move(name)]() -> base::Result<std::string> { return name; };
    return *this;
  }

  base::Error ReplaceFile(const std::string& from, const std::string& to) override {
    return replace_file ? replace_file(from, to) : EnvWrapper::ReplaceFile(from, to);
  }
  base::Result<std::int64_t> FreeSpace(const std::string& path) override {
    return free_space ? free_space(path) : EnvWrapper::FreeSpace(path);
  }
  base::Result<std::string> Hostname() override {
    return hostname ? hostname() : EnvWrapper::Hostname();
  }
};

}  // namespace brennix::testfake
