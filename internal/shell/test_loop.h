// The window loop of the test shell: it runs the start-up hook, reports the page as loaded at
// once, waits until the shell is told to quit, then runs the shutdown hook.
#pragma once

#include "internal/shell/test_shell.h"
#include "internal/shell/window.h"

namespace brennix::shell {

class TestWindowLoop : public WindowLoop {
 public:
  explicit TestWindowLoop(TestShell::EventSink sink = nullptr) : shell_(std::move(sink)) {}
  Shell& shell() override { return shell_; }
  TestShell& test_shell() { return shell_; }
  base::Error Run(const WindowOptions& options) override;

 private:
  TestShell shell_;
};

}  // namespace brennix::shell
