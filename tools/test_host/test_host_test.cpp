// The test host as a real process, driven over HTTP as the page drives it: a manual backup's
// events, long calls beside polls and events, and the host's test routes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/process.h"
#include "internal/shell/bridge_test_client.h"
#include "internal/testfake/update_fake.h"
#include "internal/testutil/testutil.h"
#include "tools/fake_platform/fake_platform_process.h"

// Starts the test host as a child process in a temporary folder and checks it from outside through
// HTTP calls, its event stream, its exit status and the files it leaves. The fixtures share one
// path: the configuration step writes config.yaml and sets extra arguments, the start step spawns
// the host and reads its port and token from its output, and each test then talks to it through a
// client built from those two. Derived fixtures change only what is set up before the start, such
// as a brand folder, an update server or slow uploads. The child's process id is shared state: it
// is above zero only while a child is still to be reaped, and the teardown relies on that.
extern char** environ;

namespace brennix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Events = std::vector<EventStream::Event>;

// Owns one host process per test. Derived fixtures override SetUpConfig and fill extra_args_
// there, because both are read when StartHost runs straight afterwards.
class TestHostTest : public ::testing::Test {
 protected:
  // TZ has to be set before StartHost, which copies this process's environment into the host's.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    SetUpConfig();
    ASSERT_TRUE(StartHost());
  }
  // Runs before the host exists, so an override can replace the files or add to them. The default
  // is one local target and one source with a single small file, which gives exactly one run per
  // backup.
  virtual void SetUpConfig() {
    fs::create_directories(dir_ / "docs");
    fs::create_directories(dir_ / "target");
    testutil::WriteFile(dir_ / "docs" / "a.txt", "some contents");
    testutil::WriteFile(dir_ / "config.yaml",
                        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
                        "  retry_count: 0\nstorage:\n  mode: self\n  targets:\n"
                        "    - {type: local, path: " +
                            (dir_ / "target").string() +
                            "}\nsource:\n  items:\n    - {type: file, name: docs, paths: [" +
                            (dir_ / "docs").string() + "]}\n");
  }
  void TearDown() override {
    // A pid_ of 0 means the host never started or was already reaped. The check also matters for
    // kill, which given pid 0 would signal the whole process group of the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // A host that is still running must answer SIGTERM with a normal exit of 0; death by the
      // signal itself fails the test.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << testutil::ReadFile(dir_ / "host.err");
    }
  }

  // Spawns the host and polls its output file until the connection details are there, for about 60
  // s (600 rounds of 100 ms). A test may call it again once WaitExit has reaped the earlier host;
  // client_ is then replaced, since port and token are read afresh.
  bool StartHost() {
    std::vector<std::string> argv = {BRENNIX_TEST_HOST, "--config",
                                     (dir_ / "config.yaml").string()};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // The inherited values of these two variables are dropped so that the ones added below are
      // the only entries. Both then point into the temporary folder, which keeps the host off the
      // developer's home and machine key.
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("BRENNIX_MACHINE_KEY=", 0) != 0) {
        env.push_back(entry);
      }
    }
    env.push_back("HOME=" + dir_.str());
    env.push_back("BRENNIX_MACHINE_KEY=" + (dir_ / "machine.key").string());
    // These arrays hold pointers into the strings of argv and env, so neither vector may change
    // between here and the spawn. Both arrays must end in a null pointer.
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    const fs::path out = dir_ / "host.out", err = dir_ / "host.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters on a second start in the same folder: without it the poll below could read
    // the address and token of the host that has ended.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno. pid_ goes back to 0 so
    // that TearDown has nothing to signal.
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    // The host prints its address and token once it serves.
    for (int i = 0; i < 600; ++i) {
      std::string text = fs::exists(out) ? testutil::ReadFile(out) : "";
      auto address = text.find("address=http://127.0.0.1:");
      auto token = text.find("token=");
      // All three markers must be present before anything is parsed; until then the output counts
      // as incomplete and is read again.
      if (address != std::string::npos && token != std::string::npos &&
          text.find("url=") != std::string::npos) {
        int port = std::stoi(text.substr(address + 25));
        client_ = std::make_unique<BridgeClient>(port, text.substr(token + 6, 64));
        return true;
      }
      // Notices a host that ended during startup, so the test fails at once with its error output
      // rather than after the full wait. This waitpid reaps the child, hence the reset of pid_.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ADD_FAILURE() << "host ended: " << testutil::ReadFile(err);
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    // On a timeout pid_ stays set, so TearDown still stops and reaps the host.
    return false;
  }
  // The host's exit status once it ended by itself; -1 when it runs on past the timeout.
  int WaitExit(std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the host runs, which keeps the loop going until the
      // deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped now and its id may be reused, so TearDown must not signal it.
        pid_ = 0;
        // Death by a signal is mapped as shells do it: SIGKILL, number 9, gives 137. It therefore
        // cannot pass for a clean 0 or for the -1 of a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  // Returns only after the stream's opening line has arrived or the wait has failed. Tests call it
  // before they trigger anything, so that the first events are not missed.
  std::unique_ptr<EventStream> Stream() {
    auto s = std::make_unique<EventStream>(client_->port(), client_->token());
    EXPECT_TRUE(s->WaitFor(": open"));
    return s;
  }
  // The lists that tests compare with are not alphabetical, for example status, message, runs, so
  // the comparison also fixes the order in which the host writes the keys.
  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }
  static size_t CountStatus(const Events& events, const std::string& status) {
    size_t n = 0;
    // Adds 1 for each match. The name is tested first because progress payloads carry no status
    // key.
    for (const auto& e : events) n += e.name == "backup:status" && e.payload["status"] == status;
    return n;
  }

  // Declared first and so destroyed last, after the client.
  testutil::TempDir dir_;
  pid_t pid_ = 0;
  std::vector<std::string> extra_args_;
  std::unique_ptr<BridgeClient> client_;
};

