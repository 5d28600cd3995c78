// The command line: the process arguments pick one short task (help, version, service install,
// removal and status, one manual backup, a diagnostics report), the service mode, or the desktop
// application. Tasks write to standard output on success and one line to standard error on
// failure, with exit code 1.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace brennix::cli {

// Service identity of the command-line modes.
inline constexpr const char* kServiceName = "Brennix";
inline constexpr const char* kServiceDisplayName = "Brennix 数据库备份防护工具";
inline constexpr const char* kServiceDescription = "SQL Server 与文件目录的定时备份与防护工具";

// Arguments as the process got them, the program name first.
using Args = std::vector<std::string>;

// A service's state word, or the error of the query.
using StatusFunc = std::function<std::pair<std::string, base::Error>(const std::string& name)>;

// The mode argument: the first argument after the program name that is neither "--config", nor
// the argument right after a "--config", nor one beginning with "--config="; none when there is
// no such argument.
std::optional<std::string> commandArg(const Args& args);

// The configuration path: the first "--config <path>" or "--config=<path>" (which may be empty),
// whichever comes first; "./config.yaml" without either. A "--config" at the end is passed over.
std::string resolveConfigPath(const Args& args);

// The usage text.
void printHelp(std::ostream& out);

// The diagnostics report on the configuration at path (created with defaults when missing);
// status, when set, queries the service. Fails only when the configuration cannot be loaded, and
// then writes nothing.
[[nodiscard]] base::Error printDiagnostics(std::ostream& out, const std::string& path,
                                           const StatusFunc& status);

// The failure of a manual backup when the configuration gives no source to run.
inline constexpr const char* kNoSourcesText = "没有可备份的数据源，请先在配置中添加备份源";

// One synchronous forced full backup of every configured source; the backend is shut down before
// this returns, whatever the result. No source is a failure (kNoSourcesText). A configuration
// that construction had to move aside is told on notices, when given, with the moved file's name.
[[nodiscard]] base::Error runBackupNow(const std::string& path, std::ostream* notices = nullptr);

// The service mode: runs the backend under the service manager until it stops the service. Fails
// at once when the process was not started by the service manager.
[[nodiscard]] base::Error runService(const Args& args);

// The whole command line: dispatches on the mode argument and gives the process exit code.
int Main(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace brennix::cli
