/*
 * Drives Service::Execute directly with a ControlQueue and a Recorder, then exercises the platform
 * functions in one of two branches chosen at compile time. Most Execute tests queue their requests
 * beforehand, because Execute blocks until the service ends; the interrogate test needs a second
 * thread to time its requests. On Windows the fixture registers a helper executable with the real
 * service manager and follows it through a marker file holding "running" or "stopped". Elsewhere
 * systemctl calls go to recording seams that supply the answers, and one test forks the helper and
 * sends it a real SIGTERM.
 */
#include "internal/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/dataprotect.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/testutil/system_seams.h"
#include "internal/testutil/testutil.h"

namespace brennix::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records the states reported, in order.
class Recorder {
 public:
  // The sink captures this, so the Recorder must outlive every call made through it.
  StatusSink Sink() {
    return [this](const ServiceStatus& s) {
      // The lock is needed because a test may poll States from another thread while Execute is
      // still reporting.
      std::lock_guard<std::mutex> lock(mu_);
      states_.push_back(s);
    };
  }
  // Hands out a copy made under the lock, so callers can walk it while further states arrive.
  std::vector<ServiceStatus> States() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }
  std::vector<std::uint32_t> StateValues() {
    // Plain numbers are compared so that the tests pin the enum's values, which the Windows code
    // casts straight into the system's status structure.
    std::vector<std::uint32_t> out;
    for (const auto& s : States()) out.push_back(static_cast<std::uint32_t>(s.state));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceStatus> states_;
};

ChangeRequest Request(Control c, ServiceStatus current = {}) { return ChangeRequest{c, current}; }

// A run function that waits for cancellation and returns what it is told.
RunFunc WaitsThenReturns(base::Error result) {
  // The result is captured by value, so the function stays usable after the caller's argument is
  // gone. Wait blocks until the context is cancelled.
  return [result](const base::Context& ctx) {
    ctx.Wait();
    return result;
  };
}

// Even a run function that fails at once goes through the full start: 2 (start pending), 4
// (running), then 1 (stopped). The failure shows only in the exit code, 1.
TEST(ExecuteTest, RunFunctionFailingAtOnce) {
  Service svc("Brennix", [](const base::Context&) { return base::Error::New("init storage"); });
  ControlQueue q;
  Recorder rec;
  auto [specific, code] = svc.Execute({}, q, rec.Sink());
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 1u);
  EXPECT_THAT(rec.StateValues(), ElementsAre(2u, 4u, 1u));
  auto states = rec.States();
  // 5 is the stop bit (1) plus the shutdown bit (4). Controls are accepted only in the running
  // state, so the states on either side of it report 0.
  EXPECT_EQ(states[1].accepts, 5u);
  EXPECT_EQ(states[0].accepts, 0u);
  EXPECT_EQ(states[2].accepts, 0u);
  // Adding the two fields lets one check cover both.
  for (const auto& s : states) EXPECT_EQ(s.check_point + s.wait_hint, 0u);
}

// No stop was requested, so there is no stop pending state (3) in between, and a return without an
// error gives code 0.
TEST(ExecuteTest, RunFunctionEndingByItself) {
  Service svc("Brennix", [](const base::Context&) { return base::Error(); });
  ControlQueue q;
  Recorder rec;
  EXPECT_EQ(svc.Execute({}, q, rec.Sink()).second, 0u);
  EXPECT_THAT(rec.StateValues(), ElementsAre(2u, 4u, 1u));
}

