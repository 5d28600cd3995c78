#include "internal/cli/cli.h"

#include <atomic>
#include <iostream>
#include <thread>

#include "internal/app/app.h"
#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/config/store.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/platform/signals.h"
#include "internal/service/service.h"

#ifdef BRENNIX_DESKTOP_WINDOW
#include "internal/desktop/desktop_main.h"
#endif

namespace brennix::cli {

namespace {

constexpr std::string_view kConfigFlag = "--config";
constexpr std::string_view kConfigPrefix = "--config=";

// What the build runs on, as "<os>/<arch>".
constexpr const char* kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#else
        "unknown";
#endif

bool HasConfigPrefix(const std::string& arg) { return arg.rfind(kConfigPrefix, 0) == 0; }

// systemd names every unit it starts in INVOCATION_ID; a process started from a console has none.
// On Windows the service dispatcher itself refuses such a process at once.
base::Error CheckStartedByServiceManager() {
#if defined(_WIN32)
  return base::Error();
#else
  if (!platform::Getenv("INVOCATION_ID").empty()) return base::Error();
  return base::Error::New(
      "the process was not started by the service manager (no INVOCATION_ID in its environment)");
#endif
}

std::string ServiceStateText(const StatusFunc& status) {
  if (!status) return "unknown";
  auto [word, err] = status(kServiceName);
  if (err) return "error: " + err.message();
  return word;
}

}  // namespace

std::optional<std::string> commandArg(const Args& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kConfigFlag) {
      ++i;  // its path
      continue;
    }
    if (HasConfigPrefix(args[i])) continue;
    return args[i];
  }
  return std::nullopt;
}

std::string resolveConfigPath(const Args& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kConfigFlag && i + 1 < args.size()) return args[i + 1];
    if (HasConfigPrefix(args[i])) return args[i].substr(kConfigPrefix.size());
  }
  return "./config.yaml";
}

void printHelp(std::ostream& out) {
  out << "Brennix 数据库备份防护工具 v" << base::kProgramVersion << "\n"
      << "用法:\n"
      << "  brennix                    以普通程序运行（双击或命令行）\n"
      << "  brennix --config <path>   指定配置文件\n"
      << "  brennix --diagnose        输出 Legacy/服务/配置诊断信息\n"
      << "  brennix --backup-now      立即执行一次全量手动备份\n"
      << "  brennix --install         安装 Windows 服务 (自动启动)\n"
      << "  brennix --uninstall       卸载 Windows 服务\n"
      << "  brennix --status          查询服务状态\n"
      << "  brennix --version         显示版本\n"
      << "  brennix --help            显示帮助\n";
}

base::Error printDiagnostics(std::ostream& out, const std::string& path, const StatusFunc& status) {
  auto cfg = config::Load(path);
  if (!cfg) return cfg.error();

  std::string abs_path = platform::AbsPath(path).value_or("");
  std::string exe = platform::ExecutablePath().value_or("");
  std::string host = platform::Hostname().value_or("");

  out << "Brennix Diagnostics\n"
      << "Version: " << base::kProgramVersion << "\n"
      << "Mode: Legacy-compatible native GUI plus command/service runtime\n"
      << "WebView2: not required\n"
      << "OS/Arch: " << kOS << "/" << kArch << "\n"
      << "Hostname: " << host << "\n"
      << "Executable: " << exe << "\n"
      << "Config: " << abs_path << "\n"
      << "Data Dir: " << cfg->App.DataDir << "\n"
      << "Cache Dir: " << cfg->Backup.CacheDir << "\n"
      << "Sources: " << cfg->Source.Items.size() << "\n"
      << "Storage Mode: " << cfg->Storage.Mode << "\n"
      << "Storage Targets: " << cfg->Storage.Targets.size() << "\n"
      << "Service " << kServiceName << ": " << ServiceStateText(status) << "\n";
  if (auto problems = cfg->Validate(); !problems.empty()) {
    out << "Config Warnings: " << base::Join(problems, "; ") << "\n";
  }
  return base::Error();
}

