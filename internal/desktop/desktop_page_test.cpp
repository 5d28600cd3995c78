// The desktop program's window with the embedded page, in a desktop session of its own
// (scripts/desktop-session.sh): the real UI-bound App behind the bridge, the page in WebKitGTK.
// Scripts run in the page report what it shows through a route of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/desktop/host.h"
#include "internal/platform/process.h"
#include "internal/shell/bridge.h"
#include "internal/shell/gtk/window.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/tray/recording.h"
#include "internal/ui/tray/tray.h"

namespace brennix::desktop {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// The pattern is anchored at both ends, so for "Brennix" xdotool gets "^Brennix$" and a longer
// title containing that word does not match. xdotool exits with an error when nothing matches, so
// any error, including running past 20 seconds, reads as not visible.
bool Visible(const std::string& title) {
  platform::Command cmd;
  cmd.program = "xdotool";
  cmd.args = {"search", "--onlyvisible", "--name", "^" + title + "$"};
  auto ctx = base::WithTimeout(base::Context::Background(), 20s);
  const bool found = !platform::RunProcess(ctx.first, cmd).err;
  ctx.second();
  return found;
}

// Sends the page's visible text and the highlighted sidebar item to /api/test/report.
constexpr char kReportScript[] = R"JS(
(function () {
  var current = document.querySelector('nav [aria-current="page"]');
  fetch('/api/test/report', {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Brennix-Token': window.__BRENNIX_TOKEN__},
    body: JSON.stringify({text: document.body.innerText, current: current ? current.textContent : ''})
  });
})();
)JS";

// A person's click on a sidebar item, as the page receives it.
std::string ClickScript(const std::string& selector_js) {
  // selector_js is pasted in as a JavaScript expression, not as a quoted selector string. When it
  // yields null or undefined the script does nothing and reports nothing, so the caller has to
  // poll for the effect of the click.
  return "(function(){var b=" + selector_js + ";if(b)b.click();})();";
}