TEST_F(TestHostTest, ManualBackupEventsInOrder) {
  auto events = Stream();
  EXPECT_EQ(DumpJSON(client_->Call("GetLastBackupRuns")), R"({"ok":true,"result":null})");
  EXPECT_EQ(DumpJSON(client_->Call("BackupNow")), R"({"ok":true,"result":"全量备份已启动"})");
  // Only the closing status of a manual backup carries runs, so its arrival means that the events
  // before it are there as well.
  ASSERT_TRUE(events->WaitFor(R"("runs":)"));

  auto got = events->Events();
  // At least the running status, one progress event and the done status.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front().name, "backup:status");
  EXPECT_EQ(DumpJSON(got.front().payload), R"({"status":"running","message":"全量备份进行中..."})");
  const auto& final_event = got.back();
  EXPECT_EQ(final_event.name, "backup:status");
  EXPECT_EQ(Keys(final_event.payload), (std::vector<std::string>{"status", "message", "runs"}));
  EXPECT_EQ(final_event.payload["status"], "done");
  EXPECT_EQ(final_event.payload["message"], "全量备份完成");
  ASSERT_EQ(final_event.payload["runs"].size(), 1u);
  const auto& run = final_event.payload["runs"][0];
  EXPECT_EQ(run["sourceName"], "docs");
  EXPECT_EQ(run["status"], "success");
  EXPECT_EQ(run["fileCopies"], 1);
  EXPECT_EQ(run["storageTypes"], Json::parse(R"(["local"])"));

  // Everything between is progress with its six keys.
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    SCOPED_TRACE(DumpJSON(got[i].payload));
    EXPECT_EQ(got[i].name, "backup:progress");
    EXPECT_EQ(Keys(got[i].payload), (std::vector<std::string>{"phase", "fileName", "current",
                                                              "total", "percentage", "bytesDone"}));
  }
  // The call that answered null before the backup now returns the same runs that the final event
  // carried.
  EXPECT_EQ(client_->Call("GetLastBackupRuns")["result"], final_event.payload["runs"]);
}

