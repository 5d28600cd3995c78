#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/platform/signals.h"

namespace brennix::platform {
namespace {

// The handler may only write to a pipe: the waiter reads the other end.
int g_pipe[2] = {-1, -1};
std::mutex g_waiter_mu;  // one waiter at a time
struct sigaction g_old_int;
struct sigaction g_old_term;

constexpr char kStopByte = 1;
constexpr char kReleaseByte = 2;

void OnStopSignal(int) {
  int saved = errno;
  char byte = kStopByte;
  // A full pipe already holds a pending request; nothing more to tell.
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignalWaiter::StopSignalWaiter() {
  g_waiter_mu.lock();
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
}

StopSignalWaiter::~StopSignalWaiter() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  for (int& fd : g_pipe) {
    if (fd != -1) ::close(fd);
    fd = -1;
  }
  g_waiter_mu.unlock();
}

bool StopSignalWaiter::Wait() {
  if (g_pipe[0] == -1) {
    // Without a pipe the handler cannot tell us; wait for the signal itself.
    ::pause();
    return true;
  }
  for (;;) {
    struct pollfd p {
      g_pipe[0], POLLIN, 0
    };
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    char byte;
    if (r > 0 && ::read(g_pipe[0], &byte, 1) == 1) return byte != kReleaseByte;
    if (r < 0) return true;
  }
}

void StopSignalWaiter::Release() {
  if (g_pipe[1] == -1) return;
  char byte = kReleaseByte;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
}

}  // namespace brennix::platform
