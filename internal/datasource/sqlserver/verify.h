// Post-restore verification: before anyone relies on a restored database, check that SQL Server
// lists it online, that it holds user tables, that DBCC CHECKDB finds it consistent and that
// chosen key tables hold the expected number of rows. The call never fails; every problem is a
// check in the report, which is shown to the user as JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/datasource/sqlserver/restore_request.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

struct VerifyTarget {
  std::string Server;
  std::string Instance;
  std::string User;  // filled only for SQL authentication
  std::string Password;
  std::string Database;

  // "db01\Sales/Orders"; "./Orders" for the default instance of this machine.
  std::string DisplayName() const;
  RestoreRequest asRestoreRequest() const;
};

struct TableExpect {
  std::string Schema;    // empty means "dbo"
  std::string Table;     // an entry with an empty name is ignored
  int64_t Expected = 0;  // negative accepts any count
};

struct VerifyOptions {
  bool PhysicalOnly = false;
  bool SkipDBCC = false;
  std::vector<TableExpect> KeyTables;
  base::Duration Timeout{0};  // per statement; zero or negative means none. Not serialised.
};

struct VerifyCheck {
  std::string Name;
  std::string Status;  // pass, warning, fail, skipped
  std::string Detail;
  std::string Remedy;      // left out of the JSON when empty
  int64_t DurationMS = 0;  // the statement's time for the state, object and consistency checks
};

struct TableCount {
  std::string Schema;
  std::string Table;
  int64_t Actual = 0;
  int64_t Expected = 0;
  bool Matched = false;
};

struct VerifyReport {
  std::string Target;
  std::string Database;
  std::string Overall;  // pass, warning, fail
  bool Usable = false;  // only for "pass"
  std::vector<VerifyCheck> Checks;
  std::vector<TableCount> TableCounts;  // left out of the JSON when empty
  std::vector<std::string> Blocking;    // left out of the JSON when empty
  std::string StartedAt;                // local, "2006-01-02T15:04:05Z07:00"
  std::string Elapsed;                  // to the millisecond: "1.234s", "850ms"
};

// The options come from the user interface; either JSON flavour reads them.
template <typename BasicJson>
void to_json(BasicJson& j, const TableExpect& t) {
  j = BasicJson::object();
  j["schema"] = t.Schema;
  j["table"] = t.Table;
  j["expected"] = t.Expected;
}
template <typename BasicJson>
void from_json(const BasicJson& j, TableExpect& t) {
  t.Schema = j.value("schema", std::string());
  t.Table = j.value("table", std::string());
  t.Expected = j.value("expected", int64_t{0});
}
template <typename BasicJson>
void to_json(BasicJson& j, const VerifyOptions& o) {
  j = BasicJson::object();
  j["physicalOnly"] = o.PhysicalOnly;
  j["skipDbcc"] = o.SkipDBCC;
  j["keyTables"] = BasicJson::array();
  for (const TableExpect& t : o.KeyTables) j["keyTables"].push_back(t);
}
template <typename BasicJson>
void from_json(const BasicJson& j, VerifyOptions& o) {
  o.PhysicalOnly = j.value("physicalOnly", false);
  o.SkipDBCC = j.value("skipDbcc", false);
  o.KeyTables.clear();
  if (auto it = j.find("keyTables"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) o.KeyTables.push_back(t.template get<TableExpect>());
  }
}

void to_json(nlohmann::ordered_json& j, const VerifyCheck& c);
void to_json(nlohmann::ordered_json& j, const TableCount& c);
void to_json(nlohmann::ordered_json& j, const VerifyReport& r);

// The ctx is accepted but not consulted; the only bound on the run is the per-statement time
// limit passed to the tool.
VerifyReport VerifyRestoredDatabase(const base::Context& ctx, const VerifyOptions& opts,
                                    const VerifyTarget& target);
VerifyReport VerifyRestoredDatabase(const base::Context& ctx, const VerifyOptions& opts,
                                    const VerifyTarget& target, const base::Clock& clock);

// "-t" and the timeout in whole seconds (rounded, at least 1); nothing for no timeout.
std::vector<std::string> verifyTimeoutArgs(base::Duration timeout);

// The pure assessments of the checks' facts.
struct DatabaseStateFacts {
  bool Found = false;
  std::string State;
  std::string UserAccess;
  std::string RecoveryModel;
  bool ReadOnly = false;
};
struct ObjectCountFacts {
  int64_t Tables = 0;
  int64_t Views = 0;
  int64_t Procedures = 0;
};
// The run of one check's statement.
struct VerifyStatementRun {
  std::string Output;  // trimmed
  base::Error Err;
  int64_t ElapsedMS = 0;
};
VerifyCheck assessDatabaseState(const std::string& database, const VerifyStatementRun& run,
                                const DatabaseStateFacts& facts);
VerifyCheck assessObjectCounts(const VerifyStatementRun& run, const ObjectCountFacts& facts);
VerifyCheck assessDBCC(const VerifyStatementRun& run, bool physical_only);
VerifyCheck assessTableCounts(const std::vector<TableCount>& counts,
                              const std::vector<std::string>& problems);

// Readers of the checks' outputs.
std::string firstPipeLine(std::string_view output);
std::string partAt(std::string_view line, size_t index);
int64_t parseInt64OrZero(std::string_view text);

}  // namespace brennix::datasource::sqlserver