TEST_F(TestHostTest, LongCallsInFlightWhilePollsAndEventsFlow) {
  constexpr int kHeld = 12;
  std::vector<std::future<Json>> held;
  for (int i = 0; i < kHeld; ++i) {
    // launch::async gives each held call a thread of its own; a deferred task would not send its
    // request until get() was called.
    held.push_back(std::async(std::launch::async, [this] {
      return client_->Route("/api/test/hold", {{"seconds", 60}});
    }));
  }
  // The requests reach the host at different moments, so the test waits up to 30 s until it
  // reports all 12 as held.
  for (int i = 0; i < 600 && client_->Route("/api/test/holds")["result"]["inFlight"] != kHeld;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(client_->Route("/api/test/holds")["result"]["inFlight"], kHeld);

  // Polls answer and a tray backup's events arrive while every held call waits.
  auto events = Stream();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(client_->Call("GetLastBackupRuns")["ok"], true);
  }
  EXPECT_EQ(client_->Route("/api/test/tray", {{"action", 3}})["ok"], true);
  // A tray backup's status events have no runs key, so the test waits for the done status itself
  // instead of the text used for manual backups.
  ASSERT_TRUE(events->WaitUntil([](const Events& e) { return CountStatus(e, "done") == 1; }));
  for (const auto& e : events->Events()) {
    if (e.name == "backup:status") {
      EXPECT_EQ(Keys(e.payload).size(), 2u) << DumpJSON(e.payload);
    }
  }

  // The release has to come before the get() calls, which would otherwise sit out the 60 s hold.
  EXPECT_EQ(client_->Route("/api/test/release")["result"]["released"], kHeld);
  for (auto& f : held) EXPECT_EQ(DumpJSON(f.get()), R"({"ok":true,"result":{"released":true}})");
}

TEST_F(TestHostTest, TestRoutesDriveTheShellAndTheTray) {
  EXPECT_EQ(DumpJSON(client_->Route("/api/test/clipboard")), R"({"ok":true,"result":{"text":""}})");
  EXPECT_EQ(client_->Route("/api/test/dialog", {{"value", "/tmp/x"}})["ok"], true);

  // Open: the window comes forward.
  EXPECT_EQ(client_->Route("/api/test/tray", {{"action", 1}})["ok"], true);
  auto window = client_->Route("/api/test/window")["result"];
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["operations"][0], "unminimise");

  // Pause from the tray: the page's backup is then skipped; resume lifts it.
  auto events = Stream();
  EXPECT_EQ(client_->Route("/api/test/tray", {{"action", 4}})["ok"], true);
  EXPECT_EQ(client_->Call("BackupNow")["ok"], true);
  ASSERT_TRUE(events->WaitFor(R"("runs":)"));
  // The skipped status also carries runs, which is why the wait above ends although no backup was
  // made.
  EXPECT_EQ(events->Events().back().payload["status"], "skipped");
  EXPECT_EQ(client_->Route("/api/test/tray", {{"action", 5}})["ok"], true);

  auto unknown = client_->Route("/api/test/tray", {{"action", 42}});
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "the tray menu has no entry for action 42");

  // Quit, last: the shell is asked once.
  EXPECT_EQ(client_->Route("/api/test/tray", {{"action", 6}})["ok"], true);
  // The host must still answer after the quit action: the test shell counts the request, and the
  // process goes on until TearDown stops it.
  EXPECT_EQ(client_->Route("/api/test/window")["result"]["quitCount"], 1);
}

TEST_F(TestHostTest, ThePagesBridgeScriptCallsAndListens) {
  auto node = platform::LookPath("node");
  // A missing node fails the test instead of skipping it.
  ASSERT_TRUE(node) << "node is not on PATH: scripts/install-deps.sh installs Node.js ("
                    << node.error().message() << ")";
  platform::Command cmd;
  cmd.program = *node;
  const fs::path here = testutil::SourceDir() / "tools" / "test_host";
  cmd.args = {(here / "bridge_script_check.mjs").string(),
              (testutil::SourceDir() / "internal/shell/web/assets/bridge.js").string(),
              "http://127.0.0.1:" + std::to_string(client_->port()), client_->token()};
  cmd.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), cmd);
  EXPECT_FALSE(r.err) << r.err.message();
  // An exact match, so anything the script prints besides ok fails the test too.
  EXPECT_EQ(r.output, "ok\n");
}

