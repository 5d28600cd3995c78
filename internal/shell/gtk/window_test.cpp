// The desktop window in a desktop session of its own (scripts/desktop-session.sh): the test's
// main thread runs the window loop, a driver thread acts as the user with xdotool and xclip.
#include "internal/shell/gtk/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/platform/process.h"
#include "internal/shell/bridge.h"
#include "internal/shell/registry.h"
#include "internal/testutil/testutil.h"

namespace brennix::shell::gtk {

using testutil::Eventually;
namespace {

using namespace std::chrono_literals;

// What the page does once loaded: one call, and every "ping" event reported back.
constexpr char kPageScript[] = R"JS(
EventsOn('ping', function (p) { App.Seen('event:' + p.n); });
App.Echo('hi').then(function (r) { App.Seen('call:' + r); });
)JS";

// Runs a tool of the session; its trimmed output, or nullopt when it failed or took longer than
// limit.
std::optional<std::string> Tool(std::vector<std::string> argv,
                                std::chrono::seconds limit = std::chrono::seconds(20)) {
  platform::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto ctx = base::WithTimeout(base::Context::Background(), limit);
  platform::ProcessResult r = platform::RunProcess(ctx.first, cmd);
  ctx.second();
  if (r.err) return std::nullopt;
  return std::string(base::TrimSpace(r.output));
}

bool Visible(const std::string& title) {
  return Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).has_value();
}

TEST(DesktopWindow, PageCallsAndEventsCloseHidesClipboardAndFolderDialog) {
  ASSERT_FALSE(InitDisplay());
  testutil::TempDir tmp;
  std::filesystem::create_directories(tmp / "pick");

  std::mutex mu;
  std::vector<std::string> seen;
  auto saw = [&](const std::string& what) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), what) != seen.end();
  };
  Registry registry;
  registry.Add("Echo", [](const Json& args) -> base::Result<Json> { return args.at(0); });
  registry.Add("Seen", [&](const Json& args) -> base::Result<Json> {
    std::lock_guard lock(mu);
    seen.push_back(args.at(0).get<std::string>());
    return Json();
  });
  Bridge bridge(registry);
  ASSERT_FALSE(bridge.Start());

  Window window([&](const std::string& name, const Json& payload) { bridge.Emit(name, payload); });
  WindowOptions o;
  o.Title = "Brennix";
  o.Width = 960;
  o.Height = 640;
  o.MinWidth = 800;
  o.MinHeight = 500;
  o.Frameless = true;
  o.HideOnClose = true;
  o.URL = bridge.Origin() + "/";
  o.Token = bridge.Token();
  std::atomic<int> loads{0};
  o.OnPageLoaded = [&] {
    if (loads++ == 0) {
      window.WindowShow();
      window.RunScript(kPageScript);
    }
  };
  std::atomic<int> shutdowns{0};
  o.OnShutdown = [&] { ++shutdowns; };

  std::string picked;
  std::thread driver([&] {
    // The page reached the bridge with its token: a call, then an event.
    EXPECT_TRUE(Eventually([&] { return saw("call:hi"); })) << "no call from the page";
    EXPECT_TRUE(Eventually([&] {
      window.EventsEmit("ping", Json{{"n", 1}});
      return saw("event:1");
    })) << "no event reached the page";

    // Closing only hides the window; showing brings it back.
    EXPECT_TRUE(Eventually([] { return Visible("Brennix"); }));
    window.Close();
    EXPECT_TRUE(Eventually([] { return !Visible("Brennix"); }));
    window.WindowUnminimise();
    window.WindowShow();
    EXPECT_TRUE(Eventually([] { return Visible("Brennix"); }));

    // The clipboard as another program reads it.
    EXPECT_FALSE(window.ClipboardSetText("密钥-0123abc"));
    EXPECT_EQ(Tool({"xclip", "-o", "-selection", "clipboard"}).value_or("<none>"), "密钥-0123abc");
    EXPECT_EQ(window.ClipboardGetText().value_or("<none>"), "密钥-0123abc");

    // A folder dialog answered by typing the folder's path.
    auto answer = std::async(std::launch::async, [&] {
      return window.OpenDirectoryDialog(DialogOptions{.Title = "选择备份目录",
                                                      .DefaultDirectory = tmp.str(),
                                                      .DefaultFilename = "",
                                                      .Filters = {}});
    });
    // A loaded machine (two cores, the sanitizer build) takes long to build the file chooser.
    auto id = Tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "选择备份目录"}, 90s);
    EXPECT_TRUE(id.has_value());
    if (id) {
      const std::string win = base::Split(*id, "\n").front();
      Tool({"xdotool", "windowfocus", "--sync", win});
      Tool({"xdotool", "key", "--clearmodifiers", "ctrl+l"});
      Tool({"xdotool", "type", "--delay", "30", (tmp / "pick").string() + "/"});
      Tool({"xdotool", "key", "Return"});
      if (answer.wait_for(3s) != std::future_status::ready) Tool({"xdotool", "key", "Return"});
    }
    if (answer.wait_for(60s) == std::future_status::ready) {
      auto got = answer.get();
      picked = got ? *got : "error: " + got.error().message();
    } else {
      Tool({"xdotool", "key", "Escape"});
      picked = "<no answer>";
    }
    window.Quit();
  });
  EXPECT_FALSE(window.Run(o));
  driver.join();
  bridge.Stop();

  EXPECT_EQ(picked, (tmp / "pick").string());
  EXPECT_EQ(shutdowns.load(), 1);
  // Once the loop has ended, calls that need an answer fail instead of waiting.
  EXPECT_FALSE(window.ClipboardGetText().has_value());
}

}  // namespace
}  // namespace brennix::shell::gtk
