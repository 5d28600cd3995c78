/*
 * Carries the desktop program from its arguments to its exit code. It takes the instance lock,
 * builds the App, registers its methods, serves them to the page and then runs the window loop; a
 * step that fails reports its error and ends with 1, while a start that finds the lock taken ends
 * with 0. Beside the loop one thread waits for later starts and another passes tray actions to the
 * App. Both use locals of runApp by reference, so they are joined before it returns. The App's
 * window methods act on the shell in ctx and do nothing while there is none.
 */
#include "internal/desktop/host.h"

#include <atomic>
#include <iostream>
#include <thread>
#include <utility>

#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/platform/files.h"
#include "internal/platform/instance.h"
#include "internal/ui/tray/tray.h"

namespace brennix::desktop {

namespace {

using namespace std::chrono_literals;

// The instance lock; a process started by an update retries while the old one lets go.
base::Result<std::unique_ptr<platform::InstanceLock>> acquireInstance(
    const std::string& dir, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = platform::InstanceLock::Acquire(dir, kInstanceName);
    // Ends on an error, on a lock gained, or at the deadline with a null lock, which means another
    // instance holds it. With a wait of 0 the first try decides; with 15 s it is repeated about
    // every 200 ms.
    if (!lock || *lock || std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

bool hiddenStartFlag(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--silent" || args[i] == "--minimized") return true;
  }
  return false;
}

std::string desktopConfigPath(const std::vector<std::string>& args, const std::string& exe_dir) {
  if (args.size() >= 3 && args[1] == "--config") return args[2];
  if (exe_dir.empty()) return "./config.yaml";
  return platform::JoinPath(exe_dir, "config.yaml");
}

shell::WindowOptions desktopWindowOptions(bool hidden, const std::string& url,
                                          const std::string& token) {
  shell::WindowOptions o;
  o.Title = "Brennix";
  o.Width = 960;
  o.Height = 640;
  o.MinWidth = 800;
  o.MinHeight = 500;
  o.Frameless = true;
  // Closing only hides the window, so the program goes on in the tray until Quit is called.
  o.HideOnClose = true;
  o.StartHidden = hidden;
  o.BackgroundR = 249;
  o.BackgroundG = 250;
  o.BackgroundB = 251;
  o.BackgroundA = 255;
  o.URL = url;
  o.Token = token;
  return o;
}

int runApp(const HostEnv& env) {
  std::ostream& err = env.err != nullptr ? *env.err : std::cerr;
  auto showError = [&](const std::string& text) {
    if (env.show_error) env.show_error(text);
  };

  auto lock = acquireInstance(env.runtime_dir, env.restart_wait);
  if (!lock) {
    showError("启动单实例保护失败: " + lock.error().message());
    return 1;
  }
  const bool hidden = hiddenStartFlag(env.args);
  if (!*lock) {
    // Another instance runs: bring it forward unless this start was meant to be silent.
    if (!hidden) (void)platform::SignalInstance(env.runtime_dir, kInstanceName);
    return 0;
  }

  auto made = NewApp(desktopConfigPath(env.args, env.exe_dir), env.hooks);
  if (!made) {
    showError("启动失败: " + made.error().message());
    return 1;
  }
  std::unique_ptr<App> ui = std::move(*made);
  shell::Registry registry;
  // The registry calls into this App, so the App has to outlive the serving of the page.
  RegisterBindings(registry, *ui);

  // Returns the exit code too, so that a failing step can report and leave in one statement.
  auto guiFailed = [&](const base::Error& e) {
    const std::string text = "GUI 运行失败: " + e.message();
    showError(text);
    err << text << "\n";
    return 1;
  };
  auto page = env.serve(registry);
  if (!page) return guiFailed(page.error());
  // Needs the page's event receiver, so serving comes first and has to be stopped again if no
  // window can be made.
  auto loop = env.window(page->Emit);
  if (!loop) {
    if (page->Stop) page->Stop();
    return guiFailed(loop.error());
  }

  std::atomic<bool> watching{true};
  std::thread watcher;
  std::thread tray_task;
  shell::WindowOptions options = desktopWindowOptions(hidden, page->URL, page->Token);
  options.OnStartup = [&](shell::Shell* s) {
    // Comes before both threads, because they reach the window through the shell handed over here.
    ui->startup(s);
    // Each request of a later start raises the window once.
    watcher = std::thread([&] {
      while (watching.load()) {
        // The timeout bounds how long the join below waits: the flag is looked at again after 300
        // ms at the latest.
        auto got = (*lock)->WaitActivation(300ms);
        if (got == platform::ActivationWait::kSignalled) ui->forceShowWindow();
        if (got == platform::ActivationWait::kFailed) return;
      }
    });
    tray_task = std::thread([&] { ui->runTray(); });
  };
  shell::WindowLoop* window = loop->get();
  options.OnPageLoaded = [&] {
    // A visible start waits for the page, so the window does not come up before its content.
    if (!hidden) window->shell().WindowShow();
  };
  options.OnShutdown = [&] {
    ui::tray::Stop();
    ui->shutdown();
  };

  base::Error run_err = window->Run(options);
  // Cleared before the join, or the watcher would go on waiting for signals and the join would not
  // return.
  watching.store(false);
  if (watcher.joinable()) watcher.join();
  // The shutdown hook closed the tray's channel, which ends the tray task.
  if (tray_task.joinable()) tray_task.join();
  if (page->Stop) page->Stop();
  // Looked at only after the joins, since destroying a joinable std::thread terminates the
  // process.
  if (run_err) return guiFailed(run_err);
  (*lock)->Release();
  return 0;
}

// ---- The tray and the window bindings of the UI-bound App ---------------------------------------

void App::runTray() {
  // Actions are handled one at a time in the order received; the loop ends when the channel closes
  // and Receive gives nothing.
  auto actions = ui::tray::Run();
  while (auto action = actions->Receive()) handleTrayAction(*action);
}

void App::handleTrayAction(int action) {
  switch (action) {
    case ui::tray::MenuOpenWindow:
    case ui::tray::MenuInstallUpdate:  // the page offers the update
      forceShowWindow();
      break;
    case ui::tray::MenuBackupNow:
      backend->BackupNow();
      break;
    case ui::tray::MenuPauseBackups:
      backend->Pause();
      break;
    case ui::tray::MenuResumeBackups:
      backend->Resume();
      break;
    case ui::tray::MenuQuit:
      // Loads the pointer once, so the null check and the call use the same shell.
      if (shell::Shell* s = ctx.load()) s->Quit();
      break;
    default:
      break;
  }
}

void App::MinimizeToTray() {
  if (shell::Shell* s = ctx.load()) s->WindowHide();
}

void App::WindowMinimize() {
  if (shell::Shell* s = ctx.load()) s->WindowMinimise();
}

void App::WindowToggleMaximize() {
  if (shell::Shell* s = ctx.load()) s->WindowToggleMaximise();
}

// Hides just as MinimizeToTray does; ending the program takes AppQuit or the tray's quit item.
void App::WindowClose() {
  if (shell::Shell* s = ctx.load()) s->WindowHide();
}

void App::AppQuit() {
  if (shell::Shell* s = ctx.load()) s->Quit();
}

void bindWindow(shell::Binder<App>& b) {
  b.Bind("MinimizeToTray", &App::MinimizeToTray);
  b.Bind("WindowMinimize", &App::WindowMinimize);
  b.Bind("WindowToggleMaximize", &App::WindowToggleMaximize);
  b.Bind("WindowClose", &App::WindowClose);
  b.Bind("AppQuit", &App::AppQuit);
}

}  // namespace brennix::desktop
