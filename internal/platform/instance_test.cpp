/*
 * Exercises the one-instance lock and its activation signal: a second Acquire of a held name
 * yields a null lock, SignalInstance wakes the holder's WaitActivation, and Release frees the name
 * for the next start. The build selects one of two sets of tests. On Windows they use named kernel
 * objects and run this test program again as the second process. Elsewhere they use a lock and a
 * socket in a temporary directory, and a forked child plays an instance that crashed.
 */
#include "internal/platform/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

using namespace std::chrono_literals;

#if defined(_WIN32)

// A name of this run's own, so that parallel runs and a desktop instance never meet.
std::string UniqueName() {
  return "BrennixTest" + std::to_string(CurrentProcessId()) + "GUI";
}

// Carries the parent's instance name to the probe. The probe cannot call UniqueName itself,
// because its own process id would give a different name.
constexpr char kProbeEnv[] = "BRENNIX_INSTANCE_PROBE";

TEST(InstanceWindowsTest, NamedObjectsInTheLogonNamespace) {
  auto dir = RuntimeDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "Local");
  const std::string name = UniqueName();
  auto first = InstanceLock::Acquire(*dir, name);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message());
  auto second = InstanceLock::Acquire(*dir, name);
  // Being refused is not an error: the Result succeeds and holds a null pointer, so the two levels
  // are checked separately.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "the mutex exists: a second holder is refused";

  // Auto-reset: one signal raises the window once.
  EXPECT_EQ((*first)->WaitActivation(50ms), ActivationWait::kTimedOut);
  ASSERT_TRUE(SignalInstance(*dir, name));
  EXPECT_EQ((*first)->WaitActivation(2s), ActivationWait::kSignalled);
  EXPECT_EQ((*first)->WaitActivation(50ms), ActivationWait::kTimedOut);

  (*first)->Release();
  (*first)->Release();
  EXPECT_EQ((*first)->WaitActivation(10ms), ActivationWait::kFailed);
  EXPECT_FALSE(SignalInstance(*dir, name)) << "the event went with the lock";
  auto again = InstanceLock::Acquire(*dir, name);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << "released: the next start is the first";
}

// Another process is refused while this one holds the lock, and its signal arrives here.
TEST(InstanceWindowsTest, ASecondProcessIsRefusedAndBringsTheFirstForward) {
  auto dir = RuntimeDir();
  ASSERT_TRUE(dir);
  const std::string name = UniqueName();
  auto lock = InstanceLock::Acquire(*dir, name);
  ASSERT_TRUE(lock && *lock);
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  Command cmd;
  cmd.program = *exe;
  // The DISABLED_ prefix keeps the probe out of ordinary runs, where no name is passed to it. The
  // filter selects it and the second flag allows it to run.
  cmd.args = {"--gtest_filter=InstanceWindowsTest.DISABLED_Probe",
              "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kProbeEnv) + "=" + name};
  cmd.combine_output = true;
  auto r = RunProcess(base::Context::Background(), cmd);
  ASSERT_FALSE(r.err) << r.err.message() << "\n" << r.output;
  // The probe has already signalled by now; the event stays set until a wait consumes it.
  EXPECT_EQ((*lock)->WaitActivation(5s), ActivationWait::kSignalled);
}

// The second process of the case above.
TEST(InstanceWindowsTest, DISABLED_Probe) {
  const std::string name = Getenv(kProbeEnv);
  ASSERT_FALSE(name.empty());
  auto lock = InstanceLock::Acquire("Local", name);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(*lock);
  EXPECT_TRUE(SignalInstance("Local", name));
}

#else

// Each test gets a new fixture object and so its own directory, which lets them all use the fixed
// name "gui" without meeting.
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
  // Two requests sent before any wait must not merge into one: the waits below see two signals and
  // then a timeout.
  ASSERT_TRUE(SignalInstance(dir(), "gui"));
  EXPECT_EQ((*first)->WaitActivation(2s), ActivationWait::kSignalled);
  EXPECT_EQ((*first)->WaitActivation(2s), ActivationWait::kSignalled);
  EXPECT_EQ((*first)->WaitActivation(50ms), ActivationWait::kTimedOut);

  (*first)->Release();
  (*first)->Release();
  // After Release a wait reports kFailed instead of timing out, which lets a polling loop tell
  // that it should end.
  EXPECT_EQ((*first)->WaitActivation(10ms), ActivationWait::kFailed);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/gui.sock"));
  EXPECT_FALSE(SignalInstance(dir(), "gui")) << "nobody listens any more";
  auto again = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << "released: the next start is the first";
}

TEST_F(InstanceTest, ACrashedInstanceLeavesNothingThatBlocks) {
  // The child reports only through its exit status: 0 when it got the lock, 1 otherwise. A gtest
  // assertion there would return into a second copy of the test runner.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstanceLock::Acquire(dir(), "gui");
    ::_exit(lock && *lock ? 0 : 1);  // no Release: the socket file stays behind
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Confirms the setup: the socket file outlived its process, yet signalling it must fail because
  // nobody listens.
  ASSERT_TRUE(std::filesystem::exists(dir() + "/gui.sock"));
  EXPECT_FALSE(SignalInstance(dir(), "gui"));

  auto next = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(next && *next);
  // Shows that the new instance listens on a socket of its own, not merely that it got the lock.
  ASSERT_TRUE(SignalInstance(dir(), "gui"));
  EXPECT_EQ((*next)->WaitActivation(2s), ActivationWait::kSignalled);
}

TEST_F(InstanceTest, ReleaseWaitsForAWaitInProgress) {
  auto lock = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(lock && *lock);
  std::thread watcher([&] {
    // Any result but a timeout ends the loop. If Release did not lead to one, the join below would
    // hang.
    while ((*lock)->WaitActivation(100ms) == ActivationWait::kTimedOut) {
    }
  });
  // With waits of 100 ms, 150 ms lands about halfway through the second one, so Release most
  // likely meets a wait in progress.
  std::this_thread::sleep_for(150ms);
  (*lock)->Release();
  watcher.join();  // ends with kFailed once released
}

TEST_F(InstanceTest, RequestsOfOtherUsersAreIgnored) {
  if (!testutil::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  auto lock = InstanceLock::Acquire(dir(), "gui");
  ASSERT_TRUE(lock && *lock);
  // The open modes on the folder and the socket let the other user connect, so it is the holder
  // that must turn the request away. The sender still gets true, which only means that the request
  // went out.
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
  // Puts the fallback inside this test's own directory instead of the shared temporary one.
  ASSERT_EQ(::setenv("TMPDIR", tmp.str().c_str(), 1), 0);
  auto fallback = RuntimeDir();
  ASSERT_TRUE(fallback);
  // For user id 1000 the name ends in "/brennix-1000".
  EXPECT_EQ(*fallback, tmp.str() + "/brennix-" + std::to_string(::geteuid()));
  EXPECT_EQ(std::filesystem::status(*fallback).permissions(), std::filesystem::perms::owner_all);
}

#endif  // _WIN32

}  // namespace
}  // namespace brennix::platform
