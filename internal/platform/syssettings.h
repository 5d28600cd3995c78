// The machine settings the program changes. On Windows they are changed by the system's own tools
// (`whoami`, `icacls`, `sc`, `reg`, their command lines in wintools.h), run through RunSystemTool
// as hidden children. On Linux the same settings, the Linux way: access rules of the configuration
// file and the data directory (POSIX modes), start at logon (an XDG autostart entry), the system
// service (a systemd unit) and the program's system group, which lets the service (root) and the
// desktop user share the machine key and the configuration directory.
//
// Where units and autostart entries go, how the tools (`sc`, `reg`, `systemctl`, `groupadd`, ...)
// and ownership changes run, and how the program waits, are seams (SetSystemSeams): tests point
// them at temporary folders and recorders, and nothing in a test touches the machine's settings.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace brennix::platform {

// The program's system group: the service, the machine key and the configuration directory
// belong to it, and a desktop user who is a member can read the key.
inline constexpr std::string_view kProgramGroup = "brennix";

using ToolRunner = std::function<ProcessResult(const base::Context&, const Command&)>;

struct SystemSeams {
  // Linux: folder of the unit files; empty: "/etc/systemd/system".
  std::string unit_dir;
  // Linux: folder of the autostart entries; empty: $XDG_CONFIG_HOME/autostart, else
  // $HOME/.config/autostart.
  std::string autostart_dir;
  // Runs the system tools; null: RunProcess (hidden on Windows).
  ToolRunner run;
  // Linux: gives path to the group; null: chown to the group (the owner stays).
  std::function<base::Error(const std::string& path, const std::string& group)> chgrp;
  // The pause between stopping and removing a service; null: sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs a system tool through the runner seam.
ProcessResult RunSystemTool(const Command& cmd);

// Waits through the sleep seam (the pause between stopping and removing a service).
void SystemSleep(std::chrono::milliseconds d);

// Replaces the seams for this process ({} restores the real ones). Not safe against concurrent
// users of the operations below: tests set them up first.
void SetSystemSeams(SystemSeams seams);

#if !defined(_WIN32)

// ---- access rules ----

// A file gets 0600 (owner only: it may hold every secret of the configuration); a directory gets
// 0755 (everyone may list and enter it); a set-group-id directory (given to the program's group
// by the installation) keeps that bit and the group's write bit.
base::Error RestrictAccess(const std::string& path, bool directory);

// ---- start at logon ----

// The autostart entry's file: the autostart folder + "/" + name + ".desktop".
base::Result<std::string> AutoStartEntryPath(std::string_view name);
// The entry's text; its Exec line runs "<exe>" --silent, the path quoted and escaped.
std::string AutoStartEntryText(std::string_view name, std::string_view exe);
// Writes the entry atomically (0644), creating the folder; writing it again replaces it.
base::Error WriteAutoStartEntry(std::string_view name, std::string_view exe);
// Removes the entry; a missing one is success.
base::Error RemoveAutoStartEntry(std::string_view name);
bool AutoStartEntryExists(std::string_view name);

// ---- the system service ----

struct ServiceUnit {
  std::string name;          // the unit is name + ".service"
  std::string exe;           // started as "<exe>" --service, in the executable's directory
  std::string display_name;  // with description, the unit's Description
  std::string description;
  // Seconds before a restart after a failure (Restart=on-failure); 0 keeps systemd's default.
  int restart_sec = 0;
};

// "[Unit]" with Description, "[Service]" with ExecStart, WorkingDirectory, Restart=on-failure
// (and RestartSec), "[Install]" WantedBy=multi-user.target. Fails for a path systemd cannot take
// (a line break in it).
base::Result<std::string> ServiceUnitText(const ServiceUnit& unit);
// The unit file's path: the unit folder + "/" + name + ".service". Fails for a name that is not
// made of letters, digits, "-", "_" and "." only (nothing that could leave the folder or address
// another unit); so do the other operations that take a name.
base::Result<std::string> ServiceUnitPath(std::string_view name);
bool ServiceUnitExists(std::string_view name);

// A failed systemctl or groupadd call: the tool's error (its exit status) and its decoded output.
struct ToolFailure {
  base::Error err;
  std::string output;
};

// Writes the unit (0644), reloads systemd and enables the unit; nothing is started. A tool that
// fails is returned with its output.
base::Error RegisterService(const ServiceUnit& unit, ToolFailure* failure = nullptr);
// systemctl start <name>.service
base::Error StartService(std::string_view name, ToolFailure* failure = nullptr);
// Stops the service (result ignored), waits 2 seconds, disables it (result ignored), removes the
// unit file and reloads systemd (result ignored). Fails when the unit file cannot be removed
// (a missing unit included).
base::Error UnregisterService(std::string_view name);

// What `systemctl show -p LoadState -p ActiveState` tells of a unit.
struct ServiceState {
  std::string load_state;    // "loaded", "not-found", "masked", ...
  std::string active_state;  // "active", "inactive", "failed", "activating", ...
};
ServiceState ParseSystemctlShow(std::string_view output);
// systemctl show -p LoadState -p ActiveState <name>.service
Command SystemctlShowCommand(std::string_view name);
base::Result<ServiceState> QueryService(std::string_view name);
// "not_installed" (not-found), "running" (active), "stopped" (inactive, failed), "other" for the
// states in between, "unknown" when nothing was told.
std::string ServiceStateWord(const ServiceState& state);

// ---- the program's group ----

// Creates the program's system group when missing (`groupadd --system`), then gives each path to
// it: the machine key (which stays 0640) and the configuration directory (0755 with group write
// and set-group-id, so files made in it belong to the group too).
base::Error ShareWithProgramGroup(const std::vector<std::string>& paths);
// How a user joins the group, for the installer to print.
std::string ProgramGroupHint();

#endif  // !_WIN32

}  // namespace brennix::platform
