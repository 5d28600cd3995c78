/*
 * Gathers facts about a SQL Server instance before a restore and turns them into a list of checks
 * with a ready verdict, and runs DBCC CHECKDB over a list of databases. Asking and judging are
 * kept apart: DiagnoseRestorePermissions fills a facts record step by step, and
 * assembleRestoreDiagnosis draws the conclusions from that record alone. The role query comes
 * first and doubles as the connection test, since later questions depend on its success. Failures
 * end up as entries in the result instead of being returned as errors. The to_json functions fix
 * the order of the keys and drop some empty texts.
 */
#include "internal/datasource/sqlserver/diagnose.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/restore_common.h"
#include "internal/datasource/sqlserver/staging.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/datasource/sqlserver/tool.h"
#include "internal/logger/logger.h"

namespace brennix::datasource::sqlserver {

namespace {

// The three values are joined into one column with bars so that a single line carries them:
// app|0|1 means login app, not sysadmin, but dbcreator. ISNULL is needed because concatenating a
// NULL would normally turn the whole line into NULL.
constexpr const char* kServerRolesSQL =
    "SET NOCOUNT ON; SELECT CONVERT(NVARCHAR(128), SUSER_SNAME()) + N'|' + CONVERT(VARCHAR(8), "
    "ISNULL(IS_SRVROLEMEMBER(N'sysadmin'), 0)) + N'|' + CONVERT(VARCHAR(8), "
    "ISNULL(IS_SRVROLEMEMBER(N'dbcreator'), 0))";
// IS_ROLEMEMBER answers for the current database, so USE has to come first in the same batch. The
// placeholder takes an already quoted identifier.
constexpr const char* kDatabaseRolesSQL =
    "SET NOCOUNT ON; USE {}; SELECT CONVERT(VARCHAR(8), ISNULL(IS_ROLEMEMBER(N'db_owner'), 0)) + "
    "N'|' + CONVERT(VARCHAR(8), ISNULL(IS_ROLEMEMBER(N'db_backupoperator'), 0))";

// For sqlcmd, -h -1 suppresses the column headers and -W strips trailing blanks, leaving little
// besides the joined values.
const std::vector<std::string> kValueArgs = {"-h", "-1", "-W"};

std::vector<std::string> StatementArgs(const std::string& statement,
                                       const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-Q", statement};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Keeps only lines with a bar, which filters out row counts and notices such as the one that USE
// prints.
std::vector<std::string> PipeLines(std::string_view output) {
  std::vector<std::string> lines;
  for (const std::string& raw : splitLines(output)) {
    std::string line = trimSpace(raw);
    if (line.find('|') != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

// A missing field reads as empty text. Compared with "1" it gives false, so a truncated answer
// withholds a role rather than granting it or reading past the end.
std::string Part(const std::vector<std::string>& parts, size_t i) {
  return i < parts.size() ? trimSpace(parts[i]) : std::string();
}

const char* Bool(bool v) { return v ? "true" : "false"; }

std::string DurationText(base::Duration d, base::Duration unit) {
  return base::FormatDuration(base::RoundDuration(d, unit));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DiagnosticCheck& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.Name;
  j["status"] = c.Status;
  j["detail"] = c.Detail;
  if (!c.Remedy.empty()) j["remedy"] = c.Remedy;
}

void to_json(nlohmann::ordered_json& j, const RestoreDiagnosis& d) {
  j = nlohmann::ordered_json::object();
  j["target"] = d.Target;
  j["database"] = d.Database;
  if (!d.BackupPath.empty()) j["backupPath"] = d.BackupPath;
  j["ready"] = d.Ready;
  // Set to an array explicitly, because without any checks the key would otherwise hold null
  // instead of an empty list.
  j["checks"] = nlohmann::ordered_json::array();
  for (const DiagnosticCheck& c : d.Checks) j["checks"].push_back(c);
  if (!d.BlockingText.empty()) j["blockingText"] = d.BlockingText;
  j["generatedAt"] = d.GeneratedAt;
}

void to_json(nlohmann::ordered_json& j, const IntegrityCheckResult& r) {
  j = nlohmann::ordered_json::object();
  j["database"] = r.Database;
  j["status"] = r.Status;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  if (!r.Remedy.empty()) j["remedy"] = r.Remedy;
  j["duration"] = r.Duration;
}

void to_json(nlohmann::ordered_json& j, const IntegrityCheckSummary& s) {
  j = nlohmann::ordered_json::object();
  j["target"] = s.Target;
  j["startedAt"] = s.StartedAt;
  j["elapsed"] = s.Elapsed;
  j["passed"] = s.Passed;
  j["failed"] = s.Failed;
  j["skipped"] = s.Skipped;
  j["results"] = nlohmann::ordered_json::array();
  for (const IntegrityCheckResult& r : s.Results) j["results"].push_back(r);
  j["healthy"] = s.Healthy;
}

// Runs the server query and, when a database is named, the database query. Only a failure of the
// first makes the whole call fail.
Result<RestoreRoleFacts> queryRestoreRoles(const std::string& tool, const std::string& connection,
                                           std::string_view user, std::string_view password,
                                           std::string_view database) {
  StaticRun run = RunStaticStatement(tool, connection, user, password,
                                     StatementArgs(kServerRolesSQL, kValueArgs));
  if (run.err) return base::Fail(run.err);
  std::vector<std::string> lines = PipeLines(run.output);
  // The tool can succeed and still print no joined line; without this test, lines.back() would be
  // called on an empty vector.
  if (lines.empty()) return base::Fail("SQL Server 未返回角色信息");
  std::vector<std::string> parts = base::Split(lines.back(), "|");
  RestoreRoleFacts facts;
  facts.Login = Part(parts, 0);
  facts.SysAdmin = Part(parts, 1) == "1";
  facts.DBCreator = Part(parts, 2) == "1";

  if (!TrimWhiteSpace(database).empty()) {
    // Fails when the database does not exist yet; the flags then stay false.
    StaticRun db = RunStaticStatement(
        tool, connection, user, password,
        StatementArgs(fmt::format(kDatabaseRolesSQL, quoteSQLIdentifier(database)), kValueArgs));
    if (!db.err) {
      for (const std::string& line : PipeLines(db.output)) {
        std::vector<std::string> flags = base::Split(line, "|");
        facts.DBOwner = Part(flags, 0) == "1";
        facts.DBBackupOperator = Part(flags, 1) == "1";
      }
    }
  }
  return facts;
}

// Accepts both separators whatever system this program runs on, as the path belongs to the server.
// D:\SQLData\a.mdf gives D:\SQLData and D:\a.mdf gives D:, while a bare a.mdf, or a path whose
// only separator is its first character, gives an empty text.
std::string filepathDir(std::string_view path) {
  std::string p = TrimWhiteSpace(path);
  size_t cut = p.find_last_of("\\/");
  if (cut == std::string::npos || cut == 0) return "";
  return p.substr(0, cut);
}

// Accepts UNC paths and drive paths. A bare D: has to pass, since filepathDir returns exactly that
// for a file in the root of a drive; D:data is refused because it is relative to the drive's
// current directory.
bool isAbsoluteSQLPath(std::string_view path) {
  if (path.starts_with("\\\\")) return true;
  if (path.size() < 2 || path[1] != ':') return false;
  return path.size() == 2 || path[2] == '\\' || path[2] == '/';
}

// Works from the facts alone, without touching the server or the disk, so each outcome can be
// produced by filling in a record.
RestoreDiagnosis assembleRestoreDiagnosis(const RestoreDiagnosisFacts& facts,
                                          const base::Time& generated_at) {
  RestoreDiagnosis d;
  d.Target = facts.Target;
  d.Database = facts.Database;
  d.BackupPath = facts.BackupPath;
  d.GeneratedAt = LocalRFC3339(generated_at);
  std::vector<std::string> blocking;
  // The last argument decides readiness: a check with a block text stops the restore, one without
  // it only informs. Each failing check below passes such a text and no warning does; a new
  // failing check needs one too, or Ready stays true.
  auto add = [&](std::string name, std::string_view status, std::string detail,
                 std::string remedy = "", std::string block = "") {
    d.Checks.push_back(
        {std::move(name), std::string(status), std::move(detail), std::move(remedy)});
    if (!block.empty()) blocking.push_back(std::move(block));
  };
  const bool has_db = !facts.Database.empty();

  // Connection and roles.
  if (!facts.Roles) {
    add("连接与角色", kCheckFail, "无法读取服务器角色: " + facts.Roles.error().message(),
        "请确认 SQL Server 正在运行、账号口令正确，并且允许远程/本地连接。", "无法连接目标实例");
  } else if (facts.Roles->SysAdmin) {
    add("连接与角色", kCheckPass,
        fmt::format("以 {} 连接成功，具备 sysadmin 权限", facts.Roles->Login));
  } else if (facts.Roles->DBCreator) {
    add("连接与角色", kCheckPass,
        fmt::format("以 {} 连接成功，具备 dbcreator 权限", facts.Roles->Login));
  } else {
    const RestoreRoleFacts& r = *facts.Roles;
    std::string detail = fmt::format("以 {} 连接成功", r.Login.empty() ? "当前账号" : r.Login);
    if (has_db) {
      detail += fmt::format("；对 {} 的 db_owner={}，db_backupoperator={}", facts.Database,
                            Bool(r.DBOwner), Bool(r.DBBackupOperator));
    }
    // Without a target database the ownership flags say nothing, so the result is a warning. The
    // same holds for a db_owner, while a login with neither server role nor ownership blocks. The
    // db_backupoperator flag is shown in the detail but does not affect the outcome.
    if (!has_db || r.DBOwner) {
      add("连接与角色", kCheckWarning, detail,
          "建议使用 sysadmin 或 dbcreator 账号执行恢复；只有 db_owner "
          "时无法覆盖已被占用的数据库。");
    } else {
      add("连接与角色", kCheckFail, detail,
          "请改用具备 sysadmin 或 dbcreator 的账号，或为目标数据库授予 db_owner 后再恢复。",
          "账号缺少 sysadmin/dbcreator/db_owner 权限");
    }
  }

  // The backup file, as this machine and the instance see it.
  if (facts.BackupPath.empty()) {
    add("备份文件可读性", kCheckSkipped, "未提供备份文件路径，已跳过");
  } else if (facts.LocalFileErr) {
    add("备份文件可读性", kCheckFail, "本机无法读取备份文件: " + facts.LocalFileErr.message(),
        "请确认备份文件仍然存在且当前用户有读取权限。", "本机读不到备份文件");
  } else if (facts.ProbeErr) {
    // A hint from the probe is closer to the actual cause, so the general advice is used only when
    // the hint is blank.
    std::string remedy = base::TrimSpace(facts.ProbeHint).empty()
                             ? "请把备份文件放到 SQL Server 服务账号可访问的路径；远程实例需要配置 "
                               "UNC 暂存目录并授予读取权限。"
                             : facts.ProbeHint;
    add("备份文件可读性", kCheckFail, "SQL Server 无法读取该备份文件: " + facts.ProbeErr.message(),
        remedy, "目标实例读不到备份文件");
  } else {
    add("备份文件可读性", kCheckPass, "SQL Server 成功读取备份文件列表");
  }

  // The target database.
  if (has_db && facts.Roles && facts.Exists) {
    // Two levels are in play: the outer optional tells whether the question was asked, the inner
    // result whether it was answered. An unanswered question is only a warning, since the database
    // may well be absent.
    const Result<bool>& exists = *facts.Exists;
    if (!exists) {
      add("目标数据库状态", kCheckWarning,
          fmt::format("无法确认数据库 {} 是否存在: {}", facts.Database, exists.error().message()),
          "恢复前请自行确认目标库状态，必要时勾选覆盖（REPLACE）。");
    } else if (*exists) {
      const std::string remedy =
          "请勾选“目标数据库已存在时覆盖（REPLACE）”，或先备份并删除/改名现有数据库。";
      const std::string detail = fmt::format("数据库 {} 已存在", facts.Database);
      // An existing database blocks the restore only when replacing was not requested; with
      // Replace set, the same detail and advice appear as a warning.
      if (facts.Replace) {
        add("目标数据库状态", kCheckWarning, detail, remedy);
      } else {
        add("目标数据库状态", kCheckFail, detail, remedy, "目标数据库已存在但未启用覆盖");
      }
    } else {
      add("目标数据库状态", kCheckPass,
          fmt::format("数据库 {} 当前不存在，可直接创建", facts.Database));
    }
  }

  // Data-file paths.
  if (!facts.Relocations.empty()) {
    std::vector<std::string> problems;
    for (const FileRelocation& r : facts.Relocations) {
      std::string dir = filepathDir(r.PhysicalPath);
      // A path without a directory part is not reported here. data\a.mdf is, because its
      // directory, data, is relative.
      if (dir.empty() || isAbsoluteSQLPath(dir)) continue;
      problems.push_back(fmt::format("{} → 非绝对路径 {}", TrimWhiteSpace(r.LogicalName), dir));
    }
    if (!problems.empty()) {
      add("数据文件路径", kCheckFail, base::Join(problems, "；"),
          "请填写目标实例上的绝对路径，例如 D:\\SQLData。", "数据文件路径不是绝对路径");
    } else {
      add("数据文件路径", kCheckPass,
          fmt::format("已指定 {} 个文件的重定位路径", facts.Relocations.size()));
    }
  } else if (facts.DefaultDirs) {
    const RestoreDefaultDirs& dirs = *facts.DefaultDirs;
    // One known directory is enough to pass; the other is then shown as not returned. With
    // neither, the restore would use the paths stored in the backup, which may exist on the
    // target, hence a warning and no block.
    if (!dirs.data.empty() || !dirs.log.empty()) {
      add("数据文件路径", kCheckPass,
          fmt::format("目标实例默认目录: 数据 {} / 日志 {}",
                      dirs.data.empty() ? "未返回" : dirs.data,
                      dirs.log.empty() ? "未返回" : dirs.log));
    } else {
      add("数据文件路径", kCheckWarning, "未指定数据/日志目录，将沿用备份内的原始路径",
          "目标实例没有相同路径时恢复会失败；建议在恢复前填写数据目录与日志目录。");
    }
  }

  // Readiness follows from the collected block texts, not from the statuses, so warnings and
  // skipped checks leave it true.
  d.Ready = blocking.empty();
  d.BlockingText = base::Join(blocking, "；");
  return d;
}

RestoreDefaultDirs queryRestoreDefaultDirsStatic(const RestoreRequest& req) {
  return DefaultRestoreDirs(req);
}

RestoreDiagnosis DiagnoseRestorePermissions(const base::Context& ctx, std::string_view database,
                                            std::string_view backup_path, const RestoreRequest& req,
                                            const base::Clock& clock) {
  RestoreDiagnosisFacts facts;
  facts.Target = restoreConnection(req);
  facts.Database = TrimWhiteSpace(database);
  facts.BackupPath = TrimWhiteSpace(backup_path);
  facts.Replace = req.Replace;
  facts.Relocations = req.Relocations;

  const std::string tool = findSQLToolStatic();
  facts.Roles = queryRestoreRoles(tool, facts.Target, req.User, req.Password, req.Database);

  if (!facts.BackupPath.empty()) {
    // The local look comes first: if this machine cannot find the file, the server is not asked to
    // read it, and only the local error is reported.
    if (auto info = StatLocalFile(facts.BackupPath); !info) {
      facts.LocalFileErr = info.error();
    } else {
      RestoreFileProbe probe = ProbeRestoreFiles(ctx, facts.BackupPath, req);
      facts.ProbeErr = probe.err;
      facts.ProbeHint = probe.hint;
    }
  }
  // Asked only after the roles were read. On a dead connection this would just repeat a failure
  // that the first check already shows.
  if (!facts.Database.empty() && facts.Roles) {
    ServerAndInstance target = RequestServerAndInstance(req);
    facts.Exists =
        DatabaseExists(target.server, target.instance, req.User, req.Password, facts.Database);
  }
  // Default directories matter only when the request does not say where the files should go.
  if (req.Relocations.empty() && facts.Roles) {
    facts.DefaultDirs = queryRestoreDefaultDirsStatic(req);
  }
  return assembleRestoreDiagnosis(facts, clock.Now());
}

RestoreDiagnosis DiagnoseRestorePermissions(const base::Context& ctx, std::string_view database,
                                            std::string_view backup_path,
                                            const RestoreRequest& req) {
  return DiagnoseRestorePermissions(ctx, database, backup_path, req, base::SystemClock());
}

// NO_INFOMSGS silences the informational messages, so what remains in the output is mostly errors.
// PHYSICAL_ONLY limits the check to the physical structures, which is faster but skips most
// logical checks.
std::string dbccCheckDBSQL(std::string_view database, bool physical_only) {
  return fmt::format("SET NOCOUNT ON; DBCC CHECKDB ({}) WITH {};", quoteSQLIdentifier(database),
                     physical_only ? "NO_INFOMSGS, PHYSICAL_ONLY" : "NO_INFOMSGS");
}

// Checks the databases one after another, and one that fails does not stop the rest. The clock is
// passed in so that start time and durations can be controlled.
IntegrityCheckSummary CheckDatabaseIntegrity(const base::Context& ctx,
                                             const std::vector<std::string>& databases,
                                             bool physical_only, const RestoreRequest& req,
                                             const base::Clock& clock) {
  const base::Time started = clock.Now();
  IntegrityCheckSummary summary;
  summary.Target = restoreConnection(req);
  summary.StartedAt = LocalRFC3339(started);
  const std::string tool = findSQLToolStatic();

  for (const std::string& raw : databases) {
    std::string name = TrimWhiteSpace(raw);
    // Blank names vanish silently: they get no result and are not counted.
    if (name.empty()) continue;
    IntegrityCheckResult result;
    result.Database = name;
    // Cancellation is noticed only between databases, as the context is not handed to the
    // statement. The remaining names still get a skipped entry each, so the results account for
    // every non-blank name.
    if (ctx.Err()) {
      result.Status = kCheckSkipped;
      result.Detail = "任务已取消";
      result.Duration = "0s";
      ++summary.Skipped;
      summary.Results.push_back(std::move(result));
      continue;
    }
    const base::Time begun = clock.Now();
    StaticRun run = RunStaticStatement(tool, summary.Target, req.User, req.Password,
                                       {"-Q", dbccCheckDBSQL(name, physical_only)});
    result.Duration = DurationText(clock.Now() - begun, std::chrono::seconds(1));
    // The marker separates two kinds of failure. Without it, the statement is reported as not
    // carried out, with the run's error; with it, the tool output is treated as the findings of
    // CHECKDB and shown in shortened form.
    if (run.err && !run.marker) {
      result.Status = kCheckFail;
      result.Detail = "执行 DBCC CHECKDB 失败: " + run.err.message();
      result.Remedy = "请确认账号具备该数据库的 db_owner 权限，且数据库当前处于可访问状态。";
    } else if (run.err) {
      result.Status = kCheckFail;
      result.Detail = CutToolOutput(run.output);
      result.Remedy =
          "数据库报告一致性错误，请先处理错误（例如从最近可用备份恢复）再依赖本次备份。";
    } else {
      result.Status = kCheckPass;
      result.Detail = "完整性检查通过";
    }
    // Skipped entries have already left the loop, so the status here is either pass or fail.
    ++(result.Status == kCheckPass ? summary.Passed : summary.Failed);
    logger::Info("数据库完整性检查 %s: %s", name, result.Status);
    summary.Results.push_back(std::move(result));
  }
  // Rounded independently of the single durations, so these need not add up: three checks of 0.4
  // seconds each read 0s, but their total of 1.2 seconds reads 1s.
  summary.Elapsed = DurationText(clock.Now() - started, std::chrono::seconds(1));
  // Counts failures only. Skipped databases or an empty list leave it true, so Skipped has to be
  // read along with it.
  summary.Healthy = summary.Failed == 0;
  return summary;
}

IntegrityCheckSummary CheckDatabaseIntegrity(const base::Context& ctx,
                                             const std::vector<std::string>& databases,
                                             bool physical_only, const RestoreRequest& req) {
  return CheckDatabaseIntegrity(ctx, databases, physical_only, req, base::SystemClock());
}

}  // namespace brennix::datasource::sqlserver
