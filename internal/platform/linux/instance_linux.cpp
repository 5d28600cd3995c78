#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <mutex>

#include "internal/platform/dirs.h"
#include "internal/platform/filelock.h"
#include "internal/platform/host.h"
#include "internal/platform/instance.h"

namespace brennix::platform {
namespace {

constexpr std::string_view kActivate = "activate\n";

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return base::Fail("instance socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::string socketPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".sock";
}

// Reads the request of one accepted connection: true when it comes from our own user and says
// "activate". The peer has a second to send it.
bool readActivation(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    return false;
  }
  std::string got;
  char buf[16];
  while (got.size() < kActivate.size()) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == kActivate;
}

}  // namespace

base::Result<std::string> RuntimeDir() {
  if (std::string dir = Getenv("XDG_RUNTIME_DIR"); !dir.empty()) return dir;
  std::string dir = TempDir() + "/brennix-" + std::to_string(::geteuid());
  if (auto err = MakeOwnerOnlyDir(dir); err) return base::Fail(err);
  return dir;
}

struct InstanceLock::Impl {
  Impl(FileLock l, int fd, std::string path)
      : lock(std::move(l)), listen_fd(fd), socket_path(std::move(path)) {}

  std::mutex mu;
  FileLock lock;
  int listen_fd = -1;
  std::string socket_path;
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() { Release(); }

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& dir,
                                                                  const std::string& name) {
  auto taken = FileLock::TryAcquire(dir + "/" + name + ".lock");
  if (!taken) return base::Fail(taken.error());
  if (!*taken) return std::unique_ptr<InstanceLock>();

  const std::string path = socketPath(dir, name);
  auto addr = socketAddress(path);
  if (!addr) return base::Fail(addr.error());
  // Holding the lock, any socket file there is a crashed instance's.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::SysError("remove " + path, errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::SysError("listen " + path, e));
  }
  return std::unique_ptr<InstanceLock>(
      new InstanceLock(std::make_unique<Impl>(std::move(**taken), fd, path)));
}

ActivationWait InstanceLock::WaitActivation(base::Duration timeout) {
  std::lock_guard<std::mutex> hold(impl_->mu);
  const int listen_fd = impl_->listen_fd;
  if (listen_fd < 0) return ActivationWait::kFailed;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ActivationWait::kTimedOut;
    pollfd p{.fd = listen_fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return ActivationWait::kFailed;
    if (ready == 0) return ActivationWait::kTimedOut;
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return ActivationWait::kFailed;
    }
    const bool ok = readActivation(conn);
    ::close(conn);
    if (ok) return ActivationWait::kSignalled;
  }
}

void InstanceLock::Release() {
  std::lock_guard<std::mutex> hold(impl_->mu);
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
    // Removed while the lock is still ours, so a newer instance's socket is never touched.
    ::unlink(impl_->socket_path.c_str());
  }
  (void)impl_->lock.Unlock();
}

bool SignalInstance(const std::string& dir, const std::string& name) {
  auto addr = socketAddress(socketPath(dir, name));
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 &&
              ::send(fd, kActivate.data(), kActivate.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(kActivate.size());
  ::close(fd);
  return sent;
}

}  // namespace brennix::platform
