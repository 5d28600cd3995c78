// The operating system's request to stop the program: an interrupt or termination signal on
// Linux (Ctrl+C, Ctrl+Break or the console closing on Windows).
#pragma once

namespace brennix::platform {

// Catches the stop requests from construction until destruction, instead of letting them end the
// process; Wait blocks until one arrived (one that came earlier is not lost). One waiter at a time
// per process; the previous handling comes back on destruction.
class StopSignalWaiter {
 public:
  StopSignalWaiter();
  ~StopSignalWaiter();
  StopSignalWaiter(const StopSignalWaiter&) = delete;
  StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

  // Blocks until a stop request arrived since construction (true), or until Release was called
  // (false): a one-shot task that ends by itself lets its watcher go that way.
  bool Wait();
  // Ends the Wait in progress, or the next one, without a stop request. Safe from any thread.
  void Release();
};

}  // namespace brennix::platform