TEST_F(TestHostTest, RaisedAlertsCountEachAsUnacknowledged) {
  EXPECT_EQ(client_->Call("GetUnacknowledgedAlertCount")["result"], 0);
  EXPECT_EQ(
      DumpJSON(client_->Route("/api/test/alerts",
                              {{"count", 150}, {"level", "critical"}, {"title", "磁盘异常"}})),
      R"({"ok":true,"result":{"raised":150}})");
  // A body with only a count is accepted. These two are not critical: the total becomes 150 + 2 =
  // 152, while the critical count below stays at 150.
  EXPECT_EQ(client_->Route("/api/test/alerts", {{"count", 2}})["result"]["raised"], 2);
  EXPECT_EQ(client_->Call("GetUnacknowledgedAlertCount")["result"], 152);
  // The limit of 300 lies above the 150 expected, so the list is not cut short.
  const Json critical = client_->Call("GetAlertCenter", {"critical", 300})["result"];
  EXPECT_EQ(critical["critical"], 150);
  ASSERT_EQ(critical["alerts"].size(), 150u);
  EXPECT_EQ(critical["alerts"][0]["title"], "磁盘异常");
  // Alerts with the same title but no source given stay separate, each seen once.
  EXPECT_EQ(critical["alerts"][0]["occurrences"], 1);

  // A negative count, a level that is not accepted and a title that is not a string. The last one
  // has a valid count of 1, so the unchanged 152 afterwards shows that a refused request raises
  // nothing.
  for (const Json& bad :
       {Json{{"count", -1}}, Json{{"level", "warning"}}, Json{{"count", 1}, {"title", 5}}}) {
    EXPECT_EQ(client_->Route("/api/test/alerts", bad)["ok"], false) << DumpJSON(bad);
  }
  EXPECT_EQ(client_->Call("GetUnacknowledgedAlertCount")["result"], 152);

  // With a source of its own the repeats fold into one alert seen that many times.
  EXPECT_EQ(client_->Route("/api/test/alerts",
                           {{"count", 5}, {"title", "重复"}, {"source", "s"}})["result"]["raised"],
            5);
  // Five raises with one source add a single alert: 152 + 1 = 153. The route still reports 5
  // raised, and the alert shows 5 occurrences.
  EXPECT_EQ(client_->Call("GetUnacknowledgedAlertCount")["result"], 153);
  const Json all = client_->Call("GetAlertCenter", {"", 300})["result"];
  EXPECT_EQ(all["alerts"][0]["title"], "重复");
  EXPECT_EQ(all["alerts"][0]["source"], "s");
  EXPECT_EQ(all["alerts"][0]["occurrences"], 5);
}

// The host with a brand folder of its own: the page's brand record comes from there.
class TestHostBrandTest : public TestHostTest {
 protected:
  void SetUpConfig() override {
    // The base configuration is kept; only the brand folder and the option naming it are added.
    TestHostTest::SetUpConfig();
    fs::create_directories(dir_ / "brand");
    testutil::WriteFile(dir_ / "brand" / "brand.json",
                        R"({"product_name": "备份卫士", "logo_file": "mark.png"})");
    testutil::WriteFile(dir_ / "brand" / "mark.png", "\x89PNG fake");
    extra_args_ = {"--brand-dir", (dir_ / "brand").string()};
  }
};

TEST_F(TestHostBrandTest, BrandFolderGivesNameAndLogo) {
  const Json brand = client_->Call("GetBrandInfo")["result"];
  EXPECT_EQ(brand["product_name"], "备份卫士");
  // The logo is not a real image. The expected value is built from the same bytes that were
  // written, so the test shows that the file reaches the page unaltered.
  EXPECT_EQ(brand["logo_data_url"], "data:image/png;base64," + base::Base64Encode("\x89PNG fake"));
}

TEST_F(TestHostTest, WithoutBrandFolderTheDefaultsShow) {
  const Json brand = client_->Call("GetBrandInfo")["result"];
  EXPECT_EQ(brand["product_name"], "Brennix");
  EXPECT_FALSE(brand.contains("logo_data_url"));
}

