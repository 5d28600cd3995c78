#include "internal/testfake/fake_sql_tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace brennix::testfake {

namespace {
const std::string kUnset(1, '\0');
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

FakeSQLTools::FakeSQLTools(const std::vector<std::string>& names) {
  for (const char* name : kEnvNames) {
    const char* v = getenv(name);
    saved_env_.emplace_back(name, v ? v : kUnset);
  }
  std::filesystem::create_directories(dir_ / "bin");
  for (const auto& name : names) {
    std::filesystem::create_symlink(FAKE_SQLCMD_PROGRAM, dir_ / "bin" / name);
  }
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  setenv("FAKE_SQLCMD_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
  setenv("FAKE_SQLCMD_TRANSCRIPT", (dir_ / "transcript.jsonl").c_str(), 1);
  unsetenv("SQLCMDPASSWORD");
  unsetenv("OSQLPASSWORD");
  SetScenario(nlohmann::json::object());
}

FakeSQLTools::~FakeSQLTools() {
  for (const auto& [name, value] : saved_env_) {
    if (value == kUnset) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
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
  return (dir_ / "bin" / name).string();
}

}  // namespace brennix::testfake
