/*
 * Turns a restore request into an ordered list of RESTORE statements and runs them one by one
 * through the SQL command-line tool. Building the plan touches neither disk nor server; execution
 * then checks the files locally, probes the full backup through the instance, runs the steps and
 * confirms that the database exists, and a failure at one stage ends the run. The steps depend on
 * each other through the restoring state that NORECOVERY leaves on the server, so their order is
 * fixed. Choosing logs by the time in their names is a separate helper: execution takes the
 * request's logs in the order given.
 */
#include "internal/datasource/sqlserver/pitr.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/restore_common.h"
#include "internal/datasource/sqlserver/staging.h"
#include "internal/datasource/sqlserver/statements.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/datasource/sqlserver/tool.h"
#include "internal/logger/logger.h"

namespace brennix::datasource::sqlserver {

std::string restoreStepLabel(std::string_view kind) {
  if (kind == kRestoreStepFull) return "全量备份";
  if (kind == kRestoreStepDiff) return "差异备份";
  if (kind == kRestoreStepLog) return "事务日志";
  return std::string(kind);
}

// NORECOVERY keeps the database ready for the next log, while RECOVERY brings it online, after
// which no further log can be applied. STOPAT is repeated on each log, and a log that ends before
// that time is applied whole. The layout has no fraction, so parts of a second in stop_at are
// dropped.
std::string buildRestoreLogSQL(std::string_view database, std::string_view path,
                               const base::Time& stop_at, bool recovery) {
  // The clock reading as the request holds it: SQL Server reads STOPAT in its own local time.
  return fmt::format("RESTORE LOG {} FROM DISK={} WITH STOPAT={}, {};",
                     quoteSQLIdentifier(database), quoteSQLStringLiteral(path),
                     quoteSQLStringLiteral(stop_at.Format("2006-01-02T15:04:05")),
                     recovery ? "RECOVERY" : "NORECOVERY");
}

Result<PointInTimeRestorePlan> BuildPointInTimeRestorePlan(const RestoreRequest& req) {
  PointInTimeRestorePlan plan;
  plan.Database = TrimWhiteSpace(req.Database);
  if (plan.Database.empty()) return base::Fail("database name is required");
  std::string full = TrimWhiteSpace(req.FullBackup);
  if (full.empty()) return base::Fail("full backup is required");
  if (req.StopAt.IsZero()) return base::Fail("stop time is required");
  if (req.LogBackups.empty()) {
    return base::Fail("point-in-time restore requires at least one log backup");
  }
  plan.StopAt = req.StopAt;

  // The request's Replace flag and file relocations apply to this step alone, since it is the one
  // that creates the database files.
  plan.Steps.push_back(
      {std::string(kRestoreStepFull), full,
       buildRestoreDatabaseSQL(plan.Database, full, false, req.Replace, req.Relocations), false});
  if (std::string diff = TrimWhiteSpace(req.DiffBackup); !diff.empty()) {
    // The full step has just created the database in the restoring state; the differential
    // restore onto it always replaces.
    plan.Steps.push_back({std::string(kRestoreStepDiff), diff,
                          buildRestoreDatabaseSQL(plan.Database, diff, false, true, {}), false});
  }
  // A blank entry fails the plan instead of being skipped, because a missing link would break the
  // log chain. For {"a.trn", " "} the error names log backup 2, counted from one.
  for (size_t i = 0; i < req.LogBackups.size(); ++i) {
    std::string log = TrimWhiteSpace(req.LogBackups[i]);
    if (log.empty()) return base::Fail(fmt::format("log backup {} is empty", i + 1));
    bool last = i + 1 == req.LogBackups.size();
    plan.Steps.push_back({std::string(kRestoreStepLog), log,
                          buildRestoreLogSQL(plan.Database, log, req.StopAt, last), last});
  }
  return plan;
}

// Reads the time from the last pair of "_" parts that parses as date and time.
// "Sales_log_20240102_030405.trn.zip.enc" loses ".enc", ".zip" and ".trn", splits into four parts,
// and the last two give 03:04:05 on 2 January 2024.
base::Time SQLBackupTimestamp(std::string_view name) {
  std::string text = base::ReplaceAll(name, "\\", "/");
  if (size_t slash = text.find_last_of('/'); slash != std::string::npos) {
    text.erase(0, slash + 1);
  }
  text = base::ToLower(text);
  // The suffixes come off from the outside in. Trying ".zip" first would miss it behind ".enc",
  // and ".trn" would then stay attached to the time.
  text = base::TrimSuffix(text, ".enc");
  text = base::TrimSuffix(text, ".zip");
  if (size_t dot = text.find_last_of('.'); dot != std::string::npos) text.resize(dot);
  std::vector<std::string> parts = base::Split(text, "_");
  // i is one past the pair being tried, so stopping at 2 keeps i - 2 from wrapping below zero, and
  // a name with fewer than two parts skips the loop. For "x_20240102_030405_copy_2" the pairs
  // "copy_2" and "030405_copy" fail before the real one is reached.
  for (size_t i = parts.size(); i >= 2; --i) {
    auto t = base::ParseInLocal("20060102_150405", parts[i - 2] + "_" + parts[i - 1]);
    if (t) return *t;
  }
  return {};
}

// Sorts the logs by time and takes them up to the first one at or after the stop time. With logs
// at 01:00, 02:00 and 03:00, a stop at 02:30 takes all three, while a stop at 02:00 ends with the
// second.
std::vector<std::string> SelectLogBackupsForStopAt(const std::vector<std::string>& paths,
                                                   const base::Time& stop_at) {
  struct Timed {
    std::string path;
    base::Time time;
  };
  std::vector<Timed> timed;
  for (const std::string& p : paths) {
    std::string path = TrimWhiteSpace(p);
    if (path.empty()) continue;
    base::Time t = SQLBackupTimestamp(path);
    timed.push_back({std::move(path), t});
  }
  // The zero time sorts before every real time, so untimed names come first.
  std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) {
    // Logs with the same time are ordered by path, so the result does not depend on the input
    // order.
    if (a.time != b.time) return a.time < b.time;
    return a.path < b.path;
  });
  std::vector<std::string> out;
  for (Timed& t : timed) {
    // An untimed log never ends the walk, since its name cannot show that it reaches the stop
    // time.
    bool before = t.time.IsZero() || t.time < stop_at;
    out.push_back(std::move(t.path));
    if (!before) break;  // this log backup holds the stop time
  }
  return out;
}

