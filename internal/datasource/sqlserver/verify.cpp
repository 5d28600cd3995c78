/*
 * Checks a restored database by running statements through the SQL tool and collects the findings
 * in a VerifyReport. VerifyRestoredDatabase asks for state, object counts, consistency and
 * key-table row counts in that order; VerifyRunner runs each statement, small parsers turn the
 * text into facts, and the assess functions turn facts into a check. A blank database name or a
 * failed state check ends the work early, while later failures are recorded and the next check
 * still runs. The verdict is worked out from the collected checks, so it has to come after the
 * last one is added.
 */
#include "internal/datasource/sqlserver/verify.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/diagnose.h"
#include "internal/datasource/sqlserver/restore_common.h"
#include "internal/datasource/sqlserver/staging.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/datasource/sqlserver/tool.h"
#include "internal/logger/logger.h"

namespace brennix::datasource::sqlserver {

namespace {

// The columns are joined by "|" into one line such as "ONLINE|MULTI_USER|FULL|0", and their order
// has to match the indexes given to partAt. SET NOCOUNT ON matters: for an unknown database a
// row-count notice would otherwise be the first line found, and the database would seem to exist.
constexpr const char* kStateSQL =
    "SET NOCOUNT ON; SELECT state_desc + N'|' + user_access_desc + N'|' + recovery_model_desc + "
    "N'|' + CONVERT(VARCHAR(1), is_read_only) FROM sys.databases WHERE name = {}";
// The catalog views list the objects of the current database, hence the USE. The name goes in as a
// bracketed identifier here, while the state query compares it as a string literal.
constexpr const char* kObjectCountSQL =
    "SET NOCOUNT ON; USE {}; SELECT CONVERT(VARCHAR(20), COUNT(*)) + N'|' + CONVERT(VARCHAR(20), "
    "(SELECT COUNT(*) FROM sys.views)) + N'|' + CONVERT(VARCHAR(20), (SELECT COUNT(*) FROM "
    "sys.procedures)) FROM sys.tables";
// COUNT_BIG returns a bigint, so tables with more than 2,147,483,647 rows do not overflow the
// count.
constexpr const char* kTableCountSQL =
    "SET NOCOUNT ON; USE {}; SELECT CONVERT(VARCHAR(20), COUNT_BIG(*)) FROM {}.{}";

// The check names reach the report's reader, both as the name of a check and inside the blocking
// entries.
constexpr const char* kStateCheck = "数据库状态";
constexpr const char* kObjectCheck = "对象数量";
constexpr const char* kDBCCCheck = "一致性检查";
constexpr const char* kKeyTableCheck = "关键表行数";

// Runs the statements of one verification with the same connection, login and time limit.
class VerifyRunner {
 public:
  // The tool is looked up once, so the statements of one verification share the same executable.
  // The clock is held by reference and has to outlive the runner.
  VerifyRunner(const VerifyTarget& target, base::Duration timeout, const base::Clock& clock)
      : tool_(findSQLToolStatic()),
        connection_(restoreConnection(target.asRestoreRequest())),
        user_(target.User),
        password_(target.Password),
        timeout_args_(verifyTimeoutArgs(timeout)),
        clock_(clock) {}

  // The run's result and whether a failure came from an error marker in the output.
  VerifyStatementRun Run(const std::string& statement, bool value_args, bool* marker = nullptr) {
    std::vector<std::string> args = {"-Q", statement};
    // These switches drop the column headers and the padding, which the parsers rely on. The DBCC
    // run goes without them, as its text is at most shown to the user.
    if (value_args) args.insert(args.end(), {"-h", "-1", "-W"});
    args.insert(args.end(), timeout_args_.begin(), timeout_args_.end());
    const base::Time begun = clock_.Now();
    StaticRun run = RunStaticStatement(tool_, connection_, user_, password_, args);
    VerifyStatementRun out;
    // The time covers the whole child process, including its start and login, not just the
    // statement.
    out.ElapsedMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - begun).count();
    // The output is kept for a failed run too, because FailureDetail prefers it to the error
    // message.
    out.Output = base::TrimSpace(run.output);
    out.Err = run.err;
    if (marker != nullptr) *marker = run.marker;
    return out;
  }