// The host with an update server that offers a newer release, signed with the test key, for a
// stand-in executable.
class TestHostUpdateTest : public TestHostTest {
 protected:
  // Replaces the base configuration entirely, so there are no sources or targets here.
  void SetUpConfig() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "tmp");
    testutil::WriteFile(dir_ / "bin" / "brennix", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_ / "bin" / "brennix", fs::perms(0755));
    testutil::WriteFile(dir_ / "update.pem", testfake::UpdateSigningKeyPEM());
    // The offered release is a script that writes its arguments to the file "started". That file's
    // existence is how the tests see that the new executable ran.
    server_.SetPayload("#!/bin/sh\necho \"$@\" > '" + (dir_ / "started").string() + "'\n");
    // With auto_check off, the checks counted by the server are those that InstallUpdate causes.
    testutil::WriteFile(dir_ / "config.yaml",
                        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
                        "storage:\n  mode: self\nupdater:\n  update_url: \"" +
                            server_.CheckURL() + "\"\n  auto_check: false\n");
    // The value of --update-key must stay at index 1, because the fake platform fixture replaces
    // it by position.
    extra_args_ = {"--update-key",  (dir_ / "update.pem").string(),
                   "--update-exe",  (dir_ / "bin" / "brennix").string(),
                   "--update-temp", (dir_ / "tmp").string()};
  }
  // Outlives the host: TearDown has reaped the process before the members are destroyed.
  testfake::UpdateServer server_;
};

