// The fixture of the backend App's tests: a configuration file in a temp folder, the machine key
// beside it, and the product's hooks with a fixed device identity.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/app/app.h"
#include "internal/platform/dataprotect.h"
#include "internal/testutil/testutil.h"

namespace brennix::app {

// Reaches the parts a test drives directly.
class AppTestPeer {
 public:
  static std::shared_ptr<backup::Engine> Engine(App& a) {
    std::shared_lock lock(a.mu);
    return a.eng;
  }
  static SourceList Sources(App& a) {
    std::shared_lock lock(a.mu);
    return a.sources;
  }
  static std::shared_ptr<backup::Queue> Queue(App& a) {
    std::shared_lock lock(a.mu);
    return a.queue;
  }
  static int SourceRetain(App& a, const std::string& name) { return a.sourceRetainCount(name); }
  static std::shared_ptr<backup::Scheduler> Scheduler(App& a) {
    std::shared_lock lock(a.mu);
    return a.sched;
  }
  // Queues a run of the named source as a scheduled job or the tray would.
  static void QueueRun(App& a, const std::string& source, const std::string& type, bool force,
                       const std::string& trigger) {
    for (const auto& s : Sources(a)) {
      if (s->Name() == source) a.executeBackupWithOptions(a.ctx, s, type, force, trigger);
    }
  }
};

// Runs n child processes that act together: child i runs prepare(i), which gives the step to run
// or null on failure; once every child is prepared they all run their step at once. True when
// every child exited with 0 (its step's result). Call with no App alive in this process.
inline bool RunChildrenTogether(int n, const std::function<std::function<int()>(int)>& prepare) {
  int ready[2];
  int gate[2];
  if (::pipe(ready) != 0 || ::pipe(gate) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(ready[0]);
      ::close(gate[1]);
      auto step = prepare(i);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(gate[0], &byte, 1);  // ends when the parent closes its end
      ::_exit(step ? step() : 2);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(gate[0]);
  char byte;
  for (int i = 0; i < n; ++i) (void)!::read(ready[0], &byte, 1);
  ::close(gate[1]);
  ::close(ready[0]);
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());
    hooks_ = DefaultHooks();
    hooks_.machineFingerprintHook = [] { return base::Result<std::string>(std::string(64, 'a')); };
  }
  void TearDown() override { platform::SetMachineKeyPath(""); }

  std::string ConfigPath() const { return (dir_ / "config.yaml").string(); }
  void WriteConfig(const std::string& yaml) { testutil::WriteFile(dir_ / "config.yaml", yaml); }
  // The common head of a configuration: state under the temp folder, no encryption.
  std::string Head(const std::string& mode = "self") const {
    return "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
           "storage:\n  mode: " +
           mode + "\n";
  }
  std::unique_ptr<App> MustNew() {
    auto app = New(ConfigPath(), hooks_);
    EXPECT_TRUE(app.has_value()) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }
  std::string LogText() const { return testutil::ReadFile(dir_ / "data" / "logs" / "brennix.log"); }

  testutil::TempDir dir_;
  Hooks hooks_;
};

}  // namespace brennix::app
