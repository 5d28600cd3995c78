#include "internal/platform/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

using namespace std::chrono_literals;

class InstanceTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  std::string dir() const { return tmp_.path().string(); }
};

TEST_F(InstanceTest, SecondAcquireSeesTheFirstAndEachSignalRaisesItOnce) {
  auto first = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(first && *first);
  auto second = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second lock while the first is held";

  EXPECT_EQ((*first)->WaitActivation(50ms), ActivationWait::kTimedOut);
  ASSERT_TRUE(SignalInstance(dir(), "gui"));
  ASSERT_TRUE(SignalInstance(dir(), "gui"));
  EXPECT_EQ((*first)->WaitActivation(2s), ActivationWait::kSignalled);
  EXPECT_EQ((*first)->WaitActivation(2s), ActivationWait::kSignalled);
  EXPECT_EQ((*first)->WaitActivation(50ms), ActivationWait::kTimedOut);

  (*first)->Release();
  (*first)->Release();
  EXPECT_EQ((*first)->WaitActivation(10ms), ActivationWait::kFailed);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/gui.sock"));
  EXPECT_FALSE(SignalInstance(dir(), "gui")) << "nobody listens any more";
  auto again = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << "released: the next start is the first";
}

TEST_F(InstanceTest, ACrashedInstanceLeavesNothingThatBlocks) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstanceLock::Acquire(dir(), "gui");
    ::_exit(lock && *lock ? 0 : 1);  // no Release: the socket file stays behind
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(dir() + "/gui.sock"));
  EXPECT_FALSE(SignalInstance(dir(), "gui"));

  auto next = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(next && *next);
  ASSERT_TRUE(SignalInstance(dir(), "gui"));
  EXPECT_EQ((*next)->WaitActivation(2s), ActivationWait::kSignalled);
}

TEST_F(InstanceTest, ReleaseWaitsForAWaitInProgress) {
  auto lock = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(lock && *lock);
  std::thread watcher([&] {
    while ((*lock)->WaitActivation(100ms) == ActivationWait::kTimedOut) {
    }
  });
  std::this_thread::sleep_for(150ms);
  (*lock)->Release();
  watcher.join();  // ends with kFailed once released
}

TEST_F(InstanceTest, RequestsOfOtherUsersAreIgnored) {
  if (!testutil::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  auto lock = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(lock && *lock);
  ASSERT_EQ(::chmod((dir() + "/gui.sock").c_str(), 0666), 0);
  EXPECT_TRUE(testutil::CheckAsNobody([&] { return SignalInstance(dir(), "gui"); }));
  EXPECT_EQ((*lock)->WaitActivation(300ms), ActivationWait::kTimedOut);
}

TEST(RuntimeDirTest, XdgRuntimeDirOrAPrivateFallback) {
  testutil::TempDir tmp;
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1), 0);
  auto set = RuntimeDir();
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "/run/user/4242");

  ASSERT_EQ(::unsetenv("XDG_RUNTIME_DIR"), 0);
  ASSERT_EQ(::setenv("TMPDIR", tmp.str().c_str(), 1), 0);
  auto fallback = RuntimeDir();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, tmp.str() + "/brennix-" + std::to_string(::geteuid()));
  EXPECT_EQ(std::filesystem::status(*fallback).permissions(), std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace brennix::platform
