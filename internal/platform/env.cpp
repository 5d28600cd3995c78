#include "internal/platform/env.h"

#include "internal/platform/diskspace.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"

namespace brennix::platform {

namespace {

class SystemEnv final : public Env {
 public:
  base::Error ReplaceFile(const std::string& from, const std::string& to) override {
    return platform::ReplaceFile(from, to);
  }
  base::Result<std::int64_t> FreeSpace(const std::string& path) override {
    return platform::FreeSpace(path);
  }
  base::Result<std::string> Hostname() override { return platform::Hostname(); }
};

}  // namespace

Env& DefaultEnv() {
  static SystemEnv env;
  return env;
}

}  // namespace brennix::platform