// Cancellation, wrapped or not, and a clean return all count as an orderly stop with code 0;
// another error gives 1. Stop and shutdown take the same path.
TEST(ExecuteTest, StopAndShutdown) {
  struct Case {
    const char* name;
    Control control;
    base::Error result;
    std::uint32_t code;
  } cases[] = {
      {"stop, cancelled", Control::kStop, base::Canceled, 0},
      {"shutdown, cancelled", Control::kShutdown, base::Canceled, 0},
      {"stop, wrapped cancellation", Control::kStop, base::Wrap("run", base::Canceled), 0},
      {"stop, clean return", Control::kStop, base::Error(), 0},
      {"stop, failure", Control::kStop, base::Error::New("flush failed"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc("Brennix", WaitsThenReturns(c.result));
    ControlQueue q;
    Recorder rec;
    // Requests the handler does not take (pause) change nothing.
    q.Send(Request(Control::kPause));
    // The queue keeps what is sent before Execute starts reading, so this needs no second thread
    // and the order of requests is fixed.
    q.Send(Request(c.control));
    EXPECT_EQ(svc.Execute({}, q, rec.Sink()).second, c.code);
    // A pause that had been acted on would add a state or change the order here.
    EXPECT_THAT(rec.StateValues(), ElementsAre(2u, 4u, 3u, 1u));
  }
}

TEST(ExecuteTest, InterrogateSendsBackTheCurrentStatus) {
  Service svc("Brennix", WaitsThenReturns(base::Canceled));
  ControlQueue q;
  Recorder rec;
  // This status is made up by the test: Execute has to send back the one carried by the request,
  // not build its own.
  const ServiceStatus current{State::kRunning, 5, 0, 0};
  std::thread control([&] {
    // Only once the handler reports running.
    while (rec.States().size() < 2) std::this_thread::sleep_for(1ms);
    // Two states, start pending and running, are in by now. Waiting for the third before sending
    // the stop makes sure the echo is recorded ahead of stop pending.
    q.Send(Request(Control::kInterrogate, current));
    while (rec.States().size() < 3) std::this_thread::sleep_for(1ms);
    q.Send(Request(Control::kStop));
  });
  EXPECT_EQ(svc.Execute({}, q, rec.Sink()).second, 0u);
  // The thread must be joined before the queue and the recorder it refers to go out of scope.
  control.join();
  auto states = rec.States();
  // Start pending, running, the echoed running, stop pending and stopped make five.
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states[2], current);
  EXPECT_THAT(rec.StateValues(), ElementsAre(2u, 4u, 4u, 3u, 1u));
}

TEST(ExecuteTest, RunFunctionIgnoringTheStopIsLeftBehind) {
  // The run function outlives both the Service and Execute here, so it shares ownership of the
  // flag instead of referring to a local.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto svc = std::make_unique<Service>("Brennix", [release](const base::Context&) {
    while (!*release) std::this_thread::sleep_for(1ms);
    return base::Error::New("late failure");
  });
  // Shortened from the 30 second default so that the test does not have to wait that long.
  svc->SetStopTimeout(150ms);
  ControlQueue q;
  Recorder rec;
  q.Send(Request(Control::kStop));
  auto start = std::chrono::steady_clock::now();
  // Giving up on the run function still counts as an orderly stop: the code is 0, and its later
  // error no longer reaches this result.
  EXPECT_EQ(svc->Execute({}, q, rec.Sink()).second, 0u);
  // Only the lower bound is checked, as an upper one would depend on the machine's load.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_THAT(rec.StateValues(), ElementsAre(2u, 4u, 3u, 1u));
  // The handler is gone (its queue too); the run function still ends cleanly afterwards.
  svc.reset();
  *release = true;
  // Gives the thread left behind time to return while the test is still going, with the Service
  // already destroyed.
  std::this_thread::sleep_for(20ms);
}

TEST(ExecuteTest, DefaultStopLimitIsThirtySeconds) {
  EXPECT_EQ(Service::kStopTimeout, std::chrono::seconds(30));
}

