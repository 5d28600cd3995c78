#include "internal/platform/filelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// A child process that takes the lock, reports with the file "ready" beside the lock, and then
// waits for the file "go": on it the child writes `marker` and only then releases the lock.
testutil::ChildProcess SpawnHolder(const fs::path& dir, const std::string& lock_path,
                                   const std::string& marker) {
  return testutil::ChildProcess::Start([=] {
    auto lock = FileLock::Acquire(lock_path);
    if (!lock) return 2;
    testutil::WriteFile(dir / "ready", "");
    if (!testutil::Eventually([&] { return fs::exists(dir / "go"); }, std::chrono::minutes(2))) {
      return 0;  // left holding it
    }
    if (WriteFileAtomic(marker, "released", 0644)) return 4;
    if (lock->Unlock()) return 5;
    return 0;
  });
}

bool HolderReady(const fs::path& dir) {
  return testutil::Eventually([&] { return fs::exists(dir / "ready"); });
}

TEST(FileLock, OtherProcessBlocksUntilItReleases) {
  TempDir dir;
  const std::string lock_path = (dir / "config.yaml.lock").string();
  const std::string marker = (dir / "marker").string();
  auto holder = SpawnHolder(dir.path(), lock_path, marker);
  ASSERT_TRUE(HolderReady(dir.path()));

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
  testutil::WriteFile(dir / "go", "");
  waiter.join();
  EXPECT_TRUE(marker_seen) << "acquired before the other process released";
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(FileLock, ReleasedWhenHolderDies) {
  TempDir dir;
  const std::string lock_path = (dir / "brennix.log.lock").string();
  auto holder = SpawnHolder(dir.path(), lock_path, (dir / "marker").string());
  ASSERT_TRUE(HolderReady(dir.path()));
  EXPECT_TRUE(HeldElsewhere(lock_path));

  holder.Kill();
  holder.Wait();
  auto lock = FileLock::TryAcquire(lock_path);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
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
#ifdef _WIN32
  { ASSERT_TRUE(FileLock::Acquire(lock_path)); }
#else
  mode_t old = ::umask(022);
  {
    auto lock = FileLock::Acquire(lock_path);
    ASSERT_TRUE(lock);
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // permission bits are Linux's
#endif
  EXPECT_EQ(fs::file_size(lock_path), 0u);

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
