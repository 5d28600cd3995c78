/*
 * Arranges how the program starts and who may touch its files: a desktop entry for start at logon,
 * a systemd unit for the service, and file modes and a shared group for its data. The entry and
 * unit functions build a path from a checked name, build the text with quoting for that file
 * format, and write it atomically. Service changes then go through systemctl, run by
 * RunSystemTool, and a failing tool's output can be handed back in a ToolFailure.
 * CurrentSystemSeams can redirect the two folders and the group change. Registering enables a
 * service but does not start it; StartService is a separate step.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/strings.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/gbk.h"
#include "internal/platform/host.h"
#include "internal/platform/layer_private.h"
#include "internal/platform/syssettings.h"

namespace brennix::platform {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";

using layer::CurrentSystemSeams;

// systemctl explains its failures on standard error, so both streams are collected for ToolError
// to pass on. SystemctlShowCommand turns this off again because its output is parsed.
Command Systemctl(std::vector<std::string> args) {
  Command cmd;
  cmd.program = "systemctl";
  cmd.args = std::move(args);
  cmd.combine_output = true;
  return cmd;
}

// A unit or entry name that stays one plain file name in its folder.
Error CheckName(std::string_view name) {
  // These three would pass or skip the character loop below, yet none names a file of its own in
  // the folder.
  if (name.empty() || name == "." || name == "..") return Error::New("invalid name \"\"");
  for (char c : name) {
    // Only ASCII letters, digits, '-', '_' and '.' pass, so "a/b" fails at the slash and a name
    // cannot lead out of the folder. Blanks, line breaks and bytes above 127 fail too, which lets
    // the callers put the name unquoted into file texts and unit names.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return Error::New("invalid name \"" + std::string(name) + "\"");
  }
  return Error();
}

// Looks in order at the seam, an absolute $XDG_CONFIG_HOME and the home directory. With
// XDG_CONFIG_HOME=/cfg the result is /cfg/autostart; with "cfg" or nothing set it is
// .config/autostart under the home directory. It fails only when the home directory is needed and
// cannot be found.
Result<std::string> AutoStartDir() {
  auto seams = CurrentSystemSeams();
  if (!seams.autostart_dir.empty()) return seams.autostart_dir;
  // The XDG rule: a relative $XDG_CONFIG_HOME is invalid and ignored.
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return JoinPath(xdg, "autostart");
  auto home = UserHomeDir();
  if (!home) return base::Fail(home.error());
  return JoinPath(JoinPath(*home, ".config"), "autostart");
}

std::string UnitDir() {
  auto seams = CurrentSystemSeams();
  return seams.unit_dir.empty() ? std::string(kDefaultUnitDir) : seams.unit_dir;
}

// Inside double quotes of a desktop entry's Exec key: the quoting rules of the Exec key, then the
// escapes of a string value, and "%" doubled (field codes).
std::string DesktopExecQuote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // Two layers of unescaping are undone by the reader, so one '$' needs two backslashes before
    // it: a$b is written a\\$b, the string value turns that into a\$b, and the Exec quoting turns
    // that into a$b.
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      // A literal backslash doubles once for each layer, which makes four.
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One argument of a unit's command line: C-style escapes inside double quotes, "%" (specifiers)
// and "$" (variables) doubled.
std::string UnitQuote(std::string_view arg) {
  // The path /opt/a$b 50% becomes "/opt/a$$b 50%%". The quotes keep the blank inside one argument.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '$') {
      out += c;
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Both formats hold one setting per line, so a line break inside a value would end it early and
// turn the rest into a setting of its own.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Returns the tool's error unchanged and, when the caller passed a failure, also stores its
// decoded and trimmed output there. A null failure just drops the output.
Error ToolError(const ProcessResult& r, ToolFailure* failure) {
  if (failure != nullptr) {
    failure->err = r.err;
    failure->output = std::string(base::TrimSpace(DecodeToolOutput(r.output)));
  }
  return r.err;
}

Error Chgrp(const std::string& path, const std::string& group) {
  auto seams = CurrentSystemSeams();
  if (seams.chgrp) return seams.chgrp(path, group);
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  // getgrnam_r returns 0 with a null result for an unknown group, so the two failures are told
  // apart below. The strings of gr live in buf, but only the numeric id is used.
  int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0) return base::SysError("getgrnam " + group, rc);
  if (found == nullptr) return Error::New("group " + group + " not found");
  // An owner of -1 leaves the owner as it is; only the group changes.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gr.gr_gid) != 0) {
    return base::SysError("chown " + path, errno);
  }
  return Error();
}

}  // namespace

// Files become 0600, readable by their owner alone; directories become 0755. A directory that
// ShareWithProgramGroup set to 02775 stays 02775, while a plain 0775 one becomes 0755.
Error RestrictAccess(const std::string& path, bool directory) {
  FileMode mode = 0600;
  if (directory) {
    auto info = Stat(path);
    if (!info) return info.error();
    // chmod replaces the whole mode, so without carrying the set-group-id bit over, new files
    // would stop inheriting the directory's group. Group write is kept only if it was there
    // already.
    mode = 0755;
    // A set-group-id directory was given to the program's group by the installation.
    if (info->mode & S_ISGID) mode |= S_ISGID | (info->mode & S_IWGRP);
  }
  if (::chmod(path.c_str(), mode) != 0) return base::SysError("chmod " + path, errno);
  return Error();
}

// ---- start at logon ----

Result<std::string> AutoStartEntryPath(std::string_view name) {
  if (auto err = CheckName(name); err) return base::Fail(err);
  auto dir = AutoStartDir();
  if (!dir) return base::Fail(dir.error());
  return JoinPath(*dir, std::string(name) + ".desktop");
}

// The name goes in as it is, so it must have passed CheckName; WriteAutoStartEntry gets that from
// AutoStartEntryPath before it calls this.
std::string AutoStartEntryText(std::string_view name, std::string_view exe) {
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + std::string(name) + "\n";
  out += "Exec=" + DesktopExecQuote(exe) + " --silent\n";
  out += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

Error WriteAutoStartEntry(std::string_view name, std::string_view exe) {
  if (HasLineBreak(exe)) return Error::New("executable path holds a line break");
  auto path = AutoStartEntryPath(name);
  if (!path) return path.error();
  if (auto err = MkdirAll(DirOf(*path), 0755); err) return err;
  return WriteFileAtomic(*path, AutoStartEntryText(name, exe), 0644);
}

// An entry that is already gone counts as removed, so this can be called repeatedly.
Error RemoveAutoStartEntry(std::string_view name) {
  auto path = AutoStartEntryPath(name);
  if (!path) return path.error();
  Error err = Remove(*path);
  if (base::Is(err, base::ErrNotExist)) return Error();
  return err;
}

// An invalid name or an unknown home directory also reads as "no entry".
bool AutoStartEntryExists(std::string_view name) {
  auto path = AutoStartEntryPath(name);
  return path && FileExists(*path);
}

// ---- the system service ----

Result<std::string> ServiceUnitText(const ServiceUnit& unit) {
  if (HasLineBreak(unit.exe) || HasLineBreak(unit.display_name) || HasLineBreak(unit.description)) {
    return base::Fail("service settings hold a line break");
  }
  // The service runs in the folder of its executable. This value is written without quotes, so it
  // needs just the "%" doubling and not UnitQuote.
  std::string dir = DirOf(unit.exe);
  std::string escaped_dir;
  for (char c : dir) {
    escaped_dir += c;
    if (c == '%') escaped_dir += '%';
  }
  std::string describe = unit.display_name + " - " + unit.description;
  std::string escaped_describe;
  for (char c : describe) {
    escaped_describe += c;
    if (c == '%') escaped_describe += '%';
  }
  std::string out = "[Unit]\nDescription=" + escaped_describe + "\n";
  out += "After=network-online.target\nWants=network-online.target\n\n";
  out += "[Service]\nType=simple\n";
  out += "ExecStart=" + UnitQuote(unit.exe) + " --service\n";
  out += "WorkingDirectory=" + escaped_dir + "\n";
  out += "Restart=on-failure\n";
  // Zero or a negative value leaves the line out, and systemd's own default delay applies.
  if (unit.restart_sec > 0) out += "RestartSec=" + std::to_string(unit.restart_sec) + "\n";
  out += "\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

Result<std::string> ServiceUnitPath(std::string_view name) {
  if (auto err = CheckName(name); err) return base::Fail(err);
  return JoinPath(UnitDir(), std::string(name) + ".service");
}

bool ServiceUnitExists(std::string_view name) {
  auto path = ServiceUnitPath(name);
  return path && FileExists(*path);
}

// Everything is checked before anything is written. The reload must follow the write, so that
// systemd knows the unit before it is enabled. A failed tool leaves the unit file in place, and
// failure is filled in for tool errors only, not for a bad name or a failed write.
Error RegisterService(const ServiceUnit& unit, ToolFailure* failure) {
  auto path = ServiceUnitPath(unit.name);
  if (!path) return path.error();
  auto text = ServiceUnitText(unit);
  if (!text) return text.error();
  if (auto err = MkdirAll(DirOf(*path), 0755); err) return err;
  if (auto err = WriteFileAtomic(*path, *text, 0644); err) return err;
  auto reload = RunSystemTool(Systemctl({"daemon-reload"}));
  if (reload.err) return ToolError(reload, failure);
  auto enabled = RunSystemTool(Systemctl({"enable", unit.name + ".service"}));
  if (enabled.err) return ToolError(enabled, failure);
  return Error();
}

Error StartService(std::string_view name, ToolFailure* failure) {
  if (auto err = CheckName(name); err) return err;
  auto started = RunSystemTool(Systemctl({"start", std::string(name) + ".service"}));
  if (started.err) return ToolError(started, failure);
  return Error();
}

// Stop and disable run while the unit file still exists, and their outcome is ignored so that a
// service already stopped or disabled can still be removed. Unlike RemoveAutoStartEntry, a missing
// file is returned as an error, and the last reload is then skipped.
Error UnregisterService(std::string_view name) {
  auto path = ServiceUnitPath(name);
  if (!path) return path.error();
  const std::string unit = std::string(name) + ".service";
  (void)RunSystemTool(Systemctl({"stop", unit}));
  SystemSleep(std::chrono::seconds(2));
  (void)RunSystemTool(Systemctl({"disable", unit}));
  if (auto err = Remove(*path); err) return err;
  (void)RunSystemTool(Systemctl({"daemon-reload"}));
  return Error();
}

// Reads lines such as "LoadState=loaded", split at the first '='. Lines without one and other keys
// are skipped, and a state that does not appear stays empty.
ServiceState ParseSystemctlShow(std::string_view output) {
  ServiceState state;
  for (const auto& raw : base::Split(std::string(output), "\n")) {
    const std::string line = base::TrimSpace(raw);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") state.load_state = value;
    if (key == "ActiveState") state.active_state = value;
  }
  return state;
}

Command SystemctlShowCommand(std::string_view name) {
  Command cmd =
      Systemctl({"show", "-p", "LoadState", "-p", "ActiveState", std::string(name) + ".service"});
  // Warnings on standard error must not mix with the key=value lines.
  cmd.combine_output = false;
  return cmd;
}

// systemctl show also succeeds for a unit that does not exist, so a missing service arrives as the
// load state "not-found" and not as an error here.
Result<ServiceState> QueryService(std::string_view name) {
  if (auto err = CheckName(name); err) return base::Fail(err);
  auto r = RunSystemTool(SystemctlShowCommand(name));
  if (r.err) {
    return base::Fail(base::WrapText(
        r.err.message() + ", output: " + std::string(base::TrimSpace(DecodeToolOutput(r.output))),
        r.err));
  }
  return ParseSystemctlShow(r.output);
}

std::string ServiceStateWord(const ServiceState& state) {
  if (state.load_state.empty() && state.active_state.empty()) return "unknown";
  // Must come before the active state: systemd reports a missing unit as "inactive" too, which
  // would read as "stopped".
  if (state.load_state == "not-found") return "not_installed";
  if (state.active_state == "active") return "running";
  if (state.active_state == "inactive" || state.active_state == "failed") return "stopped";
  // Covers states in between, such as "activating".
  return "other";
}

// ---- the program's group ----

Error ShareWithProgramGroup(const std::vector<std::string>& paths) {
  Command add;
  add.program = "groupadd";
  add.args = {"--system", std::string(kProgramGroup)};
  add.combine_output = true;
  auto r = RunSystemTool(add);
  // groupadd's exit status 9: the group exists already.
  const auto* exit = base::As<ExitError>(r.err);
  // A tool that could not be started has no ExitError, and one ended by a signal has code -1, so
  // both are errors here.
  if (r.err && !(exit != nullptr && exit->code() == 9)) {
    return base::WrapText("groupadd: " + r.err.message() + ", output: " +
                              std::string(base::TrimSpace(DecodeToolOutput(r.output))),
                          r.err);
  }
  // Stops at the first path that fails; the paths before it keep their new group.
  for (const auto& path : paths) {
    auto info = Stat(path);
    if (!info) return info.error();
    if (auto err = Chgrp(path, std::string(kProgramGroup)); err) return err;
    if (info->IsDir()) {
      // Set-group-id makes new files inherit the group, and group write lets its members create
      // them. RestrictAccess later recognises the directory by this bit. Plain files keep their
      // mode.
      if (::chmod(path.c_str(), 02775) != 0) return base::SysError("chmod " + path, errno);
    }
  }
  return Error();
}

std::string ProgramGroupHint() {
  // The -a matters: without it usermod would drop the user's other supplementary groups. The part
  // in angle brackets is for the reader to replace with a user name.
  return "sudo usermod -aG " + std::string(kProgramGroup) + " <用户名>";
}

}  // namespace brennix::platform