// A quoted program ends at the closing quote, so its blanks survive; an unquoted one ends at the
// first blank. Leading blanks are skipped, a missing closing quote takes the rest of the line, and
// an empty line gives an empty program.
TEST(CommandLineProgramTest, QuotedOrUpToTheFirstBlank) {
  struct Case {
    const char* line;
    const char* program;
  } cases[] = {
      {"\"C:\\Program Files\\Brennix\\brennix.exe\" --service",
       "C:\\Program Files\\Brennix\\brennix.exe"},
      {"C:\\Brennix\\brennix.exe --service", "C:\\Brennix\\brennix.exe"},
      {"  C:\\brennix.exe", "C:\\brennix.exe"},
      {"\"C:\\unterminated", "C:\\unterminated"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLineProgram(c.line), c.program) << c.line;
}

#if defined(_WIN32)

// The dispatcher refuses a process that the service manager did not start, so the handler is never
// entered and the run function must stay untouched.
TEST(RunServiceTest, OutsideTheServiceManagerFailsAtOnce) {
  bool ran = false;
  Service svc("Brennix", [&ran](const base::Context&) {
    ran = true;
    return base::Error();
  });
  base::Error err = RunService("Brennix", svc);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("StartServiceCtrlDispatcher"));
  // The system error has to be recoverable from the returned one, so that callers can test the
  // code instead of the text.
  const auto* sys = base::As<base::SystemError>(err);
  ASSERT_NE(sys, nullptr) << err.message();
  EXPECT_EQ(sys->code().value(), 1063) << "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT";
  EXPECT_FALSE(ran);
}

// The test host registered with the real service manager (wine's, under wine), driven through
// the programming interface and through `sc`, the way an administrator would.
class ServiceManagerTest : public ::testing::Test {
 protected:
  static constexpr char kName[] = "BrennixServiceTest";

  // Without the rights to reach the manager the tests are skipped, not failed. Any other error
  // from Status is a real failure.
  void SetUp() override {
    auto [word, err] = Status(kName);
    if (err && base::Is(err, base::ErrPermission)) GTEST_SKIP() << "needs administrator rights";
    ASSERT_FALSE(err) << err.message();
    if (word != "not_installed") (void)Remove(kName);  // left by an interrupted run
    host_ = testutil::PathText(testutil::BuildPath(SERVICE_TEST_HOST));
    // The helper works out this same path for itself when its only argument is "--service", which
    // is how the installation starts it.
    marker_ = platform::DirOf(host_) + "\\service_test_host.state";
    // A marker from an earlier run could otherwise be taken for this run's "running".
    std::filesystem::remove(testutil::PathFromText(marker_));
  }
  // This also runs after a failed assertion, so the service does not stay registered. After a skip
  // the word is empty and Remove just fails, which is ignored.
  void TearDown() override {
    if (Status(kName).first != "not_installed") (void)Remove(kName);
  }

  // A missing file reads as empty, so callers can poll before the helper has written anything.
  std::string Marker() {
    auto path = testutil::PathFromText(marker_);
    return fs::exists(path) ? testutil::ReadFile(path) : "";
  }
  static platform::ProcessResult Sc(std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = "sc";
    cmd.args = std::move(args);
    cmd.combine_output = true;
    return platform::RunProcess(base::Context::Background(), cmd);
  }
  static bool StateIs(const std::string& word) { return Status(kName).first == word; }

  std::string host_;
  std::string marker_;
};

