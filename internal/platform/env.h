// Env: the operating-system calls that components take through one object instead of calling
// them directly, so that a test can wrap the object and fail or stop a single call (LevelDB's Env
// plays the same role). A component that needs this takes an Env& (DefaultEnv() unless a test
// passes its own); a call joins the interface when a test has to fail it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/files.h"

namespace brennix::platform {

class Env {
 public:
  virtual ~Env() = default;

  // The replacing move that writes through (ReplaceFile in files.h).
  virtual base::Error ReplaceFile(const std::string& from, const std::string& to) = 0;
  // Bytes the caller may still write on the volume holding path (FreeSpace in diskspace.h).
  virtual base::Result<std::int64_t> FreeSpace(const std::string& path) = 0;
  // The machine's own name (Hostname in host.h).
  virtual base::Result<std::string> Hostname() = 0;
};

// The real operating system; it lives as long as the process.
Env& DefaultEnv();

// TempFile::CommitTo with the move made by env's ReplaceFile, so that a test can fail or stop it.
base::Error CommitTempFile(TempFile& temp, const std::string& target, Env& env);

// Forwards every call to a target Env, which must outlive the wrapper. Tests derive from it and
// override only the calls they fail or stop.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  Env& target() const { return target_; }

  base::Error ReplaceFile(const std::string& from, const std::string& to) override {
    return target_.ReplaceFile(from, to);
  }
  base::Result<std::int64_t> FreeSpace(const std::string& path) override {
    return target_.FreeSpace(path);
  }
  base::Result<std::string> Hostname() override { return target_.Hostname(); }

 private:
  Env& target_;
};

}  // namespace brennix::platform
