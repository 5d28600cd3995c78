// Small helpers shared by the Linux implementations of the platform layer.
#pragma once

#include <cerrno>
#include <string_view>

namespace brennix::platform::linux_impl {

// A path with a zero byte cannot be passed to the system without silently cutting it short.
inline bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Repeats a system call that a signal interrupted.
template <typename F>
auto RetryEintr(F&& call) {
  for (;;) {
    auto r = call();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace brennix::platform::linux_impl
