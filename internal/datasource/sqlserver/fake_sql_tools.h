// Test fixture: the fake sqlcmd/osql program (tools/fake_sqlcmd) installed in a bin directory of
// the test's own, which is the only entry of PATH while the fixture lives. Tests describe the
// server's answers as a scenario and read back the transcript of every call.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace brennix::datasource::sqlserver {

class FakeSQLTools {
 public:
  // Installs the fake under each of the given names (e.g. "sqlcmd", "osql", "OSQL.EXE").
  explicit FakeSQLTools(const std::vector<std::string>& names = {"sqlcmd"});
  ~FakeSQLTools();
  FakeSQLTools(const FakeSQLTools&) = delete;
  FakeSQLTools& operator=(const FakeSQLTools&) = delete;

  // See tools/fake_sqlcmd/fake_sqlcmd.cpp for the format.
  void SetScenario(const nlohmann::json& scenario);
  // One JSON object per call, oldest first.
  std::vector<nlohmann::json> Transcript() const;
  // The -Q statement of every call, oldest first.
  std::vector<std::string> Statements() const;
  void ClearTranscript();

  std::string ToolPath(const std::string& name) const;
  const testutil::TempDir& dir() const { return dir_; }

 private:
  testutil::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_env_;  // name, value ("\0" = unset)
};

}  // namespace brennix::datasource::sqlserver
