// Command lines of the Windows tools that change the machine's settings (`whoami`, `icacls`,
// `sc`, `reg`) and the parsers of their outputs: pure functions, so that each argument list and
// each parse is tested here exactly as the tools see and print them. The Linux layer performs the
// same operations its own way (syssettings.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/process.h"

namespace brennix::platform {

// The current user's start-at-logon key.
inline constexpr std::string_view kRunKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Well-known security identifiers, as icacls takes them (with a leading "*").
inline constexpr std::string_view kSidLocalSystem = "*S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "*S-1-5-32-544";
inline constexpr std::string_view kSidUsers = "*S-1-5-32-545";

// Recovery of the service registered through `sc`: reset after a day, restart after 5, 10 and
// 30 seconds.
inline constexpr std::string_view kServiceFailureReset = "86400";
inline constexpr std::string_view kServiceFailureActions =
    "restart/5000/restart/10000/restart/30000";

// whoami /user /fo csv /nh
Command WhoamiUserCommand();
// "*" + the SID of whoami's first CSV record (second field, trimmed); none when it is missing or
// empty.
std::optional<std::string> ParseWhoamiUserSid(std::string_view output);

// icacls <path> /inheritance:r and four /grant:r rules: the account, local system and the
// administrators with full control; on a directory the users read and execute, inherited by files
// and folders ("(OI)(CI)"). A file grants nothing to the users: it holds every secret of the
// configuration.
Command IcaclsProtectCommand(const std::string& path, const std::string& account, bool directory);

// "\"<exe>\" --service" and "\"<exe>\" --silent": the path always quoted.
std::string ServiceCommandLine(std::string_view exe);
std::string AutoStartCommandLine(std::string_view exe);

// sc create <name> binPath= "\"<exe>\" --service" start= auto DisplayName= <display>
Command ScCreateCommand(const std::string& name, const std::string& exe,
                        const std::string& display_name);
// sc description <name> <description>
Command ScDescriptionCommand(const std::string& name, const std::string& description);
// sc failure <name> reset= 86400 actions= restart/5000/restart/10000/restart/30000
Command ScFailureCommand(const std::string& name);
Command ScStopCommand(const std::string& name);
Command ScDeleteCommand(const std::string& name);
Command ScQueryCommand(const std::string& name);
// True when sc query's output shows the service running.
bool ScQueryShowsRunning(std::string_view output);

// reg add <Run key> /v <name> /t REG_SZ /d "\"<exe>\" --silent" /f
Command RegAddRunCommand(const std::string& name, const std::string& exe);
// reg delete <Run key> /v <name> /f
Command RegDeleteRunCommand(const std::string& name);
// reg query <Run key> /v <name>
Command RegQueryRunCommand(const std::string& name);

}  // namespace brennix::platform