TEST_F(TestHostUpdateTest, InstallEndsTheHostAfterTheResultAndASecondCallWaits) {
  std::promise<void> checking, go;
  std::shared_future<void> go_future = go.get_future().share();
  std::atomic<bool> first{true};
  server_.OnCheck([&] {
    // exchange returns true once only. A further check would neither block nor call set_value a
    // second time, which would throw.
    if (first.exchange(false)) {
      checking.set_value();
      go_future.wait();
    }
  });
  auto one = std::async(std::launch::async, [this] { return client_->Call("InstallUpdate"); });
  // Waits until the first call's check has reached the server and is held there, so the second
  // call surely arrives during an installation.
  checking.get_future().wait();
  auto two = std::async(std::launch::async, [this] { return client_->Call("InstallUpdate"); });
  EXPECT_EQ(two.wait_for(300ms), std::future_status::timeout) << "the second call waits";
  // The host has no result before the check goes on, so its wait before ending starts after this
  // (the moment the answer reaches the test depends on the machine's load).
  const auto released = std::chrono::steady_clock::now();
  go.set_value();

  const Json a = one.get();
  const Json b = two.get();
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["result"]["hasUpdate"], true);
  EXPECT_EQ(a["result"]["newVersion"], "1.0.62");
  EXPECT_EQ(a["result"]["error"], "");
  // Equal answers together with a single check show that the second call shared the first one's
  // result rather than starting its own installation.
  EXPECT_EQ(b, a);
  EXPECT_EQ(server_.Checks(), 1);

  EXPECT_EQ(WaitExit(30s), 0) << testutil::ReadFile(dir_ / "host.err");
  // The host must stay up for a while after the result so that the answers can still be delivered;
  // 1200 ms is the lower bound the test demands.
  EXPECT_GE(std::chrono::steady_clock::now() - released, 1200ms);
  // The new executable was started with the host's own arguments.
  for (int i = 0; i < 500 && !fs::exists(dir_ / "started"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(testutil::ReadFile(dir_ / "started").find("--config"), std::string::npos);
}

TEST_F(TestHostUpdateTest, NoNewerReleaseLeavesTheHostRunning) {
  Json same = server_.Release();
  // The same version that the host reports for itself at the end of this test, so the offer is not
  // newer.
  same["version"] = "1.0.61";
  server_.SetData(same);
  const Json r = client_->Call("InstallUpdate");
  EXPECT_EQ(r["result"]["hasUpdate"], false);
  EXPECT_EQ(r["result"]["error"], "");
  // Two seconds is longer than the 1200 ms after which an installing host may end, so a wrongly
  // started shutdown would have time to show.
  EXPECT_EQ(WaitExit(2s), -1) << "still running";
  EXPECT_EQ(client_->Call("GetAppVersion")["result"], "1.0.61");
}

// The same installation against the fake platform program, as the browser suites run it: its key
// file, its printed check address and a stand-in set over its control route.
class TestHostFakePlatformTest : public TestHostUpdateTest {
 protected:
  void SetUpConfig() override {
    TestHostUpdateTest::SetUpConfig();
    ASSERT_TRUE(fake_.Start(BRENNIX_FAKE_PLATFORM, dir_.path(),
                            {"--key-out", (dir_ / "fake-update.pem").string()}))
        << fake_.Errors();
    const Json payload = {
        {"payload", "#!/bin/sh\necho \"$@\" > '" + (dir_ / "started").string() + "'\n"}};
    auto r =
        httplib::Client(fake_.address).Post("/control/update", payload.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
    testutil::WriteFile(dir_ / "config.yaml",
                        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
                        "storage:\n  mode: self\nupdater:\n  update_url: \"" +
                            fake_.update_url + "\"\n  auto_check: false\n");
    // Swaps the key file given to --update-key for the one the fake platform wrote through
    // --key-out; releases from it do not use the in-process server's key.
    extra_args_[1] = (dir_ / "fake-update.pem").string();
  }
  void TearDown() override {
    // The host is stopped first, so that the fake platform is still there for as long as the host
    // runs.
    TestHostUpdateTest::TearDown();
    EXPECT_EQ(fake_.Stop(), 0) << fake_.Errors();
  }

  fakeplatform::FakePlatformProcess fake_;
};

TEST_F(TestHostFakePlatformTest, InstallationThroughTheFakeProgramStartsTheStandIn) {
  const Json r = client_->Call("InstallUpdate");
  EXPECT_EQ(r["result"]["hasUpdate"], true) << DumpJSON(r);
  EXPECT_EQ(r["result"]["newVersion"], "1.0.62");
  EXPECT_EQ(r["result"]["error"], "");
  EXPECT_EQ(WaitExit(30s), 0) << testutil::ReadFile(dir_ / "host.err");
  EXPECT_TRUE(testutil::Eventually([&] { return fs::exists(dir_ / "started"); }));
  EXPECT_EQ(server_.Checks(), 0) << "the in-process server stays unused";
}

// ---- A stop with backups queued ---------------------------------------------------------------

// Three sources whose uploads crawl (1 Mbit/s for 2 MiB each, about 16 s apiece) to a local
// target.
class TestHostStopTest : public TestHostTest {
 protected:
  // Bytes that do not compress.
  static std::string Noise(size_t n) {
    // The seed is the size, so a given length yields the same bytes on every run, and the three
    // sources hold equal data.
    std::mt19937_64 gen(n);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }
  void SetUpConfig() override {
    std::string items;
    for (const char* name : {"one", "two", "three"}) {
      fs::create_directories(dir_ / name);
      testutil::WriteFile(dir_ / name / "data.bin", Noise(2 << 20));
      items += std::string("    - {type: file, name: ") + name + ", paths: [" +
               (dir_ / name).string() + "]}\n";
    }
    fs::create_directories(dir_ / "target");
    WriteConfig("  bandwidth_limit_mbps: 1\n", items);
  }
  // backup_lines goes into the backup section as it is, so it must be indented by two spaces and
  // end in a newline, or be empty. The items are kept so that a test can write the file again with
  // other backup settings.
  void WriteConfig(const std::string& backup_lines, const std::string& items) {
    // The restart below passes items_ itself as items; assigning a std::string to itself leaves it
    // unchanged.
    items_ = items;
    testutil::WriteFile(dir_ / "config.yaml",
                        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
                        "  retry_count: 0\n" +
                            backup_lines + "storage:\n  mode: self\n  targets:\n" +
                            "    - {type: local, path: " + (dir_ / "target").string() +
                            "}\nsource:\n  items:\n" + items);
  }
  // The configured data_dir is relative, yet the log is under dir_: the host resolves it against
  // the configuration's folder, not its working directory.
  std::string Log() const { return testutil::ReadFile(dir_ / "data" / "logs" / "brennix.log"); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The files on the target whose names are those of finished backups.
  std::vector<std::string> StoredBackups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "target")) {
      const std::string name = e.path().filename().string();
      // An upload in progress is a regular file on the target too, but under a name without this
      // ending, so it does not count as stored.
      if (e.is_regular_file() && name.ends_with(".zip")) out.push_back(name);
    }
    return out;
  }

  std::string items_;
};

