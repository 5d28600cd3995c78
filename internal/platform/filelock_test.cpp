#include "internal/platform/filelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/platform/files.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Long enough for a waiter that does not wait to get through; the test stays correct (only
// weaker) on a machine slow enough to need more.
constexpr auto kWaiterHead = std::chrono::milliseconds(50);

bool HeldElsewhere(const std::string& path) {
  auto r = FileLock::TryAcquire(path);
  EXPECT_TRUE(r) << r.error().message();
  return r && !r->has_value();
}

// A child process that takes the lock, reports on `ready`, and then waits for a byte on `go`:
// on it the child writes `marker` and only then releases the lock.
pid_t SpawnHolder(const std::string& lock_path, const std::string& marker, int* ready_fd,
                  int* go_fd) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    auto lock = FileLock::Acquire(lock_path);
    if (!lock) ::_exit(2);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    if (::read(go[0], &c, 1) != 1) ::_exit(0);  // parent gone or asked us to die holding it
    if (WriteFileAtomic(marker, "released", 0644)) ::_exit(4);
    if (lock->Unlock()) ::_exit(5);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  *ready_fd = ready[0];
  *go_fd = go[1];
  return pid;
}

TEST(FileLock, OtherProcessBlocksUntilItReleases) {
  TempDir dir;
  const std::string lock_path = (dir / "config.yaml.lock").string();
  const std::string marker = (dir / "marker").string();
  int ready = -1, go = -1;
  pid_t pid = SpawnHolder(lock_path, marker, &ready, &go);
  ASSERT_GT(pid, 0);
  char c;
  ASSERT_EQ(::read(ready, &c, 1), 1);

  EXPECT_TRUE(HeldElsewhere(lock_path));
  std::atomic<bool> acquired{false};
  bool marker_seen = false;
  std::thread waiter([&] {
    auto lock = FileLock::Acquire(lock_path);
    ASSERT_TRUE(lock) << lock.error().message();
    marker_seen = FileExists(marker);
    acquired = true;
  });
  std::this_thread::sleep_for(kWaiterHead);
  EXPECT_FALSE(acquired);
  ASSERT_EQ(::write(go, "g", 1), 1);
  waiter.join();
  EXPECT_TRUE(marker_seen) << "acquired before the other process released";

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready);
  ::close(go);
}

TEST(FileLock, ReleasedWhenHolderDies) {
  TempDir dir;
  const std::string lock_path = (dir / "brennix.log.lock").string();
  int ready = -1, go = -1;
  pid_t pid = SpawnHolder(lock_path, (dir / "marker").string(), &ready, &go);
  ASSERT_GT(pid, 0);
  char c;
  ASSERT_EQ(::read(ready, &c, 1), 1);
  EXPECT_TRUE(HeldElsewhere(lock_path));

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto lock = FileLock::TryAcquire(lock_path);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
  ::close(ready);
  ::close(go);
}

// Locks belong to each opened lock file, so two holders in one process exclude each other too.
TEST(FileLock, ThreadsInOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string lock_path = (dir / "x.lock").string();
  auto first = FileLock::Acquire(lock_path);
  ASSERT_TRUE(first);

  // Moving the lock keeps it; the emptied value releases nothing.
  FileLock held = std::move(*first);
  { FileLock gone = std::move(*first); }
  EXPECT_FALSE(first->locked());
  EXPECT_TRUE(HeldElsewhere(lock_path));

  std::atomic<bool> acquired{false};
  std::atomic<bool> released{false};
  bool order_ok = false;
  std::thread waiter([&] {
    auto lock = FileLock::Acquire(lock_path);
    ASSERT_TRUE(lock);
    order_ok = released.load();
    acquired = true;
  });
  std::this_thread::sleep_for(kWaiterHead);
  EXPECT_FALSE(acquired);
  released = true;
  ASSERT_FALSE(held.Unlock());
  EXPECT_FALSE(held.Unlock());  // a second unlock does nothing
  waiter.join();
  EXPECT_TRUE(order_ok);
}

TEST(FileLock, LockFileIsCreatedButNeverWrittenOrRemoved) {
  TempDir dir;
  const std::string lock_path = (dir / "config.yaml.lock").string();
  mode_t old = ::umask(022);
  {
    auto lock = FileLock::Acquire(lock_path);
    ASSERT_TRUE(lock);
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);

  // An existing lock file keeps its contents.
  testutil::WriteFile(lock_path, "abc");
  { ASSERT_TRUE(FileLock::Acquire(lock_path)); }
  EXPECT_EQ(testutil::ReadFile(lock_path), "abc");

  auto missing = FileLock::Acquire((dir / "no" / "x.lock").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().message();
}

}  // namespace
}  // namespace brennix::platform
