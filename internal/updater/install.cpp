// Putting a verified release into effect: an installer package is staged, checked again and
// started elevated; any other release file replaces the running executable, which is kept as
// ".bak" and restored on every failure.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/updater/updater.h"
#include "pkg/hash/hash.h"

namespace brennix::updater {

namespace {

using base::Fail;

constexpr char kStagedDirName[] = "brennix_update_staged";
constexpr char kStagedCheckFailed[] = "暂存更新包校验失败，已拒绝执行";
constexpr char kBadDigest[] = "拒绝安装：校验值格式无效";

std::string LastElement(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The text from the last dot of the last path element, empty without one.
std::string Extension(const std::string& path) {
  std::string name = LastElement(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// A copy of src in dir under a fresh owner-only name, flushed to the disk; it is removed again
// when it is dropped before Release.
Result<platform::TempFile> CopyBeside(platform::File& src, const std::string& dir,
                                      std::string_view prefix, std::string_view suffix) {
  auto copy = platform::CreateTempFile(dir, prefix, suffix, 0600);
  if (!copy) return Fail(copy.error());
  if (auto copied = base::Copy(copy->file(), src); copied.err) {
    return Fail(base::Wrap("复制更新包失败", copied.err));
  }
  if (Error err = copy->Sync()) return Fail(err);
  return copy;
}

// The service's own stop limit and some room to end its process; the manager's start limit.
constexpr std::chrono::milliseconds kServiceStopLimit =
    std::chrono::duration_cast<std::chrono::milliseconds>(service::Service::kStopTimeout) +
    std::chrono::seconds(15);
constexpr std::chrono::milliseconds kServiceStartLimit = std::chrono::seconds(30);

// "<exe>.bak." and digits: a backup that a process still ran from when an update came.
bool IsBackupSetAside(const std::string& name, const std::string& exe_name) {
  const std::string prefix = exe_name + ".bak.";
  if (!base::HasPrefix(name, prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the backups set aside by earlier updates; one still in use stays for the next time.
void RemoveBackupsSetAside(const std::string& exe) {
  const std::string dir = platform::DirOf(exe);
  auto names = platform::ReadDirNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (IsBackupSetAside(name, platform::BaseOf(exe))) {
      (void)platform::Remove(platform::JoinPath(dir, name));
    }
  }
}

// Makes room for the new backup. Windows refuses to delete a file that a running process was
// started from (the old service, or an old program still ending), but lets it be renamed: such
// a backup is moved aside under a unique name, and a later update removes it.
Error ClearBackup(const std::string& backup) {
  Error err = platform::Remove(backup);
  if (!err || base::Is(err, base::ErrNotExist)) return Error();
  const auto stamp = std::chrono::system_clock::now().time_since_epoch();
  const std::string aside = fmt::format(
      "{}.{}", backup, std::chrono::duration_cast<std::chrono::nanoseconds>(stamp).count());
  if (platform::Rename(backup, aside)) return err;
  return Error();
}

}  // namespace

bool isInstallerPackage(const std::string& path) {
  std::string name = base::ToLower(LastElement(path));
  return base::Contains(name, "setup") || base::Contains(name, "install");
}

std::vector<std::string> hardenStagedDirArgs(const std::string& folder, const std::string& sid) {
  return {folder,
          "/inheritance:r",
          "/grant:r",
          "*" + sid + ":(OI)(CI)(F)",
          "*S-1-5-18:(OI)(CI)(F)",
          "*S-1-5-32-544:(OI)(CI)(F)"};
}

std::string formatSID(int revision, uint64_t authority, const std::vector<uint32_t>& subs) {
  std::string out = fmt::format("S-{}-", revision);
  out += authority >> 32 ? fmt::format("0x{:012X}", authority) : std::to_string(authority);
  for (uint32_t sub : subs) out += "-" + std::to_string(sub);
  return out;
}

Error hardenStagedDir(const std::string& folder) { return platform::MakeOwnerOnlyDir(folder); }

Error Updater::startInstaller(const std::string& path) const {
  if (options_.start_installer) return options_.start_installer(path);
  platform::Command cmd;
  cmd.program = path;
  cmd.dir = platform::DirOf(path);
  return platform::StartElevated(cmd);
}

Result<std::pair<std::string, bool>> Updater::stageVerifiedInstaller(
    const std::string& path, const std::string& expected) const {
  auto src = platform::File::Open(path);
  if (!src) return Fail(base::Wrap("打开更新包失败", src.error()));
  auto actual = hashReaderSHA256(*src);
  if (!actual) return Fail(base::Wrap("读取更新包失败", actual.error()));
  if (!base::EqualFold(*actual, expected)) {
    return Fail(
        fmt::format("更新包在安装前被修改，已拒绝执行（期望 {}，实际 {}）", expected, *actual));
  }
  if (Error err = src->Seek(0)) return Fail(base::Wrap("重置更新包读取位置失败", err));

  const std::string dir = platform::JoinPath(tempRoot(), kStagedDirName);
  if (Error err = platform::MkdirAll(dir, 0700)) return Fail(err);
  // A staging folder someone else controls could have its installer swapped after the check.
  if (Error err = hardenStagedDir(dir)) {
    logger::Warn("收紧更新包暂存目录权限失败: %v", err);
    return Fail(base::Wrap("收紧更新包暂存目录权限失败", err));
  }
  auto staged = CopyBeside(*src, dir, "brennix-update-", Extension(path));
  if (!staged) return Fail(staged.error());
  if (Error err = staged->Chmod(0700)) return Fail(err);  // the owner must be able to run it
  if (Error err = staged->Close()) return Fail(err);
  if (Error err = src->Close()) return Fail(err);

  if (options_.after_stage_copy) options_.after_stage_copy(staged->path());
  auto again = hash::FileSHA256(staged->path());
  if (!again || !base::EqualFold(*again, expected)) return Fail(kStagedCheckFailed);

  if (Error err = platform::Remove(path)) logger::Warn("删除原始更新包失败 %s: %v", path, err);
  staged->Release();
  return std::make_pair(staged->path(), true);
}

std::pair<std::string, Error> Updater::ApplyVerified(const std::string& path,
                                                     const std::string& expected_sha256) const {
  // Without a digest nothing proves that the file is still the one verified: refused.
  const std::string digest = base::ToLower(base::TrimSpace(expected_sha256));
  if (!isSHA256Hex(digest)) return {"", Error::New(kBadDigest)};
  if (!isInstallerPackage(path)) return replaceExecutable(path, digest);

  auto staged = stageVerifiedInstaller(path, digest);
  if (!staged) return {"", staged.error()};
  if (Error err = startInstaller(staged->first)) {
    (void)platform::Remove(staged->first);
    return {"", base::Wrap("start installer", err)};
  }
  return {"", Error()};
}

std::pair<std::string, Error> Updater::Apply(const std::string& path) const {
  if (isInstallerPackage(path)) {
    return {"", base::Wrap("start installer", startInstaller(path))};
  }
  return replaceExecutable(path, "");
}

ServiceControl Updater::serviceControl() const {
  ServiceControl control = options_.service;
  const std::string name = options_.service_name;
  if (!control.query) {
    control.query = [name](const std::string& exe) { return service::Query(name, exe); };
  }
  if (!control.stop) control.stop = [name] { return service::Stop(name, kServiceStopLimit); };
  if (!control.start) control.start = [name] { return service::Start(name, kServiceStartLimit); };
  return control;
}

std::pair<std::string, Error> Updater::replaceExecutable(const std::string& path,
                                                         const std::string& expected) const {
  std::string exe = options_.executable_path;
  if (exe.empty()) {
    auto running = platform::ExecutablePath();
    if (!running) return {"", running.error()};
    exe = *running;
  }
  const std::string backup = exe + ".bak";

  // The new file is first copied next to the executable (one volume, so the moves below are
  // plain renames) and checked once more there, where only we can write to it.
  auto src = platform::File::Open(path);
  if (!src) return {"", base::Wrap("打开更新包失败", src.error())};
  auto copy = CopyBeside(*src, platform::DirOf(exe), "." + platform::BaseOf(exe) + ".update-", "");
  if (!copy) return {"", copy.error()};
  auto info = platform::Stat(exe);
  if (!info) return {"", info.error()};
  if (Error err = copy->Chmod(info->mode & 07777)) return {"", err};
  if (Error err = copy->Close()) return {"", err};
  if (!expected.empty()) {
    auto again = hash::FileSHA256(copy->path());
    if (!again || !base::EqualFold(*again, expected)) return {"", Error::New(kStagedCheckFailed)};
  }

  RemoveBackupsSetAside(exe);
  if (Error err = ClearBackup(backup)) return {"", base::Wrap("remove old backup exe", err)};

  // A service running from this file would go on running the old image (from the ".bak") until
  // the machine restarts: it is stopped now and started again on the new file.
  const ServiceControl svc = serviceControl();
  const std::string svc_name = options_.service_name;
  auto found = svc.query(exe);
  if (!found) return {"", base::Wrap("query service " + svc_name, found.error())};
  const bool restart_service = found->installed && found->runs_exe && found->running;
  if (restart_service && found->pid == platform::CurrentProcessId()) {
    // Only the desktop program installs updates; the service cannot wait for its own restart.
    return {"", Error::New("stop service " + svc_name + ": the update runs inside the service")};
  }
  if (restart_service) {
    if (Error err = svc.stop()) return {"", base::Wrap("stop service " + svc_name, err)};
  }

  // Undoes what was done when a step fails: the service off the new file, the old file back
  // under its name, the service on it again. Each undo that fails is told after the cause.
  bool moved = false;
  bool service_on_new = false;
  auto undo = [&](std::string_view step, const Error& cause) {
    std::string text = fmt::format("{}: {}", step, cause.message());
    if (service_on_new) {
      if (Error err = svc.stop()) text += "; stop service failed: " + err.message();
    }
    if (moved) {
      if (Error err = platform::Rename(backup, exe)) {
        text += "; restore backup failed: " + err.message();
      }
    }
    if (restart_service) {
      if (Error err = svc.start()) text += "; start service failed: " + err.message();
    }
    return base::WrapText(text, cause);
  };

  // The running program's file is renamed, never opened: Windows lets a running executable be
  // renamed but not written, and its contents need no flush.
  if (Error err = platform::Rename(exe, backup)) return {"", undo("backup current exe", err)};
  moved = true;
  if (Error err = platform::ReplaceFile(copy->path(), exe)) {
    return {backup, undo("replace exe", err)};
  }
  copy->Release();
  if (restart_service) {
    service_on_new = true;  // a start that timed out may still come up
    if (Error err = svc.start()) return {backup, undo("start service " + svc_name, err)};
  }

  std::vector<std::string> args;
  if (options_.restart_args) {
    args = *options_.restart_args;
  } else if (auto own = platform::ProcessArgs()) {
    args = std::move(*own);
  } else {
    return {backup, undo("restart", own.error())};
  }
  Error started;
  if (options_.start_process) {
    started = options_.start_process(exe, args);
  } else {
    platform::Command cmd;
    cmd.program = exe;
    cmd.args = args;
    cmd.env = {std::string(kRestartedByUpdateEnv) + "=1"};
    started = platform::StartProcess(cmd);
  }
  if (started) return {backup, undo("restart", started)};
  return {backup, Error()};
}

UpdateResult Updater::Run(const Context& ctx) const {
  UpdateResult result;
  result.OldVersion = currentVersion_;
  auto checked = Check(ctx);
  if (!checked) {
    result.SetError(base::Wrap("check update", checked.error()));
    return result;
  }
  if (!checked->second) return result;
  const ReleaseInfo& release = *checked->first;
  result.CopyRelease(release);

  auto downloaded = Download(ctx, release);
  if (!downloaded) {
    result.SetError(base::Wrap("download", downloaded.error()));
    return result;
  }
  auto [backup, err] = ApplyVerified(*downloaded, release.SHA256);
  // The download's private folder has served its purpose either way.
  (void)platform::Remove(*downloaded);
  (void)platform::Remove(platform::DirOf(*downloaded));
  result.BackupPath = backup;
  if (err) {
    result.RollbackHint = kRollbackHint;
    result.SetError(base::Wrap("apply", err));
  } else {
    result.Updated = true;
  }
  return result;
}

}  // namespace brennix::updater
