// Settings of the machine that protect and start the program: the access rules of the
// configuration file and the data directory, the system service registered the way the desktop
// window does it, and start at logon. On Windows these run the system's tools (whoami, icacls,
// sc, reg; their command lines are in internal/platform/wintools.h); on Linux the platform layer
// does the same with file modes, a systemd unit and an XDG autostart entry.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::selfprotect {

inline constexpr std::string_view kServiceDescription = "数据备份防护工具 - 自动备份与安全监控服务";

// Narrows the access rules of a file (owner only) or a directory (others may read and enter). A
// path that does not exist is left alone and is no error.
[[nodiscard]] base::Error ProtectPath(const std::string& path);

// The current account as icacls names it: "*" + the SID that whoami reports, else the plain
// USERNAME, else "无法获取当前用户 SID 或用户名".
base::Result<std::string> currentUserICACLSSid();

// A tool's output as text: decoded from GBK unless it is UTF-8 already, trimmed.
std::string decodeWindowsCommandOutput(std::string_view bytes);

// Registers the service, starting automatically at boot but not started now; fails with
// "创建服务失败: ..." when it exists already.
[[nodiscard]] base::Error InstallService(const std::string& exePath, const std::string& serviceName,
                                         const std::string& displayName);
// Stops the service, waits 2 seconds and removes it.
[[nodiscard]] base::Error UninstallService(const std::string& serviceName);
bool IsServiceInstalled(const std::string& serviceName);
bool IsServiceRunning(const std::string& serviceName);

// Starts the desktop application hidden ("--silent") at the user's logon.
[[nodiscard]] base::Error EnableAutoStart(const std::string& exePath, const std::string& name);
// Never fails; a missing entry is fine.
[[nodiscard]] base::Error DisableAutoStart(const std::string& name);
bool IsAutoStartEnabled(const std::string& name);

}  // namespace brennix::selfprotect