TEST_F(ServiceManagerTest, InstalledStartedStoppedAndRemoved) {
  ASSERT_FALSE(Install(kName, "Brennix 数据库备份防护工具",
                       "SQL Server 与文件目录的定时备份与防护工具", host_));
  // Started by the installation: the handler runs the run function and reports running.
  ASSERT_TRUE(testutil::Eventually([&] { return Marker() == "running"; })) << Marker();
  // The marker is written by the run function and the state is reported by the handler, so each
  // gets its own wait.
  ASSERT_TRUE(testutil::Eventually([] { return StateIs("running"); }));
  auto query = Sc({"query", kName});
  EXPECT_FALSE(query.err) << query.output;
  EXPECT_THAT(query.output, HasSubstr("RUNNING"));

  // Present already: refused, the running service untouched.
  EXPECT_EQ(Install(kName, "x", "y", "C:\\other.exe").message(),
            std::string("服务 ") + kName + " 已存在");
  EXPECT_TRUE(StateIs("running"));

  // A stop through the manager ends the run function well within the backend's own limit.
  auto stop = Sc({"stop", kName});
  EXPECT_FALSE(stop.err) << stop.output;
  EXPECT_TRUE(testutil::Eventually([&] { return Marker() == "stopped"; },
                                   std::chrono::seconds(10)));
  EXPECT_TRUE(testutil::Eventually([] { return StateIs("stopped"); }, std::chrono::seconds(10)));

  auto start = Sc({"start", kName});
  EXPECT_FALSE(start.err) << start.output;
  EXPECT_TRUE(testutil::Eventually([&] { return Marker() == "running"; }));
  EXPECT_TRUE(testutil::Eventually([] { return StateIs("running"); }));

  ASSERT_FALSE(Remove(kName));
  EXPECT_TRUE(testutil::Eventually([&] { return Marker() == "stopped"; }));
  // A deleted service can stay visible until its last open handle is closed, so its disappearance
  // is polled for too.
  EXPECT_TRUE(testutil::Eventually([] { return StateIs("not_installed"); }));
  // Only the prefix is compared, because the rest is the system's own message.
  EXPECT_THAT(Remove(kName).message(), testing::StartsWith(std::string("open service ") + kName));
}

// What an update asks of the manager: whether the service runs this program (any case, either
// slash), and a stop and start that wait for the state.
TEST_F(ServiceManagerTest, QueryStopAndStartForAnUpdate) {
  auto none = Query(kName, host_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->installed);

  ASSERT_FALSE(Install(kName, "d", "x", host_));
  ASSERT_TRUE(testutil::Eventually([&] { return Marker() == "running"; })) << Marker();
  ASSERT_TRUE(testutil::Eventually([] { return StateIs("running"); }));
  // For example, C:\dir\host.exe becomes C:/DIR/HOST.EXE, which must still count as the same
  // program.
  std::string other_form = base::ToUpper(host_);
  std::replace(other_form.begin(), other_form.end(), '\\', '/');
  for (const std::string& exe : {host_, other_form}) {
    auto found = Query(kName, exe);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->installed && found->runs_exe && found->running) << exe;
    EXPECT_GT(found->pid, 0);
  }
  auto other = Query(kName, "C:\\other\\brennix.exe");
  ASSERT_TRUE(other);
  // Installed and running describe the service whatever program was asked about; only runs_exe
  // depends on the path.
  EXPECT_TRUE(other->installed && other->running);
  EXPECT_FALSE(other->runs_exe);

  ASSERT_FALSE(Stop(kName, 20s));
  // There is no polling here, because Stop itself waits for the process to end and the helper
  // writes its marker before that.
  EXPECT_EQ(Marker(), "stopped") << "the process has ended";
  auto stopped = Query(kName, host_);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(stopped->pid, 0);
  EXPECT_FALSE(Stop(kName, 20s)) << "stopping a stopped service does nothing";

  ASSERT_FALSE(Start(kName, 20s));
  // Start returns only once the manager reports running, so this is checked at once. The marker
  // comes from the run function and is still polled for.
  EXPECT_TRUE(StateIs("running"));
  EXPECT_TRUE(testutil::Eventually([&] { return Marker() == "running"; }));
  EXPECT_THAT(Start("BrennixNoSuchService", 1s).message(),
              testing::StartsWith("open service BrennixNoSuchService: "));
}

#else