TEST(DesktopPage, TheEmbeddedPageShowsItsItemsChangesPageAndHidesOnClose) {
  // GTK is initialised on the calling thread, so this has to stay on the test's thread, where
  // runApp later runs the window.
  ASSERT_FALSE(shell::gtk::InitDisplay());
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "docs");
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directories(dir / "run");
  // Onboarding is marked skipped and automatic update checks are off; storage is one local folder
  // inside the temp directory.
  testutil::WriteFile(dir / "config.yaml",
                      "app:\n  data_dir: data\nonboarding:\n  status: skipped\nbackup:\n"
                      "  cache_dir: cache\nstorage:\n  mode: self\n  targets:\n"
                      "    - {type: local, path: " +
                          (dir / "target").string() +
                          "}\nlicense:\n  server_url: \"http://127.0.0.1:9\"\nupdater:\n"
                          "  update_url: \"http://127.0.0.1:9/v1/updates/check\"\n"
                          "  auto_check: false\n");
  ::setenv("HOME", dir.str().c_str(), 1);
  ::setenv("BRENNIX_MACHINE_KEY", (dir / "machine.key").c_str(), 1);

  // Guards last_report, which the bridge's route writes and the driver thread reads.
  std::mutex mu;
  shell::Json last_report;
  // Until the first report arrives last_report is not an object; an empty one is returned instead,
  // so value() falls back to its default and the polls simply try again.
  auto report = [&] {
    std::lock_guard lock(mu);
    return last_report.is_object() ? last_report : shell::Json::object();
  };

  HostEnv env;
  env.args = {"brennix", "--config", (dir / "config.yaml").string()};
  env.runtime_dir = (dir / "run").string();
  env.err = &std::cerr;
  env.show_error = [](const std::string& text) { ADD_FAILURE() << "start-up error: " << text; };
  std::unique_ptr<shell::Bridge> bridge;
  env.serve = [&](shell::Registry& registry) -> base::Result<PageServer> {
    bridge = std::make_unique<shell::Bridge>(registry);
    // Added before Start, so the route exists by the time the page can post to it.
    bridge->AddRoute("/api/test/report", [&](const shell::Json& body) -> base::Result<shell::Json> {
      std::lock_guard lock(mu);
      last_report = body;
      return shell::Json();
    });
    if (auto err = bridge->Start(); err) return base::Fail(err);
    // The closures hold a plain pointer; it stays good because the unique_ptr is declared outside
    // them and outlives runApp.
    shell::Bridge* b = bridge.get();
    return PageServer{.URL = b->Origin() + "/",
                      .Token = b->Token(),
                      .Emit = [b](const std::string& name,
                                  const shell::Json& payload) { b->Emit(name, payload); },
                      .Stop = [b] { b->Stop(); }};
  };
  // Set by the window factory inside runApp and polled by the driver on its own thread, hence
  // atomic.
  std::atomic<shell::gtk::Window*> window{nullptr};
  env.window = [&](auto emit) -> base::Result<std::unique_ptr<shell::WindowLoop>> {
    ui::tray::SetBackend(std::make_shared<ui::tray::RecordingBackend>());
    auto made = std::make_unique<shell::gtk::Window>(std::move(emit));
    // Taken before ownership moves to the host; moving the unique_ptr leaves the window at the
    // same address.
    window = made.get();
    return std::unique_ptr<shell::WindowLoop>(std::move(made));
  };

  // runApp holds the test's thread until the window quits, so the checks run on a second thread
  // started before it.
  std::thread driver([&] {
    ASSERT_TRUE(Eventually([&] { return window.load() != nullptr; }));
    shell::gtk::Window& w = *window.load();
    // The script's fetch is asynchronous, so the text read here may come from an earlier round.
    // One false result proves nothing, which is why callers repeat it through Eventually.
    auto shows = [&](std::initializer_list<std::string> texts) {
      w.RunScript(kReportScript);
      const std::string text = report().value("text", "");
      return std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& t) { return text.find(t) != std::string::npos; });
    };
    // WebKit's first start of its web process is slow on a loaded machine.
    EXPECT_TRUE(Eventually(
        [&] {
          return shows(
              {"概览", "数据源", "备份管理", "存储设置", "安全告警", "操作审计", "v1.0.61"});
        },
        120s))
        << report().dump();
    EXPECT_TRUE(Eventually([] { return Visible("Brennix"); }));

    // querySelectorAll gives a NodeList, which has no find of its own, so the array method is
    // borrowed. The button is matched by substring, while the check below wants the highlighted
    // item's whole text.
    w.RunScript(ClickScript(
        "Array.prototype.find.call(document.querySelectorAll('nav button'), function (b) { "
        "return b.textContent.indexOf('备份管理') >= 0; })"));
    EXPECT_TRUE(Eventually([&] {
      w.RunScript(kReportScript);
      return report().value("current", "") == "备份管理";
    })) << report().dump();

    const char* shots = std::getenv("BRENNIX_SCREENSHOTS");
    if (shots != nullptr && *shots != '\0') {
      std::filesystem::create_directories(shots);
      const std::string png = std::string(shots) + "/desktop-window.png";
      // SaveSnapshot returns an error, so false means success; the size check then rules out an
      // empty or near-empty image.
      EXPECT_FALSE(w.SaveSnapshot(png));
      EXPECT_GT(std::filesystem::file_size(png), 1000u);
    }

    // "✕" only hides the window.
    w.RunScript(ClickScript("document.querySelector('[data-window-drag] [title=\"退出\"]')"));
    // Visible was true for this title earlier, so false now means that the window was hidden.
    EXPECT_TRUE(Eventually([] { return !Visible("Brennix"); }));
    // Hiding leaves the loop running; Quit is what lets runApp return 0 on the test's thread.
    w.Quit();
  });
  EXPECT_EQ(runApp(env), 0);
  // Joined before the mutex, report and bridge that the driver's lambdas use by reference go out
  // of scope; destroying a joinable thread would also end the process.
  driver.join();
}

}  // namespace
}  // namespace brennix::desktop
