// The road to SQL Server: every statement runs as one child process of Microsoft's `sqlcmd` (or
// the older `osql`), with the statement on its command line and its text output as the answer.
// This header holds that road once for the whole package: tool lookup, authentication, the two
// runners, output decoding and failure judgement, T-SQL quoting and the shared output parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

// ---- Tool lookup and authentication ----

// The full path of "sqlcmd" on the executable search path, else of "osql", else the bare name
// "sqlcmd" (whose start then fails like any other start failure). Searches anew on every call.
std::string findSQLToolStatic();

// Command-line arguments and environment entries ("NAME=value") of one login.
struct SQLToolAuth {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// A user that is blank after trimming means Windows authentication (nothing at all). Any other
// user is passed with "-U" exactly as given; a non-empty password goes only into the child's
// environment, as OSQLPASSWORD for osql and SQLCMDPASSWORD otherwise. The password is never an
// argument.
SQLToolAuth sqlToolAuth(std::string_view tool, std::string_view user, std::string_view password);

// The last element of a tool path ("sqlcmd", "/opt/x/osql").
std::string ToolFileName(std::string_view tool);
// True when the tool's file name is osql or osql.exe, ignoring case.
bool IsOSQLTool(std::string_view tool);

// ---- Runners ----

// Raw output with the error of the run; the output is kept beside a failure, as callers show it.
struct SQLToolOutput {
  std::string output;
  Error err;
};

// Which streams of the child are collected.
enum class SQLToolStreams { kStdoutOnly, kCombined };

// Runs the tool with the given arguments (the whole command line after the program, the
// authentication arguments included) and the extra environment entries, stdin from the null
// device, under ctx: cancelling it ends the child's whole process group. This is the one place
// that starts the tools, so every run gets the same settings:
//  - sqlcmd also gets "-x": it would otherwise replace "$(NAME)" in the statement with the
//    environment variable NAME before T-SQL sees it, altering names and paths that contain "$("
//    and letting "$(SQLCMDPASSWORD)" write the password into a statement;
//  - osql does not know "-W" and refuses to run with it, so it is left out there (the parsers
//    trim the padded columns anyway).
// On a start failure or a non-zero exit the error is the process runner's (an ExitError for an
// exit status); the output is what was collected.
SQLToolOutput RunSQLTool(const base::Context& ctx, const std::string& tool,
                         std::vector<std::string> args, const std::vector<std::string>& env,
                         SQLToolStreams streams);

// The static runner: "-S" connection, the per-call arguments, then the login arguments; not
// cancellable; standard output and error together. A start failure or non-zero exit gives
// "<tool> error: <cause>\noutput: <output>", a failure marker in the output
// "<tool> SQL error: <trimmed output>". The raw output is returned in every case.
SQLToolOutput execSQLTool(const std::string& tool, const std::string& connection,
                          std::string_view user, std::string_view password,
                          const std::vector<std::string>& args);

// The SQL Server source's runner: "-S" serverInstance "-Q" statement "-h" "-1", plus the login
// when auth is exactly "sql"; under ctx; standard output only; the decoded text. Only a start
// failure or a non-zero exit fails ("<tool> error: <cause>\noutput: <output>"); failure markers
// are left to the caller.
Result<std::string> ExecSourceSQL(const base::Context& ctx, const std::string& tool,
                                  const std::string& server_instance, std::string_view auth,
                                  std::string_view user, std::string_view password,
                                  const std::string& statement);

// ---- Output ----

// True when any byte is 0x81 or above (0x80 alone is not GBK).
bool isGBK(std::string_view bytes);
// GBK (code page 936) to UTF-8 when isGBK, else the bytes as they are.
Result<std::string> decodeGBK(std::string_view bytes);
// decodeGBK, or the raw bytes when they do not decode.
std::string decodeSQLToolOutput(std::string_view bytes);

// The error a successful run reports in its text (severity 11 to 16 in English or Chinese, an
// aborted batch, syntax, "cannot open", "access is denied"): an error whose text is the trimmed
// output, or none.
Error sqlToolOutputError(std::string_view output);

// The static runner with "-Q" statement "-h" "-1"; the decoded text.
Result<std::string> querySQLText(const std::string& tool, const std::string& connection,
                                 std::string_view user, std::string_view password,
                                 const std::string& statement);
// The first trimmed line that is not empty, a row-count notice "(…)" or a dashed line; "" when
// there is none.
Result<std::string> queryFirstValue(const std::string& tool, const std::string& connection,
                                    std::string_view user, std::string_view password,
                                    const std::string& statement);

// The integer of the last value line (a decimal integer, or a prompt line such as "1> 2> 1").
std::optional<int64_t> sqlToolOutputLastInt(std::string_view output);
// A line of prompt fields ("1>" "2>") ending in a 0 or 1 result.
std::optional<int> sqlToolOutputPromptInt(std::string_view line);

// ---- Connection and quoting ----

// "." for an empty server; the server alone for no instance or exactly "MSSQLSERVER"; else
// "server\instance". Neither is trimmed.
std::string serverConn(std::string_view server, std::string_view instance);

// Names and texts enter T-SQL only through these.
std::string escapeIdentifier(std::string_view name);       // trimmed, "]" doubled
std::string quoteSQLIdentifier(std::string_view name);     // [escapeIdentifier]
std::string escapeSQLString(std::string_view text);        // "'" doubled
std::string quoteSQLStringLiteral(std::string_view text);  // N'escapeSQLString'

// Lines cut at line feeds with empty pieces dropped (a carriage return stays in its piece).
std::vector<std::string> splitLines(std::string_view text);
// Without blanks, tabs and carriage returns at both ends (and nothing else).
std::string trimSpace(std::string_view text);

// Decimal integer with optional sign, nothing else.
std::optional<int64_t> ParseDecimalInt(std::string_view text);
// True for a line that carries no value: empty, a "(…)" notice or a dashed line.
bool IsNoticeLine(std::string_view trimmed_line);

}  // namespace brennix::datasource::sqlserver
