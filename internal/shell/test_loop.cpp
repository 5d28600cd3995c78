/*
 * Runs the test shell's window loop on the calling thread, polling the recorded quit count every
 * 10 ms between the start-up and shutdown hooks.
 */
#include "internal/shell/test_loop.h"

#include <chrono>
#include <thread>

namespace brennix::shell {

base::Error TestWindowLoop::Run(const WindowOptions& options) {
  if (options.OnStartup) options.OnStartup(&shell_);
  if (options.OnPageLoaded) options.OnPageLoaded();
  while (shell_.Window().QuitCount == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (options.OnShutdown) options.OnShutdown();
  return base::Error();
}

}  // namespace brennix::shell
