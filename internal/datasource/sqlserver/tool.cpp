#include "internal/datasource/sqlserver/tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/platform/gbk.h"
#include "internal/platform/process.h"

namespace brennix::datasource::sqlserver {

namespace {

constexpr std::array<std::string_view, 17> kFailureMarkers = {
    "msg ",     "level 11",     "level 12",         "level 13",    "level 14",         "level 15",
    "level 16", "级别 11",      "级别 12",          "级别 13",     "级别 14",          "级别 15",
    "级别 16",  "正在异常终止", "incorrect syntax", "cannot open", "access is denied",
};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- Tool lookup and authentication ----

std::string findSQLToolStatic() {
  for (const char* name : {"sqlcmd", "osql"}) {
    if (auto path = platform::LookPath(name)) return *path;
  }
  return "sqlcmd";
}

std::string ToolFileName(std::string_view tool) {
  size_t cut = tool.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? tool : tool.substr(cut + 1));
}

bool IsOSQLTool(std::string_view tool) {
  std::string name = ToolFileName(tool);
  return EqualFoldASCII(name, "osql") || EqualFoldASCII(name, "osql.exe");
}

SQLToolAuth sqlToolAuth(std::string_view tool, std::string_view user, std::string_view password) {
  SQLToolAuth auth;
  if (TrimWhiteSpace(user).empty()) return auth;
  auth.args = {"-U", std::string(user)};
  if (!password.empty()) {
    auth.env.push_back(std::string(IsOSQLTool(tool) ? "OSQLPASSWORD=" : "SQLCMDPASSWORD=") +
                       std::string(password));
  }
  return auth;
}

// ---- Runners ----

namespace {

// Switches of ours that take a value; their values are never mistaken for switches.
bool TakesValue(std::string_view arg) {
  static constexpr std::string_view kWithValue[] = {"-S", "-Q", "-U", "-h", "-s", "-d", "-t"};
  return std::find(std::begin(kWithValue), std::end(kWithValue), arg) != std::end(kWithValue);
}

Error ToolRunError(const std::string& tool, const Error& cause, std::string_view output) {
  return base::WrapText(
      fmt::format("{} error: {}\noutput: {}", ToolFileName(tool), cause.message(), output), cause);
}

}  // namespace

SQLToolOutput RunSQLTool(const base::Context& ctx, const std::string& tool,
                         std::vector<std::string> args, const std::vector<std::string>& env,
                         SQLToolStreams streams) {
  const bool osql = IsOSQLTool(tool);
  std::vector<std::string> final_args;
  final_args.reserve(args.size() + 1);
  bool has_x = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (TakesValue(args[i]) && i + 1 < args.size()) {
      final_args.push_back(std::move(args[i]));
      final_args.push_back(std::move(args[++i]));
      continue;
    }
    if (osql && (args[i] == "-W" || args[i] == "-x")) continue;
    has_x = has_x || args[i] == "-x";
    final_args.push_back(std::move(args[i]));
  }
  if (!osql && !has_x) final_args.push_back("-x");

  platform::Command cmd;
  cmd.program = tool;
  cmd.args = std::move(final_args);
  cmd.env = env;
  cmd.combine_output = streams == SQLToolStreams::kCombined;
  platform::ProcessResult r = platform::RunProcess(ctx, cmd);
  return {std::move(r.output), std::move(r.err)};
}

SQLToolOutput execSQLTool(const std::string& tool, const std::string& connection,
                          std::string_view user, std::string_view password,
                          const std::vector<std::string>& args) {
  SQLToolAuth auth = sqlToolAuth(tool, user, password);
  std::vector<std::string> full = {"-S", connection};
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.end(), auth.args.begin(), auth.args.end());
  SQLToolOutput r = RunSQLTool(base::Context::Background(), tool, std::move(full), auth.env,
                               SQLToolStreams::kCombined);
  if (r.err) {
    r.err = ToolRunError(tool, r.err, decodeSQLToolOutput(r.output));
    return r;
  }
  if (Error marker = sqlToolOutputError(decodeSQLToolOutput(r.output))) {
    r.err = base::WrapText(fmt::format("{} SQL error: {}", ToolFileName(tool), marker.message()),
                           marker);
  }
  return r;
}

