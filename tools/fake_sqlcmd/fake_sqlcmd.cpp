// fake_sqlcmd: plays Microsoft's sqlcmd or osql (chosen by the name it was started under) for
// tests, since no SQL Server runs on this machine.
//
// Environment:
//   FAKE_SQLCMD_SCENARIO    JSON scenario file (required)
//   FAKE_SQLCMD_TRANSCRIPT  file to which one JSON line per call is appended (optional): the tool
//                           name, argv, the statement as T-SQL would see it, the -d database, the
//                           password variables that were set (with their values, for the tests'
//                           assertions) and whether stdin was the null device.
//
// Scenario:
//   {
//     "server": "FAKE",                    name printed in "Msg" lines
//     "encoding": "gbk",                   optional: write all output in GBK (code page 936)
//     "login": {"user": "sa", "password": "pw", "windows": true, "message": "..."},
//                                          optional: credentials the server accepts; a mismatch
//                                          prints the login failure and exits 1
//     "rules": [rule, ...],                first matching rule answers
//     "unmatched": rule                    optional answer when no rule matches (default: a
//                                          "Msg 50000, Level 16" error with exit 0)
//   }
//   rule:
//     "match": "regex"       ECMAScript, case-insensitive, searched in the statement
//     "db": "name"           the -d value must equal this
//     "tool": "osql"         only for this tool
//     "columns": [..], "rows": [[..], ..], "widths": n | [n, ..], "align": ["l"|"r", ..]
//                            a result set, printed like the real tools: headers and a dashed line
//                            unless "-h -1", columns padded to their width unless -W, columns
//                            separated by -s (default blank), null printed as NULL, then
//                            "(n rows affected)" unless the statement has SET NOCOUNT ON
//     "error": {"number": 207, "level": 16, "state": 1, "line": 1, "text": ".."} or a list
//                            "Msg ..." lines on stdout (exit status stays 0, as the tools do)
//     "stdout": "text"       printed as is, line feeds turned into CRLF
//     "stderr": "text"       printed to stderr
//     "exit": n              exit status
//     "encoding": "gbk"      this rule's output in GBK
//     "create_file": true    create the file named in TO DISK=N'...' ("file_content", default
//                            "FAKE BACKUP")
//     "sleep_ms": n          wait before answering; with "spawn_child": true a child process
//                            waits too; "pid_file" receives "<pid> <child pid>"
//     "wait_for": "path"     after writing "pid_file", wait (at most a minute) until the test
//                            creates this file, then answer: a step that ends when the test says
//
// sqlcmd replaces $(NAME) in the statement with the environment variable NAME unless -x is
// given (an unknown name fails the call); osql has no such substitution and rejects -W and -x.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/gbk.h"
#include "internal/platform/host.h"
#include "internal/platform/process.h"
#include "tools/fake_sqlcmd/system.h"

namespace {

using nlohmann::json;
using brennix::platform::LookupEnv;

struct Options {
  std::string tool;  // "sqlcmd" or "osql"
  std::vector<std::string> argv;
  std::map<char, std::string> values;
  bool trim_blanks = false;   // -W
  bool no_variables = false;  // -x
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ToolName(const char* argv0) {
  std::string name = argv0;
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos)
    name = name.substr(slash + 1);
  name = Lower(name);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "osql" ? "osql" : "sqlcmd";
}

std::string Crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// UTF-8 to GBK through the platform's own decoder run backwards: every two-byte GBK sequence,
// each on a line of its own, decoded at once, gives the character each one stands for.
std::string ToGBK(const std::string& utf8) {
  static const std::map<std::string, std::string> table = [] {
    std::string all;
    std::vector<std::string> pairs;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        pairs.push_back({static_cast<char>(lead), static_cast<char>(trail)});
        all += pairs.back() + "\n";
      }
    }
    all += "\x80\n";  // the euro sign of code page 936
    pairs.push_back("\x80");
    const std::string text = brennix::platform::DecodeGBK(all);
    std::map<std::string, std::string> out;
    size_t start = 0;
    for (const auto& bytes : pairs) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) break;
      std::string ch = text.substr(start, end - start);
      start = end + 1;
      if (ch == "\xEF\xBF\xBD" || ch.size() < 2) continue;  // not a character of GBK
      out.emplace(std::move(ch), bytes);
    }
    return out;
  }();
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::string ch = utf8.substr(i, n);
    i += n;
    if (n == 1) {
      out += ch;
    } else if (auto it = table.find(ch); it != table.end()) {
      out += it->second;
    } else {
      out += '?';
    }
  }
  return out;
}

