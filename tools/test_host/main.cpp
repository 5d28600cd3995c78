// The test host: the backend, the UI-bound App, the loopback bridge and the test shell on a given
// configuration, for browser and end-to-end tests. Not a mode of the product: a program of its
// own, built beside it.
//
//   brennix_test_host --config <path> [--update-key <pem file>] [--update-exe <path>]
//                     [--update-temp <dir>] [--brand-dir <dir>] [--sql-instances <json file>]
//                     [--guard-cycle-ms <n>]
//
// The update options give the updater a test signing key, the executable an installation
// replaces and the folder of its downloads. --brand-dir is the folder of brand.json and its logo
// as the page's brand record reads them (instead of the folder of this executable).
// --sql-instances names a JSON file that the wizard's instance discovery reads in place of this
// machine's registry and services, at every call: a list of {"name", "server", "serviceName",
// "error"} records.
// --guard-cycle-ms runs the guard's analysis every n milliseconds with no settling wait before
// its real-time checks, so that a burst of changes turns into a threat within a suite's patience.
//
// prints "address=http://127.0.0.1:<port>", "token=<token>" and "url=<page address with the
// token>" on standard output, one per line, and serves until SIGTERM or SIGINT. Besides the
// page's /api/call and /api/events it answers, with the same token:
//
//   POST /api/test/dialog    {"value": path or button, "error": text}  queue a dialog answer
//   POST /api/test/clipboard                      -> {"text": ...}
//   POST /api/test/window                         -> the window state and operations
//   POST /api/test/tray      {"action": 1..6}     a click on the tray menu's entry
//   POST /api/test/hold      {"seconds": n}       a call that stays in flight n seconds, or until
//   POST /api/test/release                        releases every held call -> {"released": count}
//   POST /api/test/holds                          -> {"inFlight": count}
//   POST /api/test/alerts    {"count": n, "level": "warning", "title": text[, "message": text,
//                             "category": text, "source": text]}  n distinct alerts raised through
//                             the backend's alert centre; with a source, one alert raised n times
//                             (the centre folds repeats of a title and source)  -> {"raised": n}
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/shell/bridge.h"
#include "internal/shell/registry.h"
#include "internal/shell/test_shell.h"
#include "internal/ui/tray/recording.h"
#include "internal/ui/tray/tray.h"

