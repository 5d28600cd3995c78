// Test fixture: the fake sqlcmd/osql program (tools/fake_sqlcmd) installed in a bin directory of
// the test's own, which is the only entry of PATH while the fixture lives. Tests describe the
// server's answers as a scenario of rules (built with SQLRule, SQLRows and SQLError) and read back
// the transcript of every call.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace brennix::testfake {

// The file name the fake "sqlcmd" is installed under, which the runner's messages name: Windows
// finds programs by their ".exe".
#ifdef _WIN32
inline const std::string kSqlcmdFile = "sqlcmd.exe";
#else
inline const std::string kSqlcmdFile = "sqlcmd";
#endif

// ---- Rules of a scenario (the format is in tools/fake_sqlcmd/fake_sqlcmd.cpp) ----

// Statements in which match (a case-insensitive regular expression) is found get the answer:
// the rule's other fields, e.g. {{"stdout", "done\n"}, {"exit", 1}}.
nlohmann::json SQLRule(const std::string& match, nlohmann::json answer = nlohmann::json::object());
// A result set of these rows; only under the -d database db when one is given.
nlohmann::json SQLRows(const std::string& match, nlohmann::json rows, const std::string& db = "");
// A "Msg <number>, Level 16" error (the tools still exit 0); only under db when one is given.
nlohmann::json SQLError(const std::string& match, int number, const std::string& text,
                        const std::string& db = "");

class FakeSQLTools {
 public:
  // Installs the fake under each of the given names (e.g. "sqlcmd", "osql", "OSQL.EXE").
  explicit FakeSQLTools(const std::vector<std::string>& names = {"sqlcmd"});
  ~FakeSQLTools();
  FakeSQLTools(const FakeSQLTools&) = delete;
  FakeSQLTools& operator=(const FakeSQLTools&) = delete;

  // See tools/fake_sqlcmd/fake_sqlcmd.cpp for the format.
  void SetScenario(const nlohmann::json& scenario);
  // A scenario of only these rules, the first matching one answering.
  void SetRules(std::vector<nlohmann::json> rules);
  // One JSON object per call, oldest first.
  std::vector<nlohmann::json> Transcript() const;
  // The -Q statement of every call, oldest first.
  std::vector<std::string> Statements() const;
  void ClearTranscript();

  std::string ToolPath(const std::string& name) const;
  const testutil::TempDir& dir() const { return dir_; }

 private:
  testutil::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace brennix::testfake
