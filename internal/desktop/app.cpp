// Construction, start-up and shutdown of the UI-bound App, its editable configuration and the
// settings toggles of the overview page.
#include "internal/desktop/app.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/desktop/bindings.h"

namespace brennix::desktop {

namespace {

// How long a window brought forward stays above the others.
constexpr std::chrono::milliseconds kOnTopSpell{300};

const char kConfigNotReady[] = "配置尚未初始化";
const char kBackendNotReady[] = "备份服务尚未初始化";

}  // namespace

base::Result<std::unique_ptr<App>> NewApp(const std::string& config_path, app::Hooks hooks) {
  // Copied before hooks is moved into the backend, because the backend and the App each need the
  // hook.
  auto storage_built_hook = hooks.storageBuiltHook;
  auto backend_app = app::New(config_path, std::move(hooks));
  if (!backend_app) return base::Fail(backend_app.error());
  // The constructor is private and open to this function as a friend, so std::make_unique could
  // not reach it.
  auto ui = std::unique_ptr<App>(new App(std::move(*backend_app), config_path));
  ui->storageBuiltHook = std::move(storage_built_hook);
  return ui;
}

App::App(std::unique_ptr<app::App> backend_app, std::string config_path)
    : backend(std::move(backend_app)), cfgPath(std::move(config_path)) {
  // Both copies start equal. The base records what the edits started from, which the later merges
  // need to tell an edit from a change made by the backend.
  editableBaseCfg = backend->Cfg();
  editableCfg = config::Clone(*editableBaseCfg);
  std::tie(tasksCtx, tasksCancel) = base::WithCancel(base::Context::Background());
}

App::~App() {
  // The backend may still report from its own tasks while it stops: nothing of this object is
  // reached from there any more.
  backend->SetOnProgress(nullptr);
  backend->SetOnBackupStatus(nullptr);
  backend->SetOnUpdateAvailable(nullptr);
  // Ends the backend's run, which is itself one of the tasks; without this the Wait below would
  // not return.
  shutdown();
  tasksCancel();
  // The tasks use the backend and this object, so they are joined before either goes away.
  tasks.Wait();
  // Reset by hand while the other members still exist; by member order it would be destroyed after
  // most of them.
  backend.reset();
}

void App::goTask(std::function<void()> fn) { tasks.Go(std::move(fn)); }

void App::emit(const std::string& name, const shell::Json& payload) {
  // The pointer is loaded once, so the check and the call see the same shell.
  if (shell::Shell* s = ctx.load()) s->EventsEmit(name, payload);
}

// ---- Start-up and shutdown ------------------------------------------------------------------

void App::startup(shell::Shell* shell_ctx) {
  // The shell is stored before the callbacks are registered and the run starts, since emit drops
  // events while it is null.
  ctx.store(shell_ctx);
  registerBackendCallbacks();
  // A root of its own, not the shell's: the backend stops when shutdown cancels it.
  auto [bg_ctx, cancel] = base::WithCancel(base::Context::Background());
  bgCancel = cancel;
  goTask([this, bg_ctx = bg_ctx] {
    try {
      // An error or a standard exception of the run is written to stderr only; the page is not
      // told.
      if (auto err = backend->RunContext(bg_ctx)) {
        std::fprintf(stderr, "运行错误: %s\n", err.message().c_str());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "后台任务 panic: %s\n", e.what());
    }
  });
}

void App::shutdown() {
  // Empty when startup was never called, as when an App is destroyed unused.
  if (bgCancel) bgCancel();
}

void App::forceShowWindow() {
  shell::Shell* s = ctx.load();
  if (s == nullptr) return;
  s->WindowUnminimise();
  s->WindowShow();
  s->WindowSetAlwaysOnTop(true);
  // The caller does not wait out the 300 ms. Destroying the App cancels tasksCtx, which cuts the
  // wait short, and the shell is still called afterwards, so it must outlive the App.
  goTask([this, s] {
    (void)tasksCtx.WaitFor(kOnTopSpell);
    s->WindowSetAlwaysOnTop(false);
  });
}

// ---- The editable configuration -------------------------------------------------------------

config::Config App::cfg() {
  std::lock_guard lock(cfgMu);
  config::Config* c = editableConfigLocked();
  return c != nullptr ? config::Clone(*c) : config::Config{};
}

config::Config* App::editableConfigLocked() {
  if (!editableCfg) {
    if (!backend) return nullptr;
    editableBaseCfg = backend->Cfg();
    editableCfg = config::Clone(*editableBaseCfg);
  }
  return &*editableCfg;
}

// The edit runs under cfgMu, which is not recursive: calling cfg() or another setter from inside
// it would deadlock. Nothing is rolled back when it fails, so an edit should check its input
// before changing anything.
base::Error App::updateEditableConfig(const std::function<base::Error(config::Config&)>& edit) {
  std::lock_guard lock(cfgMu);
  config::Config* c = editableConfigLocked();
  if (c == nullptr) return base::Error::New(kConfigNotReady);
  return edit(*c);
}

// The commit takes along every unsaved edit already in the copy, not just this one.
base::Error App::updateAndCommitEditableConfig(
    const std::function<base::Error(config::Config&)>& edit) {
  std::lock_guard lock(cfgMu);
  config::Config* c = editableConfigLocked();
  if (c == nullptr) return base::Error::New(kConfigNotReady);
  if (auto err = edit(*c)) return err;
  return commitEditableConfigLocked();
}

base::Error App::commitEditableConfigLocked() {
  if (!backend) return base::Error::New(kBackendNotReady);
  config::Config* c = editableConfigLocked();
  if (c == nullptr) return base::Error::New(kConfigNotReady);
  const config::Config* base_cfg = editableBaseCfg ? &*editableBaseCfg : nullptr;
  if (auto err = backend->ApplyConfigEdit(base_cfg, c)) return err;
  // Read back instead of keeping the edited copy, because the merge may have brought in changes
  // made by the backend.
  config::Config latest = backend->Cfg();
  editableBaseCfg = config::Clone(latest);
  editableCfg = std::move(latest);
  return {};
}

void App::refreshEditableConfigFromBackend() {
  if (!backend) return;
  // Read before cfgMu: the lock order puts cfgMu first.
  config::Config latest = backend->Cfg();
  std::lock_guard lock(cfgMu);
  const config::Config* base_cfg = editableBaseCfg ? &*editableBaseCfg : nullptr;
  const config::Config* edited = editableCfg ? &*editableCfg : nullptr;
  // If the user has switched Compress on without saving and the backend has meanwhile changed
  // SkipIfUnchanged, the result holds both.
  editableCfg = config::MergeEdited(base_cfg, edited, &latest);
  // Only after the merge, which still reads the old base and latest.
  editableBaseCfg = std::move(latest);
}

// ---- Bound: configuration -------------------------------------------------------------------

base::Error App::SaveConfig() {
  // The edit does nothing; the call is there to commit what the setters left in the copy.
  if (auto err = updateAndCommitEditableConfig([](config::Config&) { return base::Error(); })) {
    return err;
  }
  // Reached only after a successful commit. The outcome of the copy is not reported to the page.
  goTask([this] { backend->BackupConfigToCloud(); });
  return {};
}

// Changes the copy alone, so the backend sees it at the next commit. The dropped error can only
// mean that no configuration was available.
void App::SetBackupCompress(bool enabled) {
  (void)updateEditableConfig([enabled](config::Config& c) {
    c.Backup.Compress = enabled;
    return base::Error();
  });
}

void App::SetBackupEncrypt(bool enabled) {
  (void)updateEditableConfig([enabled](config::Config& c) {
    c.Backup.Encrypt = enabled;
    return base::Error();
  });
}

void App::SetSkipIfUnchanged(bool enabled) {
  (void)updateEditableConfig([enabled](config::Config& c) {
    c.Backup.SkipIfUnchanged = enabled;
    return base::Error();
  });
}

// The page calls by these strings, so renaming a method must leave its string as it is.
void bindConfig(shell::Binder<App>& b) {
  b.Bind("SaveConfig", &App::SaveConfig);
  b.Bind("SetBackupCompress", &App::SetBackupCompress);
  b.Bind("SetBackupEncrypt", &App::SetBackupEncrypt);
  b.Bind("SetSkipIfUnchanged", &App::SetSkipIfUnchanged);
}

}  // namespace brennix::desktop