namespace {

using brennix::base::Fail;
using brennix::base::Result;
using brennix::shell::Json;

// Calls held in flight until their time is up or they are released.
class Holds {
 public:
  Result<Json> Hold(const Json& body) {
    int64_t seconds = 0;
    if (body.is_object() && body.contains("seconds") && body["seconds"].is_number_integer()) {
      seconds = body["seconds"].get<int64_t>();
    }
    std::unique_lock lock(mu_);
    const uint64_t generation = generation_;
    ++in_flight_;
    bool released = cv_.wait_for(lock, std::chrono::seconds(seconds),
                                 [&] { return generation_ != generation; });
    --in_flight_;
    return Json{{"released", released}};
  }
  // Releases every held call; how many there were.
  int ReleaseAll() {
    std::lock_guard lock(mu_);
    ++generation_;
    cv_.notify_all();
    return in_flight_;
  }
  int InFlight() {
    std::lock_guard lock(mu_);
    return in_flight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  int in_flight_ = 0;
};

// The tray's actions handed to the App one by one, counted, so that a click answers only once the
// App has handled it.
class TrayActions {
 public:
  void Run(brennix::desktop::App& ui) {
    auto actions = brennix::ui::tray::Run();
    while (auto action = actions->Receive()) {
      ui.handleTrayAction(*action);
      std::lock_guard lock(mu_);
      ++handled_;
      cv_.notify_all();
    }
  }
  uint64_t Handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }
  bool WaitHandled(uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return handled_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t handled_ = 0;
};

// Raises the alerts a /api/test/alerts body asks for. Without a source each gets one of its own,
// so that they stay apart instead of folding into one alert with more occurrences.
Result<Json> RaiseAlerts(brennix::desktop::App& ui, const Json& body) {
  static std::atomic<int64_t> raised_before{0};
  if (!body.is_object()) return Fail("the body must be a JSON object");
  if (!body.contains("count") || !body["count"].is_number_integer() || body["count"] < 0) {
    return Fail("count must be an integer of at least 0");
  }
  for (const char* key : {"level", "title", "message", "category", "source"}) {
    if (body.contains(key) && !body[key].is_string()) {
      return Fail(std::string(key) + " must be a text");
    }
  }
  const int64_t count = body["count"].get<int64_t>();
  const std::string level = body.value("level", "warning");
  const std::string title = body.value("title", "测试告警");
  const std::string message = body.value("message", title);
  const std::string category = body.value("category", "backup");
  const std::string repeated = body.value("source", "");
  for (int64_t i = 0; i < count; ++i) {
    const std::string source =
        repeated.empty() ? "test-host-" + std::to_string(++raised_before) : repeated;
    (void)ui.Backend().RaiseAlert(level, category, title, message, source);
  }
  return Json{{"raised", count}};
}

// The instances a fixture file lists, read at every discovery; a file that cannot be read or
// parsed lists none.
class FixtureInstanceSources : public brennix::onboarding::InstanceSources {
 public:
  explicit FixtureInstanceSources(std::string path) : path_(std::move(path)) {}
  std::vector<brennix::onboarding::SQLInstanceCandidate> readRegistryInstances() override {
    return {};
  }
  std::vector<brennix::onboarding::SQLInstanceCandidate> readServiceInstances() override {
    std::vector<brennix::onboarding::SQLInstanceCandidate> out;
    std::ifstream in(path_);
    const Json list = Json::parse(in, nullptr, false);
    if (!list.is_array()) return out;
    for (const Json& j : list) {
      if (!j.is_object()) continue;
      auto text = [&j](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
      };
      brennix::onboarding::SQLInstanceCandidate c;
      c.Name = text("name");
      c.Server = text("server");
      c.ServiceName = text("serviceName");
      c.Source = std::string(brennix::onboarding::kSourceService);
      c.Error = text("error");
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  std::string path_;
};

}  // namespace

constexpr const char* kUsage =
    "usage: brennix_test_host --config <path> [--update-key <pem file>]\n"
    "                         [--update-exe <path>] [--update-temp <dir>]\n"
    "                         [--brand-dir <dir>] [--sql-instances <json file>]\n"
    "                         [--guard-cycle-ms <n>]\n"
    "Serves the page and its bridge on 127.0.0.1 for the browser tests; prints address=, token=\n"
    "and url= on standard output and runs until SIGTERM or SIGINT.\n";

int main(int argc, char** argv) {
  namespace desktop = brennix::desktop;
  namespace shell = brennix::shell;
  namespace tray = brennix::ui::tray;

  std::string config_path = "config.yaml";
  std::string update_key_path, update_exe, update_temp, brand_dir, sql_instances;
  int64_t guard_cycle_ms = 0;
  const std::map<std::string, std::string*, std::less<>> text_options = {
      {"--config", &config_path},    {"--update-key", &update_key_path},
      {"--update-exe", &update_exe}, {"--update-temp", &update_temp},
      {"--brand-dir", &brand_dir},   {"--sql-instances", &sql_instances},
  };
  std::string guard_cycle_text;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Asked for help, the host prints its options and starts nothing: it would otherwise create
    // config.yaml, data/ and cache/ in the working folder.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string* value = nullptr;
    if (auto it = text_options.find(arg); it != text_options.end()) value = it->second;
    if (arg == "--guard-cycle-ms") value = &guard_cycle_text;
    if (!value || i + 1 >= argc) {
      std::fprintf(stderr, "%s: %.*s\n%s", argv[0], static_cast<int>(arg.size()), arg.data(),
                   value ? "needs a value" : "unknown option");
      std::fputs(kUsage, stderr);
      return 2;
    }
    *value = argv[++i];
  }
  if (!guard_cycle_text.empty()) guard_cycle_ms = std::atoll(guard_cycle_text.c_str());
  brennix::app::Hooks hooks = brennix::app::DefaultHooks();
  if (!sql_instances.empty()) {
    hooks.instanceSources = std::make_shared<FixtureInstanceSources>(sql_instances);
  }
  if (!update_key_path.empty() || !update_exe.empty() || !update_temp.empty()) {
    std::string key_pem;
    if (!update_key_path.empty()) {
      std::ifstream in(update_key_path);
      key_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    hooks.updaterOptionsHook = [key_pem, update_exe,
                                update_temp](brennix::updater::UpdaterOptions& o) {
      if (!key_pem.empty()) o.public_key_pem = key_pem;
      if (!update_exe.empty()) o.executable_path = update_exe;
      if (!update_temp.empty()) o.temp_root = update_temp;
    };
  }

  if (guard_cycle_ms > 0) {
    hooks.guardOptionsHook = [guard_cycle_ms](brennix::guard::Options& o) {
      o.cycle_interval = std::chrono::milliseconds(guard_cycle_ms);
      o.settle_wait = std::chrono::milliseconds(0);
    };
  }

  // Waited for below; blocked before any thread starts, so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto made = desktop::NewApp(config_path, hooks);
  if (!made) {
    std::fprintf(stderr, "启动失败: %s\n", made.error().message().c_str());
    return 1;
  }
  std::unique_ptr<desktop::App> ui = std::move(*made);
  ui->SetBrandDir(brand_dir);

  shell::Registry registry;
  desktop::RegisterBindings(registry, *ui);
  shell::Bridge bridge(registry);
  shell::TestShell test_shell(
      [&bridge](const std::string& name, const Json& payload) { bridge.Emit(name, payload); });
  auto recording = std::make_shared<tray::RecordingBackend>();
  Holds holds;
  TrayActions tray_actions;
  std::mutex tray_click_mu;  // one click at a time, so that each waits for its own

  bridge.AddRoute("/api/test/dialog", [&](const Json& body) -> Result<Json> {
    shell::TestShell::DialogAnswer answer;
    if (auto err = shell::FromJSON(body, answer)) return Fail(err);
    test_shell.QueueDialogAnswer(answer);
    return Json();
  });
  bridge.AddRoute("/api/test/clipboard", [&](const Json&) -> Result<Json> {
    return Json{{"text", test_shell.Clipboard()}};
  });
  bridge.AddRoute("/api/test/window",
                  [&](const Json&) -> Result<Json> { return shell::ToJSON(test_shell.Window()); });
  bridge.AddRoute("/api/test/tray", [&](const Json& body) -> Result<Json> {
    int action = 0;
    if (body.is_object() && body.contains("action")) {
      if (auto err = shell::FromJSON(body["action"], action)) return Fail(err);
    }
    std::lock_guard click(tray_click_mu);
    const uint64_t before = tray_actions.Handled();
    if (!recording->Click(static_cast<tray::MenuAction>(action))) {
      return Fail("the tray menu has no entry for action " + std::to_string(action));
    }
    if (!tray_actions.WaitHandled(before + 1)) return Fail("the tray action was not handled");
    return Json();
  });
  bridge.AddRoute("/api/test/hold", [&](const Json& body) { return holds.Hold(body); });
  bridge.AddRoute("/api/test/holds", [&](const Json&) -> Result<Json> {
    return Json{{"inFlight", holds.InFlight()}};
  });
  bridge.AddRoute("/api/test/release", [&](const Json&) -> Result<Json> {
    return Json{{"released", holds.ReleaseAll()}};
  });

  bridge.AddRoute("/api/test/alerts", [&](const Json& body) { return RaiseAlerts(*ui, body); });

  if (auto err = bridge.Start()) {
    std::fprintf(stderr, "bridge: %s\n", err.message().c_str());
    return 1;
  }
  tray::SetBackend(recording);
  ui->startup(&test_shell);
  std::thread tray_loop([&] { tray_actions.Run(*ui); });
  // Clicks find the menu once the icon is ready.
  if (!recording->WaitReady(std::chrono::seconds(30))) std::fprintf(stderr, "tray not ready\n");

  std::printf("address=%s\ntoken=%s\nurl=%s\n", bridge.Origin().c_str(), bridge.Token().c_str(),
              bridge.PageURL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);

  (void)holds.ReleaseAll();
  bridge.Stop();
  tray::Stop();
  tray_loop.join();
  ui->shutdown();
  ui.reset();
  return 0;
}