// The unit Install wrote tells whether the service runs a program; systemctl stops and starts it.
TEST(UpdateControlTest, QueryStopAndStartThroughSystemctl) {
  testutil::TempDir dir;
  testutil::RecordingSystemSeams seams(dir.str());
  auto none = Query("Brennix", "/opt/brennix/brennix");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->installed);
  // An empty call list shows that Query stopped at the missing unit file.
  EXPECT_THAT(seams.Tools(), IsEmpty()) << "no unit, no systemctl";

  // The path holds a blank, so the comparison in Query also goes through the quoting of ExecStart.
  ASSERT_FALSE(platform::RegisterService({"Brennix", "/opt/My Apps/brennix", "d", "x", 0}));
  seams.hook = [](const platform::Command& cmd) {
    // This must come before the general "show" case below, which would match the same call and
    // answer without a process id.
    if (base::Join(cmd.args, " ") == "show -p MainPID --value Brennix.service") {
      return platform::ProcessResult{"4242\n", {}};
    }
    if (cmd.args.front() == "show") {
      return platform::ProcessResult{"LoadState=loaded\nActiveState=active\n", {}};
    }
    return platform::ProcessResult{};
  };
  auto found = Query("Brennix", "/opt/My Apps/brennix");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->installed && found->runs_exe && found->running);
  EXPECT_EQ(found->pid, 4242);
  auto other = Query("Brennix", "/opt/brennix/brennix");
  ASSERT_TRUE(other);
  // The unit on disk is the same as before; only the path asked about differs.
  EXPECT_FALSE(other->runs_exe);

  // Clears the calls made by Query, so that just the stop and the start are listed below.
  seams.calls.clear();
  EXPECT_FALSE(Stop("Brennix", 1s));
  EXPECT_FALSE(Start("Brennix", 1s));
  EXPECT_THAT(seams.Tools(),
              ElementsAre("systemctl stop Brennix.service", "systemctl start Brennix.service"));
  seams.hook = [](const platform::Command&) {
    return platform::ProcessResult{"Access denied\n",
                                   base::Error::Make<platform::ExitError>(4, 0, false)};
  };
  // The trailing newline of the tool's output is trimmed from the message.
  EXPECT_EQ(Stop("Brennix", 1s).message(), "exit status 4, output: Access denied");
}

// A real process under RunService, stopped the way systemd stops it.
TEST(RunServiceTest, SigtermStopsAChildProcess) {
  testutil::TempDir dir;
  const std::string marker = (dir / "state").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only replaces itself with the helper. If that fails, _exit ends it without running
  // the test program's own exit handlers.
  if (pid == 0) {
    ::execl(SERVICE_TEST_HOST, SERVICE_TEST_HOST, marker.c_str(), nullptr);
    ::_exit(127);
  }
  // Polls for at most 1000 times 10 ms, about ten seconds, and reads the file only once it exists.
  for (int i = 0; i < 1000 && !(fs::exists(marker) && testutil::ReadFile(marker) == "running");
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(testutil::ReadFile(marker), "running");
  // By the time the marker says "running", RunService has already blocked the signal, so SIGTERM
  // cannot arrive too early and kill the child by default.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An end by SIGTERM's default action would make WIFEXITED false; a normal exit shows that the
  // signal was read as a request.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal itself: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::ReadFile(marker), "stopped");
}

class InstallTest : public ::testing::Test {
 protected:
  // Points the key into the temporary directory, so Install creates it there and not at the
  // machine's usual place.
  void SetUp() override { platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string()); }
  void TearDown() override { platform::SetMachineKeyPath(""); }

  // The order of these members matters: seams_ is built from dir_, and answers_ refers into
  // seams_.
  testutil::TempDir dir_;
  testutil::RecordingSystemSeams seams_{dir_.str()};
  std::map<std::string, platform::ProcessResult>& answers_ = seams_.answers;
};