class Output {
 public:
  explicit Output(bool gbk) : gbk_(gbk) {}
  void Line(const std::string& text) { buf_ += text + "\r\n"; }
  void Raw(const std::string& text) { buf_ += text; }
  void Flush() {
    std::string bytes = gbk_ ? ToGBK(buf_) : buf_;
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
    buf_.clear();
  }

 private:
  bool gbk_;
  std::string buf_;
};

void AppendTranscript(const Options& opt, const std::string& statement) {
  auto path = LookupEnv("FAKE_SQLCMD_TRANSCRIPT");
  if (!path || path->empty()) return;
  json rec;
  rec["tool"] = opt.tool;
  rec["argv"] = opt.argv;
  rec["statement"] = statement;
  rec["db"] = opt.values.count('d') ? opt.values.at('d') : "";
  json env = json::object();
  for (const char* name : {"SQLCMDPASSWORD", "OSQLPASSWORD"}) {
    if (auto v = LookupEnv(name)) env[name] = *v;
  }
  rec["env"] = env;
  rec["stdin_null"] = fake_sqlcmd::StdinIsNull();
  std::string line = rec.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  namespace platform = brennix::platform;
  auto f = platform::File::OpenWith(
      *path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenAppend, 0644);
  if (!f) return;
  (void)f->WriteString(line);
}

[[noreturn]] void Usage(Options& opt, const std::string& bad) {
  AppendTranscript(opt, "");
  if (opt.tool == "osql") {
    printf("osql: unknown option %s\r\nusage: osql [-U login id] [-P password] [-S server] ...\r\n",
           bad.c_str());
  } else {
    printf("Sqlcmd: '-%s': Unknown Option. Enter '-?' for help.\r\n", bad.c_str());
  }
  exit(1);
}

// Parses the switches the way the tools do: "-X value" or "-Xvalue".
Options ParseArgs(const char* argv0, std::vector<std::string> args) {
  Options opt;
  opt.tool = ToolName(argv0);
  opt.argv = std::move(args);
  const std::string with_value = opt.tool == "osql" ? "SUPQqdhstliowcH" : "SUPQqdhstliovHcwfaAkLm";
  const std::string flags = opt.tool == "osql" ? "EnbOep" : "WxEbrXyYNCK";
  for (size_t i = 0; i < opt.argv.size(); ++i) {
    const std::string& a = opt.argv[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) Usage(opt, a);
    char sw = a[1];
    if (with_value.find(sw) != std::string::npos) {
      if (a.size() > 2) {
        opt.values[sw] = a.substr(2);
      } else if (i + 1 < opt.argv.size()) {
        opt.values[sw] = opt.argv[++i];
      } else {
        Usage(opt, a.substr(1));
      }
    } else if (flags.find(sw) != std::string::npos && a.size() == 2) {
      if (sw == 'W') opt.trim_blanks = true;
      if (sw == 'x') opt.no_variables = true;
    } else {
      Usage(opt, a.substr(1));
    }
  }
  return opt;
}