 private:
  std::string tool_;
  std::string connection_;
  std::string user_;
  std::string password_;
  std::vector<std::string> timeout_args_;
  const base::Clock& clock_;
};

// The tool's own text usually says best what went wrong, so the prefix and error message are used
// just when there is no output, as after a failed start.
std::string FailureDetail(const VerifyStatementRun& run, std::string_view prefix) {
  if (!run.Output.empty()) return CutToolOutput(run.Output);
  return fmt::format("{}: {}", prefix, run.Err.message());
}

// A failure outranks a warning and a warning outranks a pass; a skipped check changes nothing.
// Pass, warning, skipped gives a warning, and one failure anywhere gives a failure. Usable needs a
// full pass, so a single warning already clears it. Entries are appended to Blocking, so a second
// call on the same report would repeat them.
void SummarizeVerifyChecks(VerifyReport& report) {
  std::string verdict(kCheckPass);
  for (const VerifyCheck& c : report.Checks) {
    if (c.Status == kCheckFail) {
      verdict = kCheckFail;
      report.Blocking.push_back(c.Name + "未通过");
    } else if (c.Status == kCheckWarning && verdict == kCheckPass) {
      verdict = kCheckWarning;
    }
  }
  report.Overall = verdict;
  report.Usable = verdict == kCheckPass;
}

std::string ElapsedText(base::Duration d) {
  return base::FormatDuration(base::RoundDuration(d, std::chrono::milliseconds(1)));
}

}  // namespace

// Builds "server\instance/database" from trimmed parts. A blank server with a default instance and
// the database Sales gives "./Sales".
std::string VerifyTarget::DisplayName() const {
  std::string name = TrimWhiteSpace(Server);
  if (name.empty()) name = ".";
  if (std::string instance = TrimWhiteSpace(Instance); !IsDefaultInstance(instance)) {
    name += "\\" + instance;
  }
  return name + "/" + TrimWhiteSpace(Database);
}

// Carries over the connection fields untrimmed so that restoreConnection can build the connection
// from them; the other fields of the request keep their defaults.
RestoreRequest VerifyTarget::asRestoreRequest() const {
  RestoreRequest req;
  req.Server = Server;
  req.Instance = Instance;
  req.User = User;
  req.Password = Password;
  req.Database = Database;
  return req;
}

// The ordered JSON type keeps the keys in the order they are assigned here. A reader has to expect
// "remedy" to be absent when there is no advice.
void to_json(nlohmann::ordered_json& j, const VerifyCheck& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.Name;
  j["status"] = c.Status;
  j["detail"] = c.Detail;
  if (!c.Remedy.empty()) j["remedy"] = c.Remedy;
  j["durationMs"] = c.DurationMS;
}

void to_json(nlohmann::ordered_json& j, const TableCount& c) {
  j = nlohmann::ordered_json::object();
  j["schema"] = c.Schema;
  j["table"] = c.Table;
  j["actual"] = c.Actual;
  j["expected"] = c.Expected;
  j["matched"] = c.Matched;
}

// "checks" is written even when empty, whereas "tableCounts" and "blocking" are left out when they
// have no entries.
void to_json(nlohmann::ordered_json& j, const VerifyReport& r) {
  j = nlohmann::ordered_json::object();
  j["target"] = r.Target;
  j["database"] = r.Database;
  j["overall"] = r.Overall;
  j["usable"] = r.Usable;
  j["checks"] = nlohmann::ordered_json::array();
  for (const VerifyCheck& c : r.Checks) j["checks"].push_back(c);
  if (!r.TableCounts.empty()) {
    j["tableCounts"] = nlohmann::ordered_json::array();
    for (const TableCount& c : r.TableCounts) j["tableCounts"].push_back(c);
  }
  if (!r.Blocking.empty()) j["blocking"] = r.Blocking;
  j["startedAt"] = r.StartedAt;
  j["elapsed"] = r.Elapsed;
}

