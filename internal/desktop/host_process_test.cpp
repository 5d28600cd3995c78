// Single instance with real processes: each start of the desktop host is a child process (forked
// from the test before it starts any thread) that runs runApp on the test shell's loop and
// writes its window's operations to a pipe, one line each, "show <n>" counting its shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/app_test_util.h"
#include "internal/desktop/host.h"
#include "internal/shell/test_loop.h"

namespace brennix::desktop {
namespace {

using namespace std::chrono_literals;

// A test shell that reports every show to the parent.
class ReportingShell : public shell::TestShell {
 public:
  explicit ReportingShell(int fd) : fd_(fd) {}
  void WindowShow() override {
    shell::TestShell::WindowShow();
    say("show " + std::to_string(++shows_));
  }
  void say(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(fd_, l.data(), l.size());
  }

 private:
  int fd_;
  std::atomic<int> shows_{0};
};

class ReportingLoop : public shell::WindowLoop {
 public:
  explicit ReportingLoop(int fd) : shell_(fd) {}
  shell::Shell& shell() override { return shell_; }
  base::Error Run(const shell::WindowOptions& o) override {
    o.OnStartup(&shell_);
    shell_.say("ready");
    o.OnPageLoaded();
    while (shell_.Window().QuitCount == 0) std::this_thread::sleep_for(10ms);
    o.OnShutdown();
    return base::Error();
  }

 private:
  ReportingShell shell_;
};

struct Host {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;

  // The next line the host wrote; empty after 20 s without one or when it ended.
  std::string NextLine() {
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      pollfd p{.fd = out, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20000) <= 0) return "";
      char buf[256];
      ssize_t n = ::read(out, buf, sizeof(buf));
      if (n <= 0) return "";
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the process; its exit code, -1 when killed.
  int Wait() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    if (out >= 0) ::close(out);
    out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    ::kill(pid, SIGKILL);
    Wait();
  }
};

class HostProcessTest : public app::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WriteConfig(Head());
  }
  void TearDown() override {
    for (Host& h : hosts_) {
      if (h.out >= 0) h.Kill();
    }
    AppTest::TearDown();
  }

  // The started host, kept by the fixture so that TearDown ends whatever still runs.
  Host& Start(std::vector<std::string> args, std::chrono::milliseconds restart_wait = 0ms) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      HostEnv env;
      env.args = std::move(args);
      env.args.insert(env.args.begin(), "brennix");
      env.runtime_dir = runtime_.str();
      env.exe_dir = dir_.str();
      env.hooks = hooks_;
      env.restart_wait = restart_wait;
      env.show_error = [](const std::string&) {};
      env.serve = [](shell::Registry&) -> base::Result<PageServer> { return PageServer{}; };
      const int fd = fds[1];
      env.window = [fd](auto) -> base::Result<std::unique_ptr<shell::WindowLoop>> {
        return std::unique_ptr<shell::WindowLoop>(new ReportingLoop(fd));
      };
      ::_exit(runApp(env));
    }
    ::close(fds[1]);
    return hosts_.emplace_back(Host{.pid = pid, .out = fds[0], .buffered = {}});
  }

  testutil::TempDir runtime_;
  std::deque<Host> hosts_;
};

TEST_F(HostProcessTest, LaterStartsHandOverAndACrashLeavesNothingBehind) {
  Host& first = Start({});
  ASSERT_EQ(first.NextLine(), "ready");
  ASSERT_EQ(first.NextLine(), "show 1") << "shown once the page loaded";

  // A plain second start brings the first forward and ends with 0.
  Host& second = Start({});
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(first.NextLine(), "show 2");

  // A hidden one ends with 0 and changes nothing: the next plain start's show is the third.
  Host& silent = Start({"--silent"});
  EXPECT_EQ(silent.Wait(), 0);
  Host& minimized = Start({"--config", dir_.str() + "/config.yaml", "--minimized"});
  EXPECT_EQ(minimized.Wait(), 0);
  Host& third = Start({});
  EXPECT_EQ(third.Wait(), 0);
  EXPECT_EQ(first.NextLine(), "show 3");
  Host& fourth = Start({});
  EXPECT_EQ(fourth.Wait(), 0);
  EXPECT_EQ(first.NextLine(), "show 4");

  // Killed: the next start is the first one.
  first.Kill();
  Host& next = Start({});
  EXPECT_EQ(next.NextLine(), "ready");
}

TEST_F(HostProcessTest, AStartByAnUpdateWaitsForTheOldProcess) {
  Host& old = Start({});
  ASSERT_EQ(old.NextLine(), "ready");

  Host& restarted = Start({"--silent"}, 20s);
  old.Kill();  // the old process ends after it started the new one
  EXPECT_EQ(restarted.NextLine(), "ready") << "took over instead of handing over";
}

}  // namespace
}  // namespace brennix::desktop