// sqlcmd's scripting variables: $(NAME) comes from the environment.
std::optional<std::string> Substitute(const std::string& text, std::string* unknown) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "$(") == 0) {
      size_t close = text.find(')', i + 2);
      if (close != std::string::npos) {
        std::string name = text.substr(i + 2, close - i - 2);
        auto v = LookupEnv(name);
        if (!v) {
          *unknown = name;
          return std::nullopt;
        }
        out += *v;
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string Cell(const json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Width in columns of the console: one per character, as the padding counts characters.
size_t DisplayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Pad(const std::string& s, size_t width, bool right) {
  size_t w = DisplayWidth(s);
  if (w >= width) return s;
  std::string blanks(width - w, ' ');
  return right ? blanks + s : s + blanks;
}

void PrintResultSet(const Options& opt, const json& rule, bool nocount, Output& out) {
  const json columns = rule.value("columns", json::array());
  const json rows = rule.value("rows", json::array());
  size_t ncols = columns.size();
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  std::vector<size_t> widths(ncols, 0);
  std::vector<bool> right(ncols, false);
  for (size_t c = 0; c < ncols; ++c) {
    if (c < columns.size()) widths[c] = DisplayWidth(Cell(columns[c]));
    for (const auto& r : rows) {
      if (c < r.size()) widths[c] = std::max(widths[c], DisplayWidth(Cell(r[c])));
    }
    if (rule.contains("widths")) {
      const json& w = rule["widths"];
      if (w.is_number()) widths[c] = std::max(widths[c], w.get<size_t>());
      if (w.is_array() && c < w.size()) widths[c] = std::max(widths[c], w[c].get<size_t>());
    }
    if (rule.contains("align") && c < rule["align"].size()) right[c] = rule["align"][c] == "r";
  }
  std::string sep = opt.values.count('s') ? opt.values.at('s') : " ";
  auto row_text = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (size_t c = 0; c < ncols; ++c) {
      if (c > 0) line += sep;
      std::string cell = c < cells.size() ? cells[c] : "";
      line += opt.trim_blanks ? cell : Pad(cell, widths[c], right[c]);
    }
    if (opt.trim_blanks) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    return line;
  };
  bool headers = !(opt.values.count('h') && opt.values.at('h') == "-1");
  if (headers && ncols > 0) {
    std::vector<std::string> names, dashes;
    for (size_t c = 0; c < ncols; ++c) {
      names.push_back(c < columns.size() ? Cell(columns[c]) : "");
      dashes.push_back(std::string(opt.trim_blanks ? names.back().size() : widths[c], '-'));
    }
    out.Line(row_text(names));
    out.Line(row_text(dashes));
  }
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& v : r) cells.push_back(Cell(v));
    out.Line(row_text(cells));
  }
  if (!nocount) {
    out.Line("");
    out.Line("(" + std::to_string(rows.size()) + (opt.tool == "osql" ? " row" : " rows") +
             " affected)");
  }
}

void PrintError(const json& e, const std::string& server, Output& out) {
  if (e.value("lang", std::string()) == "zh") {  // the Simplified Chinese message catalogue
    out.Line("消息 " + std::to_string(e.value("number", 50000)) + "，级别 " +
             std::to_string(e.value("level", 16)) + "，状态 " +
             std::to_string(e.value("state", 1)) + "，服务器 " + server + "，第 " +
             std::to_string(e.value("line", 1)) + " 行");
    out.Line(e.value("text", std::string("error")));
    return;
  }
  out.Line("Msg " + std::to_string(e.value("number", 50000)) + ", Level " +
           std::to_string(e.value("level", 16)) + ", State " + std::to_string(e.value("state", 1)) +
           ", Server " + server + ", Line " + std::to_string(e.value("line", 1)));
  out.Line(e.value("text", std::string("error")));
}

void CreateBackupFile(const std::string& statement, const json& rule) {
  static const std::regex disk(R"(TO\s+DISK\s*=\s*N'((?:[^']|'')*)')", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(statement, m, disk)) return;
  std::string path;
  std::string quoted = m[1].str();
  for (size_t i = 0; i < quoted.size(); ++i) {
    path += quoted[i];
    if (quoted[i] == '\'') ++i;  // '' stands for one apostrophe
  }
  auto f = brennix::platform::File::Create(path);
  if (f) (void)f->WriteString(rule.value("file_content", std::string("FAKE BACKUP")));
}