// No positive timeout means no "-t" at all. Otherwise the limit is rounded to whole seconds with a
// floor of 1: 2.6 s gives 3, and 0.4 s would round to 0 but gives 1.
std::vector<std::string> verifyTimeoutArgs(base::Duration timeout) {
  if (timeout <= base::Duration::zero()) return {};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     base::RoundDuration(timeout, std::chrono::seconds(1)))
                     .count();
  return {"-t", std::to_string(std::max<int64_t>(seconds, 1))};
}

// A line with a "|" wins wherever it stands, so messages printed before the result do not get in
// the way. Without one, the first line that is not blank is returned, which serves the plain row
// count, and no output gives "".
std::string firstPipeLine(std::string_view output) {
  std::string first_non_empty;
  for (const std::string& raw : splitLines(output)) {
    std::string line = trimSpace(raw);
    if (line.find('|') != std::string::npos) return line;
    if (first_non_empty.empty()) first_non_empty = std::move(line);
  }
  return first_non_empty;
}

// An index past the end gives an empty string, so a short line leaves the later facts blank
// instead of reading out of range.
std::string partAt(std::string_view line, size_t index) {
  std::vector<std::string> parts = base::Split(line, "|");
  return index < parts.size() ? base::TrimSpace(parts[index]) : std::string();
}

// Anything but a whole decimal integer counts as 0, so an empty answer to the object query is
// judged as a database without tables.
int64_t parseInt64OrZero(std::string_view text) {
  return ParseDecimalInt(base::TrimSpace(text)).value_or(0);
}

// The first matching branch decides. The run's error comes first because the facts are unset after
// a failure and would read as a missing database. An online database that is both SINGLE_USER and
// read-only is reported for SINGLE_USER alone.
VerifyCheck assessDatabaseState(const std::string& database, const VerifyStatementRun& run,
                                const DatabaseStateFacts& facts) {
  VerifyCheck c{kStateCheck, "", "", "", run.ElapsedMS};
  if (run.Err) {
    c.Status = kCheckFail;
    c.Detail = FailureDetail(run, "无法读取数据库状态");
    c.Remedy = "请确认目标实例可连接、账号口令正确。";
  } else if (!facts.Found) {
    c.Status = kCheckFail;
    c.Detail = fmt::format("实例上找不到数据库 {}，恢复可能没有真正落库", database);
    c.Remedy = "请确认恢复目标库名是否正确，并检查恢复语句是否报错。";
  } else if (!base::EqualFold(facts.State, "ONLINE")) {
    c.Status = kCheckFail;
    c.Detail = fmt::format("数据库 {} 当前状态为 {}，不是 ONLINE", database, facts.State);
    c.Remedy = "数据库可能仍在恢复中或处于恢复挂起状态，请等待恢复完成或检查恢复语句。";
  } else if (base::EqualFold(facts.UserAccess, "SINGLE_USER")) {
    c.Status = kCheckWarning;
    c.Detail = fmt::format("ONLINE，但处于 SINGLE_USER 模式（恢复模式 {}）", facts.RecoveryModel);
    c.Remedy = "切换生产库前请恢复为 MULTI_USER，否则业务连接会被拒绝。";
  } else if (facts.ReadOnly) {
    c.Status = kCheckWarning;
    c.Detail = fmt::format("ONLINE，但当前为只读（恢复模式 {}）", facts.RecoveryModel);
    c.Remedy = "若该库需要承载写入，请先解除只读。";
  } else {
    c.Status = kCheckPass;
    c.Detail =
        fmt::format("ONLINE，访问模式 {}，恢复模式 {}", facts.UserAccess, facts.RecoveryModel);
  }
  return c;
}

