#include "internal/testfake/fake_sql_tools.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/platform/host.h"

namespace brennix::testfake {

namespace {
constexpr const char* kEnvNames[] = {"PATH", "FAKE_SQLCMD_SCENARIO", "FAKE_SQLCMD_TRANSCRIPT",
                                     "SQLCMDPASSWORD", "OSQLPASSWORD"};
}  // namespace

nlohmann::json SQLRule(const std::string& match, nlohmann::json answer) {
  answer["match"] = match;
  return answer;
}

nlohmann::json SQLRows(const std::string& match, nlohmann::json rows, const std::string& db) {
  nlohmann::json rule = SQLRule(match, {{"rows", std::move(rows)}});
  if (!db.empty()) rule["db"] = db;
  return rule;
}

nlohmann::json SQLError(const std::string& match, int number, const std::string& text,
                        const std::string& db) {
  nlohmann::json rule = SQLRule(match, {{"error", {{"number", number}, {"text", text}}}});
  if (!db.empty()) rule["db"] = db;
  return rule;
}

namespace {

void MustSetenv(const std::string& name, const std::string& value) {
  if (auto err = platform::Setenv(name, value); err) throw std::runtime_error(err.message());
}

void MustUnsetenv(const std::string& name) {
  if (auto err = platform::Unsetenv(name); err) throw std::runtime_error(err.message());
}

// The file name a tool is installed under: Windows finds programs by their ".exe".
std::string FileName(const std::string& name) {
#ifdef _WIN32
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!lower.ends_with(".exe")) return name + ".exe";
#endif
  return name;
}

// The tool under name in bin. Windows has no links a program could tell its name from, so there
// the program is linked or copied under that name.
void Install(const std::filesystem::path& bin, const std::string& name) {
  const std::filesystem::path program = testutil::BuildPath(FAKE_SQLCMD_PROGRAM);
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::create_hard_link(program, bin / FileName(name), ec);
  if (ec) std::filesystem::copy_file(program, bin / FileName(name));
#else
  std::filesystem::create_symlink(program, bin / name);
#endif
}

}  // namespace

FakeSQLTools::FakeSQLTools(const std::vector<std::string>& names) {
  for (const char* name : kEnvNames) saved_env_.emplace_back(name, platform::LookupEnv(name));
  std::filesystem::create_directories(dir_ / "bin");
  for (const auto& name : names) Install(dir_ / "bin", name);
  MustSetenv("PATH", testutil::PathText(dir_ / "bin"));
  MustSetenv("FAKE_SQLCMD_SCENARIO", testutil::PathText(dir_ / "scenario.json"));
  MustSetenv("FAKE_SQLCMD_TRANSCRIPT", testutil::PathText(dir_ / "transcript.jsonl"));
  MustUnsetenv("SQLCMDPASSWORD");
  MustUnsetenv("OSQLPASSWORD");
  SetScenario(nlohmann::json::object());
}

FakeSQLTools::~FakeSQLTools() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      (void)platform::Setenv(name, *value);
    } else {
      (void)platform::Unsetenv(name);
    }
  }
}

void FakeSQLTools::SetScenario(const nlohmann::json& scenario) {
  testutil::WriteFile(dir_ / "scenario.json", scenario.dump(2));
}

void FakeSQLTools::SetRules(std::vector<nlohmann::json> rules) {
  SetScenario({{"rules", std::move(rules)}});
}

std::vector<nlohmann::json> FakeSQLTools::Transcript() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "transcript.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<std::string> FakeSQLTools::Statements() const {
  std::vector<std::string> out;
  for (const auto& call : Transcript()) out.push_back(call.value("statement", ""));
  return out;
}

void FakeSQLTools::ClearTranscript() {
  std::error_code ec;
  std::filesystem::remove(dir_ / "transcript.jsonl", ec);
}

std::string FakeSQLTools::ToolPath(const std::string& name) const {
  return testutil::PathText(dir_ / "bin" / FileName(name));
}

}  // namespace brennix::testfake