Result<std::string> ExecSourceSQL(const base::Context& ctx, const std::string& tool,
                                  const std::string& server_instance, std::string_view auth,
                                  std::string_view user, std::string_view password,
                                  const std::string& statement) {
  std::vector<std::string> args = {"-S", server_instance, "-Q", statement, "-h", "-1"};
  std::vector<std::string> env;
  if (auth == "sql") {
    SQLToolAuth login = sqlToolAuth(tool, user, password);
    args.insert(args.end(), login.args.begin(), login.args.end());
    env = std::move(login.env);
  }
  SQLToolOutput r = RunSQLTool(ctx, tool, std::move(args), env, SQLToolStreams::kStdoutOnly);
  std::string text = decodeSQLToolOutput(r.output);
  if (r.err) return base::Fail(ToolRunError(tool, r.err, text));
  return text;
}

Result<std::string> querySQLText(const std::string& tool, const std::string& connection,
                                 std::string_view user, std::string_view password,
                                 const std::string& statement) {
  SQLToolOutput r = execSQLTool(tool, connection, user, password, {"-Q", statement, "-h", "-1"});
  if (r.err) return base::Fail(r.err);
  auto text = decodeGBK(r.output);
  if (!text) return base::Fail(base::Wrap("decode output", text.error()));
  return text;
}

Result<std::string> queryFirstValue(const std::string& tool, const std::string& connection,
                                    std::string_view user, std::string_view password,
                                    const std::string& statement) {
  auto text = querySQLText(tool, connection, user, password, statement);
  if (!text) return text;
  for (const std::string& raw : splitLines(*text)) {
    std::string line = trimSpace(raw);
    if (!IsNoticeLine(line)) return line;
  }
  return std::string();
}

// ---- Output ----

bool isGBK(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x80; });
}

Result<std::string> decodeGBK(std::string_view bytes) {
  if (!isGBK(bytes)) return std::string(bytes);
  std::string text = platform::DecodeGBK(bytes);
  // GBK has no code for U+FFFD, so the replacement character marks bytes that did not decode.
  if (text.find("\xEF\xBF\xBD") != std::string::npos) {
    return base::Fail("encoding: invalid GBK sequence");
  }
  return text;
}

std::string decodeSQLToolOutput(std::string_view bytes) {
  auto text = decodeGBK(bytes);
  return text ? *text : std::string(bytes);
}

Error sqlToolOutputError(std::string_view output) {
  std::string trimmed = TrimWhiteSpace(output);
  if (trimmed.empty()) return {};
  std::string lower = LowerASCII(trimmed);
  for (std::string_view marker : kFailureMarkers) {
    if (lower.find(marker) != std::string::npos) return Error::New(trimmed);
  }
  return {};
}

bool IsNoticeLine(std::string_view line) {
  return line.empty() || line.front() == '(' || line.front() == '-';
}

std::optional<int64_t> ParseDecimalInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool plus = digits.front() == '+';  // a leading sign is part of a decimal integer
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && !std::isdigit(static_cast<unsigned char>(digits.front())))) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<int> sqlToolOutputPromptInt(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.empty()) return std::nullopt;
  std::string_view last = fields.back();
  if (last != "0" && last != "1") return std::nullopt;
  for (size_t f = 0; f + 1 < fields.size(); ++f) {
    std::string_view prompt = fields[f];
    if (prompt.size() < 2 || prompt.back() != '>') return std::nullopt;
    if (!ParseDecimalInt(prompt.substr(0, prompt.size() - 1))) return std::nullopt;
  }
  return last == "1" ? 1 : 0;
}

std::optional<int64_t> sqlToolOutputLastInt(std::string_view output) {
  std::vector<std::string> lines = splitLines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = trimSpace(*it);
    if (IsNoticeLine(line)) continue;
    if (auto v = ParseDecimalInt(line)) return v;
    if (auto v = sqlToolOutputPromptInt(line)) return *v;
  }
  return std::nullopt;
}

// ---- Connection and quoting ----

std::string serverConn(std::string_view server, std::string_view instance) {
  std::string s = server.empty() ? "." : std::string(server);
  if (instance.empty() || instance == "MSSQLSERVER") return s;
  return fmt::format("{}\\{}", s, instance);
}

namespace {
std::string Double(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char x : text) {
    out += x;
    if (x == c) out += c;
  }
  return out;
}
}  // namespace

std::string escapeIdentifier(std::string_view name) { return Double(TrimWhiteSpace(name), ']'); }
std::string quoteSQLIdentifier(std::string_view name) { return "[" + escapeIdentifier(name) + "]"; }
std::string escapeSQLString(std::string_view text) { return Double(text, '\''); }
std::string quoteSQLStringLiteral(std::string_view text) {
  return "N'" + escapeSQLString(text) + "'";
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string trimSpace(std::string_view text) { return base::Trim(text, " \t\r"); }

}  // namespace brennix::datasource::sqlserver
