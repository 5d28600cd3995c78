// Change notifications on inotify. Each watched directory is one inotify watch; the kernel's
// events map onto our kinds as: IN_CLOSE_WRITE and IN_MODIFY write, IN_DELETE remove,
// IN_MOVED_FROM rename, IN_MOVED_TO and IN_CREATE create.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/linux/sys.h"
#include "internal/platform/watcher.h"

namespace brennix::platform {

const base::Error ErrWatchLimit = base::Error::New("too many watched directories");
const base::Error ErrChangesLost = base::Error::New("change notifications lost");

namespace {

using linux_impl::HasNul;
using linux_impl::RetryEintr;

// IN_ONLYDIR makes adding a path that is not a directory fail instead of watching a single file.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// Paths with a write reported and not yet closed. A writer makes one IN_MODIFY per write call;
// reporting each would turn one large copy into thousands of writes, so a path reports its
// first modification and then its close. The bound only matters when closes were lost.
constexpr size_t kMaxOpenWrites = 4096;

// Next waits on two descriptors: the inotify one for events and an eventfd through which Add,
// Close and an ending context wake it. The watcher owns both and closes them in its destructor, so
// no call to Next may still be running then.
class InotifyWatcher : public ChangeWatcher {
 public:
  InotifyWatcher(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~InotifyWatcher() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  base::Error Add(const std::string& dir) override {
    if (HasNul(dir)) return base::SysError("watch " + dir, EINVAL);
    // Held until dirs_ knows the new watch. An event that Next reads in between waits for the lock
    // in ReadAvailable instead of being dropped as unknown.
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::New("watch " + dir + ": watcher closed");
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0) {
      int e = errno;
      if (e == ENOSPC) {
        // Each failing Add returns the limit error, but Next reports it only once in the watcher's
        // life.
        if (!limit_reported_) {
          limit_reported_ = true;
          pending_errors_.push_back(ErrWatchLimit);
          Wake();
        }
        return base::WrapText("watch " + dir + ": " + ErrWatchLimit.message(), ErrWatchLimit);
      }
      return base::SysError("watch " + dir, e);
    }
    // Trailing slashes go, so "/data//" is kept as "/data" and event paths get a single separator.
    // The root "/" stays.
    std::string clean = dir;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    // The kernel returns the same number for a directory already watched, so adding it twice just
    // overwrites the entry.
    dirs_[wd] = std::move(clean);
    return base::Error();
  }

  bool Next(const base::Context& ctx, std::vector<Change>& changes,
            std::vector<base::Error>& errors) override {
    // The poll below has no timeout, so a context that ends during it has to wake it.
    auto registration = ctx.OnDone([this] { Wake(); });
    for (;;) {
      if (ctx.Done() || closed_.load()) return false;
      // The caller's vectors may already hold items; only growth counts as news.
      size_t before = changes.size() + errors.size();
      ReadAvailable(changes, errors);
      {
        // Comes after the read because Translate may just have queued a lost-changes error.
        std::lock_guard lock(mu_);
        for (auto& err : pending_errors_) errors.push_back(std::move(err));
        pending_errors_.clear();
      }
      if (changes.size() + errors.size() > before) return true;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = RetryEintr([&] { return ::poll(fds, 2, -1); });
      if (r < 0) {
        errors.push_back(base::SysError("poll watcher", errno));
        return true;
      }
      // One read resets the counter however many wakes were added to it. Left unread, it would
      // make the next poll return at once. A wake that comes after the checks above stays in the
      // counter, so it is not missed.
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  // Drops the watches and wakes Next, which then returns false. The descriptors stay open until
  // the destructor, because Next may still be polling them.
  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return;
    for (const auto& [wd, dir] : dirs_) ::inotify_rm_watch(fd_, wd);
    dirs_.clear();
    Wake();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void ReadAvailable(std::vector<Change>& changes, std::vector<base::Error>& errors) {
    // The events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      // Reads until the non-blocking descriptor is empty, without holding mu_ during the read
      // itself.
      ssize_t n = RetryEintr([&] { return ::read(fd_, buf, sizeof buf); });
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          errors.push_back(base::SysError("read watcher", errno));
        }
        return;
      }
      if (n == 0) return;
      std::lock_guard lock(mu_);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // Records vary in length: a 16-byte header plus len bytes of padded name, so len 16 moves
        // on by 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        Translate(*ev, changes);
      }
    }
  }

  // Called with mu_ held.
  void Translate(const inotify_event& ev, std::vector<Change>& changes) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Every overflow is reported, so that the caller knows to look again each time.
      open_writes_.clear();
      pending_errors_.push_back(ErrChangesLost);
      return;
    }
    // The kernel has ended this watch, for instance because the directory was deleted.
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      return;
    }
    auto it = dirs_.find(ev.wd);
    // Events without a name concern the watched directory itself and are not reported.
    if (it == dirs_.end() || ev.len == 0 || ev.name[0] == '\0') return;
    std::string path = it->second == "/" ? "/" : it->second + "/";
    path += ev.name;
    // Creating a file, three writes and a close give create, write, nothing, nothing, write: the
    // first IN_MODIFY enters the path in open_writes_, the next two find it there, and the close
    // takes it out.
    unsigned kinds = 0;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kChangeCreate;
    if (ev.mask & IN_DELETE) kinds |= kChangeRemove;
    if (ev.mask & IN_MOVED_FROM) kinds |= kChangeRename;
    if (ev.mask & IN_CLOSE_WRITE) {
      kinds |= kChangeWrite;
      open_writes_.erase(path);
    } else if (ev.mask & IN_MODIFY) {
      // Forgetting the paths costs at most an extra write report for files still being written.
      if (open_writes_.size() >= kMaxOpenWrites) open_writes_.clear();
      if (open_writes_.insert(path).second) kinds |= kChangeWrite;
    }
    // A new file under the same name must report its first write again.
    if (kinds & (kChangeRemove | kChangeRename)) open_writes_.erase(path);
    if (kinds == 0) return;
    changes.push_back(Change{std::move(path), kinds});
  }

  const int fd_;
  const int wake_fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards everything below
  std::unordered_map<int, std::string> dirs_;
  std::unordered_set<std::string> open_writes_;
  std::vector<base::Error> pending_errors_;
  bool limit_reported_ = false;
};

}  // namespace

base::Result<std::unique_ptr<ChangeWatcher>> NewChangeWatcher() {
  // Non-blocking mode is what ends the loop in ReadAvailable, and close-on-exec keeps the
  // descriptor out of started programs.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("inotify_init1", errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError("eventfd", e));
  }
  return std::unique_ptr<ChangeWatcher>(new InotifyWatcher(fd, wake));
}

}  // namespace brennix::platform
