/*
 * Turns each request into calls of the platform layer and words the outcome: on Windows by running
 * system tools, elsewhere through file modes, a systemd unit and an autostart entry. Changes that
 * can fail give an empty Error on success and log a line only after they went through; the queries
 * give a plain bool and read a failed question as no. Nothing is cached, so each call asks the
 * system again. On Windows the account lookup feeds the access rules, and tool output is decoded
 * before it enters an error text.
 */
#include "internal/selfprotect/system.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/gbk.h"
#include "internal/platform/host.h"
#include "internal/platform/syssettings.h"
#include "internal/platform/wintools.h"

namespace brennix::selfprotect {
namespace {

using base::Error;

// "<what>: <error>, output: <tool output>", the cause kept.
Error ToolFailed(std::string_view what, const Error& err, std::string_view output) {
  // The text already holds err's message, so it is passed whole and err is attached as the cause.
  // Empty output still leaves the closing ", output: " in place.
  return base::WrapText(
      std::string(what) + ": " + err.message() + ", output: " + std::string(output), err);
}

}  // namespace

std::string decodeWindowsCommandOutput(std::string_view bytes) {
  // Decoding comes first; the trim then drops the line ends a tool prints last, while line breaks
  // inside the text stay.
  return base::TrimSpace(platform::DecodeToolOutput(bytes));
}

base::Result<std::string> currentUserICACLSSid() {
  auto r = platform::RunSystemTool(platform::WhoamiUserCommand());
  if (!r.err) {
    // A whoami that succeeds without a readable SID falls through to USERNAME, just like one that
    // failed.
    if (auto sid = platform::ParseWhoamiUserSid(r.output)) return *sid;
  }
  std::string user = platform::Getenv("USERNAME");
  if (!user.empty()) return user;
  return base::Fail("无法获取当前用户 SID 或用户名");
}

#if defined(_WIN32)

// The Windows route: each operation runs the tools of wintools.h as hidden children and words its
// failure with the tool's error and its output decoded from GBK.

Error ProtectPath(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return Error();
  auto account = currentUserICACLSSid();
  // The icacls command drops inherited entries, so the account must be among the explicit grants
  // to keep its access. Without an account the rules are therefore left untouched.
  if (!account) return account.error();
  auto r = platform::RunSystemTool(platform::IcaclsProtectCommand(path, *account, info->IsDir()));
  if (r.err) return ToolFailed("icacls 执行失败", r.err, decodeWindowsCommandOutput(r.output));
  logger::Info("[PROTECT] 已设置 NTFS 保护: %s", path);
  return Error();
}

Error InstallService(const std::string& exePath, const std::string& serviceName,
                     const std::string& displayName) {
  auto created =
      platform::RunSystemTool(platform::ScCreateCommand(serviceName, exePath, displayName));
  if (created.err) {
    return ToolFailed("创建服务失败", created.err, decodeWindowsCommandOutput(created.output));
  }
  // The description and the recovery settings are extras: a failure leaves a working service.
  (void)platform::RunSystemTool(
      platform::ScDescriptionCommand(serviceName, std::string(kServiceDescription)));
  (void)platform::RunSystemTool(platform::ScFailureCommand(serviceName));
  logger::Info("[PROTECT] 服务已注册: %s", serviceName);
  return Error();
}

Error UninstallService(const std::string& serviceName) {
  (void)platform::RunSystemTool(platform::ScStopCommand(serviceName));
  // sc stop returns once the stop is requested, not when the service has ended, so the delete gets
  // a short delay. The stop's own result is dropped because a service that is already stopped
  // makes it fail.
  platform::SystemSleep(std::chrono::seconds(2));
  auto deleted = platform::RunSystemTool(platform::ScDeleteCommand(serviceName));
  if (deleted.err) {
    return ToolFailed("删除服务失败", deleted.err, decodeWindowsCommandOutput(deleted.output));
  }
  logger::Info("[PROTECT] 服务已卸载: %s", serviceName);
  return Error();
}

bool IsServiceInstalled(const std::string& serviceName) {
  // sc query exits with an error for an unknown name, for example 1060; other failures of the
  // query also count as not installed.
  return !platform::RunSystemTool(platform::ScQueryCommand(serviceName)).err;
}

bool IsServiceRunning(const std::string& serviceName) {
  auto r = platform::RunSystemTool(platform::ScQueryCommand(serviceName));
  // A stopped service answers the query without error too, so the state has to be read from the
  // output.
  return !r.err && platform::ScQueryShowsRunning(r.output);
}

Error EnableAutoStart(const std::string& exePath, const std::string& name) {
  auto r = platform::RunSystemTool(platform::RegAddRunCommand(name, exePath));
  if (r.err) return ToolFailed("设置开机自启失败", r.err, decodeWindowsCommandOutput(r.output));
  logger::Info("[PROTECT] 开机自启已启用: %s", name);
  return Error();
}

Error DisableAutoStart(const std::string& name) {
  (void)platform::RunSystemTool(platform::RegDeleteRunCommand(name));
  return Error();
}

bool IsAutoStartEnabled(const std::string& name) {
  return !platform::RunSystemTool(platform::RegQueryRunCommand(name)).err;
}

#else  // Linux: the platform layer's equivalents (file modes, a systemd unit, XDG autostart).

Error ProtectPath(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return Error();
  // The directory flag picks the mode: a file ends at 0600, a directory at 0755.
  if (auto err = platform::RestrictAccess(path, info->IsDir()); err) {
    return base::Wrap("设置访问权限失败", err);
  }
  logger::Info("[PROTECT] 已设置 NTFS 保护: %s", path);
  return Error();
}

Error InstallService(const std::string& exePath, const std::string& serviceName,
                     const std::string& displayName) {
  // Checked before anything is written, so a second registration leaves the existing unit as it
  // was and runs no systemctl.
  if (platform::ServiceUnitExists(serviceName)) {
    return ToolFailed("创建服务失败", Error::New("服务 " + serviceName + " 已存在"), "");
  }
  // The fields are positional. Display name and description end up joined in the unit's
  // Description line, and the 5 becomes RestartSec=5.
  platform::ServiceUnit unit{serviceName, exePath, displayName, std::string(kServiceDescription),
                             5};
  platform::ToolFailure failure;
  if (auto err = platform::RegisterService(unit, &failure); err) {
    return ToolFailed("创建服务失败", err, failure.output);
  }
  logger::Info("[PROTECT] 服务已注册: %s", serviceName);
  return Error();
}

Error UninstallService(const std::string& serviceName) {
  if (auto err = platform::UnregisterService(serviceName); err) {
    return ToolFailed("删除服务失败", err, "");
  }
  logger::Info("[PROTECT] 服务已卸载: %s", serviceName);
  return Error();
}

bool IsServiceInstalled(const std::string& serviceName) {
  auto state = platform::QueryService(serviceName);
  if (!state) return false;
  auto word = platform::ServiceStateWord(*state);
  // An unreadable state counts as not installed, so false alone does not prove that the unit is
  // absent.
  return word != "not_installed" && word != "unknown";
}

bool IsServiceRunning(const std::string& serviceName) {
  auto state = platform::QueryService(serviceName);
  return state && platform::ServiceStateWord(*state) == "running";
}

Error EnableAutoStart(const std::string& exePath, const std::string& name) {
  if (auto err = platform::WriteAutoStartEntry(name, exePath); err) {
    return ToolFailed("设置开机自启失败", err, "");
  }
  logger::Info("[PROTECT] 开机自启已启用: %s", name);
  return Error();
}

Error DisableAutoStart(const std::string& name) {
  (void)platform::RemoveAutoStartEntry(name);
  return Error();
}

bool IsAutoStartEnabled(const std::string& name) { return platform::AutoStartEntryExists(name); }

#endif

}  // namespace brennix::selfprotect