TEST_F(InstallTest, InstallRemoveStatus) {
  fs::create_directories(dir_ / "conf");
  const std::string exe = "/opt/My Apps/brennix";
  ASSERT_FALSE(Install("Brennix", "Brennix 数据库备份防护工具",
                       "SQL Server 与文件目录的定时备份与防护工具", exe, (dir_ / "conf").string()));
  const std::string key = (dir_ / "key" / "machine.key").string();
  // The order is part of the check: the unit is enabled first, the group then gets the key and the
  // configuration, and the start comes last, when the service can already read both.
  EXPECT_THAT(
      seams_.Tools(),
      ElementsAre("systemctl daemon-reload", "systemctl enable Brennix.service",
                  "groupadd --system brennix", "chgrp brennix " + key,
                  "chgrp brennix " + (dir_ / "conf").string(), "systemctl start Brennix.service"));
  const std::string unit = testutil::ReadFile(dir_ / "units" / "Brennix.service");
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"/opt/My Apps/brennix\" --service\n"));
  EXPECT_THAT(unit, HasSubstr("WorkingDirectory=/opt/My Apps\n"));
  EXPECT_THAT(unit, HasSubstr("Restart=on-failure\n"));
  EXPECT_THAT(unit, HasSubstr("SQL Server 与文件目录的定时备份与防护工具"));
  EXPECT_THAT(unit, Not(HasSubstr("RestartSec")));
  EXPECT_TRUE(fs::exists(key));

  // Present already: refused, nothing touched.
  seams_.calls.clear();
  EXPECT_EQ(Install("Brennix", "x", "y", "/other").message(), "服务 Brennix 已存在");
  EXPECT_EQ(testutil::ReadFile(dir_ / "units" / "Brennix.service"), unit);
  // The refusal comes from the unit file alone, without asking systemctl.
  EXPECT_THAT(seams_.Tools(), IsEmpty());

  // The second and last cases are both inactive and differ only in LoadState, so ActiveState alone
  // cannot tell a stopped service from a missing one.
  struct Case {
    std::string output;
    std::string word;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", "running"},
      {"LoadState=loaded\nActiveState=inactive\n", "stopped"},
      {"LoadState=loaded\nActiveState=activating\n", "other"},
      {"LoadState=not-found\nActiveState=inactive\n", "not_installed"},
  };
  for (const auto& c : cases) {
    answers_["systemctl"] = {c.output, {}};
    auto [word, err] = Status("Brennix");
    EXPECT_EQ(word, c.word);
    EXPECT_FALSE(err);
  }
  // A successful call with no state in it gives "unknown" with an error, whereas a failing call,
  // tested next, gives an empty word.
  answers_["systemctl"] = {"", {}};
  auto [unknown, query_err] = Status("Brennix");
  EXPECT_EQ(unknown, "unknown");
  EXPECT_TRUE(query_err);
  answers_["systemctl"] = {"Failed to connect to bus\n",
                           base::Error::Make<platform::ExitError>(1, 0, false)};
  auto [none, connect_err] = Status("Brennix");
  EXPECT_EQ(none, "");
  EXPECT_THAT(connect_err.message(), testing::StartsWith("connect SCM: exit status 1"));

  // Drops the failing answer set above, which would otherwise apply to the systemctl calls of
  // Remove as well.
  answers_.clear();
  seams_.calls.clear();
  ASSERT_FALSE(Remove("Brennix"));
  EXPECT_FALSE(fs::exists(dir_ / "units" / "Brennix.service"));
  EXPECT_THAT(seams_.Tools(),
              ElementsAre("systemctl stop Brennix.service", "systemctl disable Brennix.service",
                          "systemctl daemon-reload"));
  // The unit is gone by now, so the second removal is refused with the same prefix as on Windows.
  EXPECT_THAT(Remove("Brennix").message(), testing::StartsWith("open service Brennix: "));
}

TEST_F(InstallTest, StartFailureLeavesTheServiceCreated) {
  // Only the start fails, so registration and sharing go through and the error comes from the last
  // step.
  seams_.hook = [](const platform::Command& cmd) {
    if (cmd.program == "systemctl" && cmd.args.front() == "start") {
      return platform::ProcessResult{"Job failed\n",
                                     base::Error::Make<platform::ExitError>(1, 0, false)};
    }
    return platform::ProcessResult{};
  };
  base::Error err = Install("Brennix", "d", "x", "/opt/brennix/brennix");
  // Install leaves "Job failed" out of its message; only the exit status is wrapped.
  EXPECT_EQ(err.message(), "start service: exit status 1");
  EXPECT_TRUE(fs::exists(dir_ / "units" / "Brennix.service"));
}

#endif  // _WIN32

}  // namespace
}  // namespace brennix::service