base::Error runBackupNow(const std::string& path, std::ostream* notices) {
  // Caught from before anything starts: an interrupt or termination cancels the run, which then
  // removes its temporary files and ends, instead of the process dying half-way.
  platform::StopSignalWaiter signals;
  auto made = app::New(path);
  if (!made) return made.error();
  std::unique_ptr<app::App> backend = std::move(*made);
  // A configuration moved aside is told where the person who ran this looks, not only in the log.
  if (notices != nullptr && !backend->MovedConfigPath().empty()) {
    *notices << backend->MovedConfigNotice() << "\n";
  }
  // Nothing to back up is no success: a run that stores nothing must not read as one.
  if (backend->SourceCount() == 0) {
    backend->Shutdown();
    return base::Error::New(kNoSourcesText);
  }
  auto [run_ctx, stop_run] = base::WithCancel(base::Context::Background());
  std::atomic<bool> stopped{false};
  std::thread watcher([&signals, &stopped, stop = stop_run] {
    if (signals.Wait()) {
      stopped = true;
      stop();
    }
  });
  base::Error result = backend->BackupNowSync(run_ctx);
  signals.Release();
  watcher.join();
  stop_run();
  backend->Shutdown();
  if (stopped && result) return base::Error::New("收到停止信号，备份已中止");
  return result;
}

base::Error runService(const Args& args) {
  if (auto dir = platform::ExecutableDir(); dir) {
    // Best effort: without it relative paths stay the starting directory's.
    (void)platform::SetWorkingDir(*dir);
  }
  // After the change of directory: relative paths are the executable directory's.
  const std::string path = resolveConfigPath(args);
  if (auto err = CheckStartedByServiceManager(); err) return err;
  service::Service svc(kServiceName, [path](const base::Context& ctx) -> base::Error {
    auto made = app::New(path);
    if (!made) return made.error();
    return (*made)->RunContext(ctx);
  });
  return service::RunService(kServiceName, svc);
}

int Main(const Args& args, std::ostream& out, std::ostream& err) {
  const std::string path = resolveConfigPath(args);
  const std::string mode = commandArg(args).value_or("");

  // One failure line on standard error and exit code 1.
  auto fail = [&err](const char* what, const base::Error& cause) {
    err << what << cause.message() << "\n";
    return 1;
  };

  if (mode == "-h" || mode == "--help") {
    printHelp(out);
    return 0;
  }
  if (mode == "-v" || mode == "--version") {
    out << "Brennix v" << base::kProgramVersion << "\n";
    return 0;
  }
  if (mode == "--status") {
    auto [word, status_err] = service::Status(kServiceName);
    if (status_err) return fail("查询服务状态失败: ", status_err);
    out << "Brennix 服务状态: " << word << "\n";
    return 0;
  }
  if (mode == "--install") {
    std::string exe = platform::ExecutablePath().value_or("");
    if (auto e = service::Install(kServiceName, kServiceDisplayName, kServiceDescription, exe); e) {
      return fail("安装服务失败: ", e);
    }
    out << "服务安装成功\n";
    return 0;
  }
  if (mode == "--uninstall") {
    if (auto e = service::Remove(kServiceName); e) return fail("卸载服务失败: ", e);
    out << "服务卸载成功\n";
    return 0;
  }
  if (mode == "--service") {
    if (auto e = runService(args); e) return fail("服务运行失败: ", e);
    return 0;
  }
  if (mode == "--backup-now") {
    if (auto e = runBackupNow(path, &err); e) return fail("手动备份失败: ", e);
    out << "手动备份已完成\n";
    return 0;
  }
  if (mode == "--diagnose") {
    if (auto e = printDiagnostics(out, path, service::Status); e) return fail("诊断失败: ", e);
    return 0;
  }
  // No mode, or one this table does not know: the desktop application. A build without the
  // desktop window shows what the command line offers instead.
#ifdef BRENNIX_DESKTOP_WINDOW
  return desktop::RunDesktop(args);
#else
  printHelp(out);
#endif
  return 0;
}

}  // namespace brennix::cli
