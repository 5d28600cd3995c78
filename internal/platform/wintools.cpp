/*
 * Builds the argument lists for whoami, icacls, sc and reg as Command values and parses the output
 * of whoami and sc query; it starts no process itself. The builders pass through CombinedTool and
 * keep each path or name as its own argument, so spaces need no quoting there. ServiceCommandLine
 * and AutoStartCommandLine differ: they join program and switch into one string, which sc and reg
 * then receive as a single value. The result of ParseWhoamiUserSid already has the form
 * IcaclsProtectCommand accepts as its account.
 */
#include "internal/platform/wintools.h"

#include <vector>

#include "internal/base/strings.h"

namespace brennix::platform {
namespace {

// Turns on combine_output, so that a failing tool's text is kept whichever stream it was written
// to.
Command CombinedTool(std::string program, std::vector<std::string> args) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.combine_output = true;
  return cmd;
}

// The fields of the first CSV record; quoted fields may hold commas and doubled quotes.
std::vector<std::string> FirstCsvRecord(std::string_view text) {
  // One pass over the text, where quoted decides whether a comma or line break is data or a
  // separator. The record "corp\a,b","S-1" gives the two fields corp\a,b and S-1. A quote that is
  // never closed takes in the rest of the text.
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // The doubled quote must be tested before the closing one, or "a""b" would leave quoted mode
      // at its first inner quote; here it yields a"b.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is emptied before the next field
      // starts.
      field.clear();
    } else if (c == '\r' || c == '\n') {
      if (fields.empty() && field.empty()) continue;  // blank lines before the record
      break;
    } else {
      field += c;
    }
  }
  // No comma follows the last field, so it is added here. Empty text therefore gives one empty
  // field, not an empty list.
  fields.push_back(std::move(field));
  return fields;
}

}  // namespace

Command WhoamiUserCommand() {
  Command cmd = CombinedTool("whoami", {"/user", "/fo", "csv", "/nh"});
  cmd.combine_output = false;  // the SID is read from standard output alone
  return cmd;
}

std::optional<std::string> ParseWhoamiUserSid(std::string_view output) {
  auto fields = FirstCsvRecord(output);
  // Guards the access to fields[1]; empty output has one field and ends here.
  if (fields.size() < 2) return std::nullopt;
  std::string sid(base::TrimSpace(fields[1]));
  if (sid.empty()) return std::nullopt;
  // The star makes icacls read the text as a SID instead of looking it up as an account name.
  return "*" + sid;
}

Command IcaclsProtectCommand(const std::string& path, const std::string& account, bool directory) {
  if (directory) {
    // Removing inheritance drops the entries that came from the parent folder, so whoever needs
    // access must be granted it in the same command. The ":r" of each grant replaces that
    // account's earlier explicit permissions instead of adding to them.
    return CombinedTool("icacls", {path, "/inheritance:r", "/grant:r", account + ":(OI)(CI)(F)",
                                   "/grant:r", std::string(kSidLocalSystem) + ":(OI)(CI)(F)",
                                   "/grant:r", std::string(kSidAdministrators) + ":(OI)(CI)(F)",
                                   "/grant:r", std::string(kSidUsers) + ":(OI)(CI)(RX)"});
  }
  // The inheritance flags are left out because a file has no children to pass entries to.
  return CombinedTool("icacls", {path, "/inheritance:r", "/grant:r", account + ":(F)", "/grant:r",
                                 std::string(kSidLocalSystem) + ":(F)", "/grant:r",
                                 std::string(kSidAdministrators) + ":(F)"});
}

std::string ServiceCommandLine(std::string_view exe) {
  // Without the quotes, a path such as C:\Program Files\... could be split at its first space when
  // Windows starts the service.
  return "\"" + std::string(exe) + "\" --service";
}

std::string AutoStartCommandLine(std::string_view exe) {
  return "\"" + std::string(exe) + "\" --silent";
}

Command ScCreateCommand(const std::string& name, const std::string& exe,
                        const std::string& display_name) {
  // sc expects an option name with its equals sign and the value as separate arguments, so
  // "binPath=" and the command line must not be merged.
  return CombinedTool("sc", {"create", name, "binPath=", ServiceCommandLine(exe), "start=", "auto",
                             "DisplayName=", display_name});
}

Command ScDescriptionCommand(const std::string& name, const std::string& description) {
  return CombinedTool("sc", {"description", name, description});
}

Command ScFailureCommand(const std::string& name) {
  // The units differ: the reset period is in seconds, the delays between the actions in
  // milliseconds.
  return CombinedTool("sc", {"failure", name, "reset=", std::string(kServiceFailureReset),
                             "actions=", std::string(kServiceFailureActions)});
}

Command ScStopCommand(const std::string& name) { return CombinedTool("sc", {"stop", name}); }
Command ScDeleteCommand(const std::string& name) { return CombinedTool("sc", {"delete", name}); }
Command ScQueryCommand(const std::string& name) { return CombinedTool("sc", {"query", name}); }

// A case-sensitive search of the whole output. A service in START_PENDING does not contain the
// word and counts as not running.
bool ScQueryShowsRunning(std::string_view output) {
  return output.find("RUNNING") != std::string_view::npos;
}

Command RegAddRunCommand(const std::string& name, const std::string& exe) {
  // With /f reg overwrites an existing value without asking; otherwise it would prompt and wait
  // for an answer.
  return CombinedTool("reg", {"add", std::string(kRunKey), "/v", name, "/t", "REG_SZ", "/d",
                              AutoStartCommandLine(exe), "/f"});
}

Command RegDeleteRunCommand(const std::string& name) {
  return CombinedTool("reg", {"delete", std::string(kRunKey), "/v", name, "/f"});
}

Command RegQueryRunCommand(const std::string& name) {
  return CombinedTool("reg", {"query", std::string(kRunKey), "/v", name});
}

}  // namespace brennix::platform