// The table count alone decides: a database with views or procedures but no tables still fails.
VerifyCheck assessObjectCounts(const VerifyStatementRun& run, const ObjectCountFacts& facts) {
  VerifyCheck c{kObjectCheck, "", "", "", run.ElapsedMS};
  if (run.Err) {
    c.Status = kCheckFail;
    c.Detail = FailureDetail(run, "无法统计数据库对象");
    c.Remedy = "请确认账号对该数据库有读取权限。";
  } else if (facts.Tables != 0) {
    c.Status = kCheckPass;
    c.Detail = fmt::format("{} 张表、{} 个视图、{} 个存储过程", facts.Tables, facts.Views,
                           facts.Procedures);
  } else {
    c.Status = kCheckFail;
    c.Detail = "数据库内没有任何用户表";
    c.Remedy = "恢复出的可能是空库，请确认备份文件与目标库名是否匹配。";
  }
  return c;
}

// The verdict rests on the run's error alone; the text of a successful run is not examined.
VerifyCheck assessDBCC(const VerifyStatementRun& run, bool physical_only) {
  VerifyCheck c{kDBCCCheck, "", "", "", run.ElapsedMS};
  if (run.Err) {
    c.Status = kCheckFail;
    c.Detail = FailureDetail(run, "执行 DBCC CHECKDB 失败");
    c.Remedy = "恢复出来的数据库存在一致性错误，不建议切换为生产库。";
  } else {
    c.Status = kCheckPass;
    c.Detail = physical_only ? "物理一致性检查通过（PHYSICAL_ONLY）" : "完整一致性检查通过";
  }
  return c;
}

// Differences give a warning, not a failure, which still keeps the report from being usable. The
// duration is 0 because the time of the single counts is not added up.
VerifyCheck assessTableCounts(const std::vector<TableCount>& counts,
                              const std::vector<std::string>& problems) {
  VerifyCheck c{kKeyTableCheck, "", "", "", 0};
  // Reached with no counts when the entries of a non-empty key-table list all have blank names.
  if (counts.empty()) {
    c.Status = kCheckSkipped;
    c.Detail = "未指定关键表";
  } else if (!problems.empty()) {
    c.Status = kCheckWarning;
    c.Detail = base::Join(problems, "；");
    c.Remedy = "确认这些表的业务含义；若表不存在说明恢复的备份与预期不符。";
  } else {
    c.Status = kCheckPass;
    c.Detail = fmt::format("已核对 {} 张表，行数与预期一致", counts.size());
  }
  return c;
}