void WaitAndMaybeSpawn(const json& rule) {
  int ms = rule.value("sleep_ms", 0);
  bool released = rule.contains("wait_for");
  if (ms <= 0 && !released) return;
  int64_t child = 0;
  if (rule.value("spawn_child", false)) child = fake_sqlcmd::StartSleeper(ms);
  if (rule.contains("pid_file")) {
    // Whole or not at all: the test polls for the file.
    (void)brennix::platform::WriteFileAtomic(
        rule["pid_file"].get<std::string>(),
        std::to_string(brennix::platform::CurrentProcessId()) + " " + std::to_string(child) + "\n",
        0644);
  }
  if (released) {
    const std::string release = rule["wait_for"].get<std::string>();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!brennix::platform::FileExists(release) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (child > 0) fake_sqlcmd::WaitSleeper(child);
}

bool RuleMatches(const json& rule, const Options& opt, const std::string& statement) {
  if (rule.contains("tool") && rule["tool"] != opt.tool) return false;
  if (rule.contains("db")) {
    std::string db = opt.values.count('d') ? opt.values.at('d') : "";
    if (rule["db"] != db) return false;
  }
  if (rule.contains("match")) {
    std::regex re(rule["match"].get<std::string>(), std::regex::icase);
    if (!std::regex_search(statement, re)) return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  fake_sqlcmd::UseBinaryOutput();
  // The arguments as UTF-8 (on Windows narrow argv is the ANSI code page, which loses Chinese).
  auto args = brennix::platform::ProcessArgs();
  if (!args) {
    fprintf(stderr, "fake_sqlcmd: %s\n", args.error().message().c_str());
    return 96;
  }
  if (args->size() == 2 && (*args)[0] == fake_sqlcmd::kSleeperSwitch) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi((*args)[1])));
    return 0;
  }
  Options opt = ParseArgs(argc > 0 ? argv[0] : "sqlcmd", std::move(*args));

  auto scenario_path = LookupEnv("FAKE_SQLCMD_SCENARIO");
  json scenario = json::object();
  if (scenario_path) {
    auto text = brennix::platform::ReadFile(*scenario_path);
    scenario = text ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
    if (scenario.is_discarded()) {
      fprintf(stderr, "fake_sqlcmd: cannot parse scenario %s\n", scenario_path->c_str());
      return 98;
    }
  }
  std::string server = scenario.value("server", std::string("FAKE"));
  bool gbk = scenario.value("encoding", std::string()) == "gbk";

  std::string statement = opt.values.count('Q') ? opt.values.at('Q') : "";
  if (opt.tool == "sqlcmd" && !opt.no_variables) {
    std::string unknown;
    auto replaced = Substitute(statement, &unknown);
    if (!replaced) {
      AppendTranscript(opt, statement);
      Output out(gbk);
      out.Line("'" + unknown + "' scripting variable not defined.");
      out.Flush();
      return 1;
    }
    statement = *replaced;
  }
  AppendTranscript(opt, statement);

  if (scenario.contains("login")) {
    const json& login = scenario["login"];
    bool ok;
    std::string who;
    if (opt.values.count('U')) {
      who = opt.values.at('U');
      auto pw = LookupEnv(opt.tool == "osql" ? "OSQLPASSWORD" : "SQLCMDPASSWORD");
      ok = who == login.value("user", std::string()) &&
           pw.value_or("") == login.value("password", std::string());
    } else {
      who = "FAKE\\svc";
      ok = login.value("windows", false);
    }
    if (!ok) {
      Output out(gbk);
      std::string msg = login.value("message", "Login failed for user '" + who + "'.");
      out.Line(opt.tool == "osql"
                   ? msg
                   : "Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : " + msg + ".");
      out.Flush();
      return 1;
    }
  }

  const json* rule = nullptr;
  const json rules = scenario.value("rules", json::array());
  for (const auto& r : rules) {
    if (RuleMatches(r, opt, statement)) {
      rule = &r;
      break;
    }
  }
  json fallback = scenario.value(
      "unmatched", json{{"error", {{"number", 50000}, {"text", "fake_sqlcmd: no rule matches"}}}});
  if (rule == nullptr) rule = &fallback;

  WaitAndMaybeSpawn(*rule);
  Output out(gbk || rule->value("encoding", std::string()) == "gbk");
  if (rule->contains("error")) {
    const json& e = (*rule)["error"];
    if (e.is_array()) {
      for (const auto& x : e) PrintError(x, server, out);
    } else {
      PrintError(e, server, out);
    }
  }
  bool nocount = Lower(statement).find("set nocount on") != std::string::npos;
  if (rule->contains("rows")) PrintResultSet(opt, *rule, nocount, out);
  if (rule->contains("stdout")) out.Raw(Crlf((*rule)["stdout"].get<std::string>()));
  out.Flush();
  if (rule->contains("stderr")) {
    std::string err = Crlf((*rule)["stderr"].get<std::string>());
    fwrite(err.data(), 1, err.size(), stderr);
  }
  if (rule->value("create_file", false)) CreateBackupFile(statement, *rule);
  return rule->value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "fake_sqlcmd: %s\n", e.what());
    return 97;
  }
}