TEST_F(TestHostStopTest, StopCancelsTheRunningBackupAndStartsNoQueuedOne) {
  // The tray's "backup now" queues one run per source.
  ASSERT_EQ(client_->Route("/api/test/tray", {{"action", 3}})["ok"], true);
  // Any regular file on the target shows that the first upload has begun. The signal then lands in
  // the middle of a transfer.
  bool uploading = false;
  for (int i = 0; i < 600 && !uploading; ++i) {
    std::this_thread::sleep_for(50ms);
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "target")) {
      uploading = uploading || e.is_regular_file();
    }
  }
  ASSERT_TRUE(uploading) << Log();
  ASSERT_EQ(Count(Log(), "执行备份任务"), 1);

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // 2 MiB is about 16.8 Mbit, so one upload takes some 16 s at this limit. An exit within 10 s
  // therefore means that the upload was cut off and not finished.
  EXPECT_EQ(WaitExit(10s), 0) << testutil::ReadFile(dir_ / "host.err");
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);

  const std::string log = Log();
  EXPECT_EQ(Count(log, "执行备份任务"), 1) << "nothing starts after the signal";
  EXPECT_EQ(Count(log, "程序停止，备份已中止: one"), 1) << log;
  EXPECT_TRUE(StoredBackups().empty());
  // The archive of the cancelled run is gone from the cache.
  for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
    ADD_FAILURE() << "left in the cache: " << e.path();
  }
  // Recorded as stopped, with no alert.
  auto runs = Json::parse(testutil::ReadFile(dir_ / "data" / "backup-runs.json"));
  // One record only: the two queued sources never started and leave no trace among the runs.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["sourceName"], "one");
  EXPECT_EQ(runs[0]["status"], "stopped");
  const fs::path alerts = dir_ / "data" / "alert-center.json";
  // The alert file need not exist; if it does, it must not mention the stopped source.
  if (fs::exists(alerts)) {
    EXPECT_EQ(testutil::ReadFile(alerts).find("one"), std::string::npos);
  }

  // The next start backs everything up as usual.
  WriteConfig("", items_);
  // Possible because WaitExit has already reaped the first host and set pid_ to 0. From here
  // client_ talks to the new process.
  ASSERT_TRUE(StartHost());
  ASSERT_EQ(client_->Route("/api/test/tray", {{"action", 3}})["ok"], true);
  for (int i = 0; i < 1200 && StoredBackups().size() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(StoredBackups().size(), 3u) << Log();
}

// Asked for its options, the host prints them and starts nothing: no config.yaml, data/ or cache/
// appears in the folder it runs in. An unknown option is refused the same way.
TEST(TestHostOptionsTest, HelpPrintsTheOptionsAndTouchesNothing) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  // In the third case the unknown option follows a valid --config, so the host has to check all
  // its arguments before it acts on one. The last case lacks the value that --config needs.
  for (const Case& c :
       {Case{{"--help"}, true}, Case{{"-h"}, true},
        Case{{"--config", "x.yaml", "--frobnicate"}, false}, Case{{"--config"}, false}}) {
    testutil::TempDir dir;
    platform::Command cmd;
    cmd.program = BRENNIX_TEST_HOST;
    cmd.args = c.args;
    // The host runs inside the empty folder, so files it created by relative path would show up in
    // the check at the end.
    cmd.dir = dir.str();
    cmd.combine_output = true;
    auto r = platform::RunProcess(base::Context::Background(), cmd);
    SCOPED_TRACE(base::Join(c.args, " "));
    EXPECT_EQ(!r.err, c.ok) << r.output;
    // The usage text is expected in the refused cases as well, not only when help is asked for.
    EXPECT_NE(r.output.find("usage: brennix_test_host --config <path>"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("--sql-instances"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the host wrote into its working folder";
  }
}

}  // namespace
}  // namespace brennix::shell