Error validatePointInTimeFiles(const PointInTimeRestorePlan* plan) {
  if (plan == nullptr) return Error::New("恢复计划为空");
  for (const RestoreStep& step : plan->Steps) {
    if (step.FilePath.empty()) continue;
    // The first file that fails ends the check. The cause is wrapped, so a caller can still test
    // for a missing file.
    if (auto info = StatLocalFile(step.FilePath); !info) {
      return base::WrapText(fmt::format("恢复所需的备份文件不可读（{}）: {}",
                                        restoreStepLabel(step.Kind), info.error().message()),
                            info.error());
    }
  }
  return {};
}

// Early returns carry no outcome; once the outcome is filled in below, each return includes it, so
// a caller can see how far the restore got.
PointInTimeRestoreResult ExecutePointInTimeRestore(const base::Context& ctx,
                                                   const RestoreRequest& req) {
  auto plan = BuildPointInTimeRestorePlan(req);
  if (!plan) return {std::nullopt, plan.error()};
  if (Error err = validatePointInTimeFiles(&*plan)) return {std::nullopt, err};

  // The instance must be able to read the full backup itself; otherwise the first statement
  // would fail only after the target database has been touched.
  RestoreFileProbe probe = ProbeRestoreFiles(ctx, plan->Steps.front().FilePath, req);
  if (probe.err) {
    std::string text = "执行前校验失败: " + probe.err.message();
    if (!probe.hint.empty()) text += "\n" + probe.hint;
    return {std::nullopt, Error::New(std::move(text))};
  }

  PointInTimeRestoreOutcome outcome;
  outcome.Database = plan->Database;
  outcome.StopAt = plan->StopAt.Format(base::kLayoutDateTime);
  outcome.TotalSteps = static_cast<int64_t>(plan->Steps.size());
  const std::string tool = findSQLToolStatic();
  const std::string connection = restoreConnection(req);
  const SQLToolAuth auth = sqlToolAuth(tool, req.User, req.Password);

  for (const RestoreStep& step : plan->Steps) {
    std::vector<std::string> args = {"-S", connection, "-Q", step.SQL};
    args.insert(args.end(), auth.args.begin(), auth.args.end());
    SQLToolOutput r = RunSQLTool(ctx, tool, std::move(args), auth.env, SQLToolStreams::kCombined);
    std::string output = decodeSQLToolOutput(r.output);
    const std::string label = restoreStepLabel(step.Kind);
    // Stores what is needed to diagnose the step before either failure return copies the outcome.
    auto record_failure = [&] {
      outcome.FailedStepKind = step.Kind;
      outcome.FailedStepSQL = step.SQL;
      outcome.Output = output;
    };
    if (r.err) {
      record_failure();
      return {outcome, base::WrapText(fmt::format("执行 {} 恢复步骤失败: {}\n输出: {}", label,
                                                  r.err.message(), output),
                                      r.err)};
    }
    // The tool can exit normally although the server reported an error, so its text is searched
    // too. Without this, a failed step would count as done and the next one would run on a wrong
    // state.
    if (Error marker = sqlToolOutputError(output)) {
      record_failure();
      return {outcome, base::Wrap(fmt::format("执行 {} 恢复步骤失败", label), marker)};
    }
    // Counted after both checks, so on failure this is the number of steps completed before the
    // failed one.
    ++outcome.ExecutedSteps;
    logger::Info("按时间点恢复步骤完成 (%s, %s): %s", label, plan->Database, step.FilePath);
  }

  // Asked of the instance the steps ran on (the catalogue builds its own connection text).
  ServerAndInstance target = RequestServerAndInstance(req);
  auto exists =
      DatabaseExists(target.server, target.instance, req.User, req.Password, plan->Database);
  // Being unable to ask is reported apart from a clear "not there" below. In both cases the steps
  // have already run, and the outcome says so.
  if (!exists) {
    return {outcome,
            base::WrapText(fmt::format("恢复命令已执行，但无法确认目标数据库 {} 是否存在: {}",
                                       plan->Database, exists.error().message()),
                           exists.error())};
  }
  if (!*exists) {
    return {outcome, Error::New(fmt::format("恢复命令已执行，但未找到数据库 {}；请检查 SQL Server "
                                            "输出与数据文件路径",
                                            plan->Database))};
  }
  return {outcome, {}};
}

}  // namespace brennix::datasource::sqlserver
