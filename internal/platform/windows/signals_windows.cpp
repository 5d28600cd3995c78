// Console stop requests: Ctrl+C, Ctrl+Break and the console window closing, through a console
// control handler. The system calls the handler on a thread of its own.
#include "internal/platform/windows/win.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/platform/signals.h"

namespace brennix::platform {
namespace {

std::mutex g_waiter_mu;  // one waiter at a time
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
bool g_release = false;
bool g_active = false;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::unique_lock<std::mutex> lock(g_mu);
  if (!g_active) return FALSE;
  g_stop = true;
  g_cv.notify_all();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as the handler returns from these: hold it while the
    // program shuts down (the system itself allows about five seconds).
    g_cv.wait_for(lock, std::chrono::seconds(5), [] { return !g_active; });
  }
  return TRUE;
}

}  // namespace

StopSignalWaiter::StopSignalWaiter() {
  g_waiter_mu.lock();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = false;
    g_release = false;
    g_active = true;
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignalWaiter::~StopSignalWaiter() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_active = false;
  }
  g_cv.notify_all();
  g_waiter_mu.unlock();
}

bool StopSignalWaiter::Wait() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_cv.wait(lock, [] { return g_stop || g_release; });
  if (g_stop) {
    g_stop = false;
    return true;
  }
  g_release = false;
  return false;
}

void StopSignalWaiter::Release() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_release = true;
  g_cv.notify_all();
}

}  // namespace brennix::platform
