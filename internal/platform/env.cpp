/*
 * Connects Env to the platform functions of the same names through one shared, stateless object,
 * and commits temporary files through whichever Env the caller passes.
 */
#include "internal/platform/env.h"

#include "internal/platform/diskspace.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"

namespace brennix::platform {

namespace {

class SystemEnv final : public Env {
 public:
  base::Error ReplaceFile(const std::string& from, const std::string& to) override {
    // The qualifier selects the free function; unqualified, the name would find this method and
    // recurse.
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

base::Error CommitTempFile(TempFile& temp, const std::string& target, Env& env) {
  if (auto err = temp.SyncAndClose(); err) return err;
  if (auto err = env.ReplaceFile(temp.path(), target); err) {
    // A move can fail after the rename itself, for instance while flushing a directory. Once the
    // temporary name is gone, destruction must not try to remove it.
    if (!FileExists(temp.path())) temp.Release();
    return err;
  }
  temp.Release();
  return base::Error();
}

}  // namespace brennix::platform