VerifyReport VerifyRestoredDatabase(const base::Context& /*ctx*/, const VerifyOptions& opts,
                                    const VerifyTarget& target, const base::Clock& clock) {
  const base::Time started = clock.Now();
  VerifyReport report;
  report.Target = target.DisplayName();
  report.Database = TrimWhiteSpace(target.Database);
  report.StartedAt = LocalRFC3339(started);
  // Fills in the verdict and the elapsed time, so every return path has to call it after its last
  // check is added.
  auto finish = [&] {
    SummarizeVerifyChecks(report);
    report.Elapsed = ElapsedText(clock.Now() - started);
  };

  if (report.Database.empty()) {
    report.Checks.push_back({"参数检查", std::string(kCheckFail), "数据库名为空",
                             "请指定恢复后的数据库名后再执行验证。", 0});
    finish();
    // This replaces the generic entry that finish() has just appended, so the assignment has to
    // follow the call.
    report.Blocking = {"未指定待验证的数据库"};
    return report;
  }
  const std::string& db = report.Database;
  VerifyRunner runner(target, opts.Timeout, clock);

  // State. The name is compared trimmed, as every other statement names the database.
  {
    VerifyStatementRun run = runner.Run(fmt::format(kStateSQL, quoteSQLStringLiteral(db)), true);
    DatabaseStateFacts facts;
    if (!run.Err) {
      std::string line = firstPipeLine(run.Output);
      // An unknown name yields no row and hence no line, which is how a missing database is told
      // from a failed query.
      facts.Found = !line.empty();
      facts.State = partAt(line, 0);
      facts.UserAccess = partAt(line, 1);
      facts.RecoveryModel = partAt(line, 2);
      facts.ReadOnly = partAt(line, 3) == "1";
    }
    report.Checks.push_back(assessDatabaseState(db, run, facts));
    // The later statements need a database that can be opened, so they would just repeat this
    // failure in other words.
    if (report.Checks.back().Status == kCheckFail) {
      finish();
      return report;
    }
  }

  // Objects.
  {
    VerifyStatementRun run = runner.Run(fmt::format(kObjectCountSQL, quoteSQLIdentifier(db)), true);
    ObjectCountFacts facts;
    if (!run.Err) {
      std::string line = firstPipeLine(run.Output);
      facts = {parseInt64OrZero(partAt(line, 0)), parseInt64OrZero(partAt(line, 1)),
               parseInt64OrZero(partAt(line, 2))};
    }
    // Failed counts do not end the verification; the consistency check may still tell the reader
    // more.
    report.Checks.push_back(assessObjectCounts(run, facts));
  }

  // Consistency.
  if (opts.SkipDBCC) {
    // A skipped check leaves the verdict alone, so a report can be usable without DBCC having run.
    report.Checks.push_back(
        {kDBCCCheck, std::string(kCheckSkipped), "按配置跳过 DBCC CHECKDB", "", 0});
  } else {
    report.Checks.push_back(
        assessDBCC(runner.Run(dbccCheckDBSQL(db, opts.PhysicalOnly), false), opts.PhysicalOnly));
  }

  // Key tables.
  if (!opts.KeyTables.empty()) {
    // With an empty key-table list no such check appears in the report at all.
    std::vector<std::string> problems;
    for (const TableExpect& want : opts.KeyTables) {
      std::string table = TrimWhiteSpace(want.Table);
      // Entries with a blank table name are passed over without a count or a problem.
      if (table.empty()) continue;
      std::string schema = TrimWhiteSpace(want.Schema);
      if (schema.empty()) schema = "dbo";
      bool marker = false;
      VerifyStatementRun run =
          runner.Run(fmt::format(kTableCountSQL, quoteSQLIdentifier(db), quoteSQLIdentifier(schema),
                                 quoteSQLIdentifier(table)),
                     true, &marker);
      TableCount count{schema, table, 0, want.Expected, false};
      // Without a marker the tool itself failed, so its message is passed on. With a marker SQL
      // Server rejected the statement, which is reported as a table that is absent or unreadable.
      if (run.Err && !marker) {
        problems.push_back(fmt::format("{}.{} 无法统计: {}", schema, table, run.Err.message()));
      } else if (run.Err) {
        problems.push_back(fmt::format("{}.{} 不存在或不可读", schema, table));
      } else {
        count.Actual = parseInt64OrZero(firstPipeLine(run.Output));
        // A negative expectation means that any row count will do: -1 against 500 rows matches,
        // while 0 against 500 is a problem.
        count.Matched = want.Expected < 0 || want.Expected == count.Actual;
        if (!count.Matched) {
          problems.push_back(
              fmt::format("{}.{} 行数 {}，预期 {}", schema, table, count.Actual, want.Expected));
        }
      }
      // A table that could not be counted is listed too, with 0 rows and not matched, so the
      // report shows what was asked for.
      report.TableCounts.push_back(std::move(count));
    }
    report.Checks.push_back(assessTableCounts(report.TableCounts, problems));
  }

  // Has to come before the log line, which prints the verdict and the elapsed time set here.
  finish();
  logger::Info("恢复后验证 %s: %s（%d 项检查，耗时 %s）", report.Target, report.Overall,
               report.Checks.size(), report.Elapsed);
  return report;
}

// Runs the same verification on the system clock; the longer form lets a caller supply the time
// source.
VerifyReport VerifyRestoredDatabase(const base::Context& ctx, const VerifyOptions& opts,
                                    const VerifyTarget& target) {
  return VerifyRestoredDatabase(ctx, opts, target, base::SystemClock());
}

}  // namespace brennix::datasource::sqlserver
