// The restore road of the page: the preview with its risks, the restore into a folder or into a
// SQL Server database over the differential chain, and the database restore with verification.
//
// A database restore downloads into a work folder of its own inside the destination (so two
// restores into one destination never share one), readable by the database service like the
// destination itself, and removes only that folder, whatever the outcome.
#include "internal/app/restore.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/app/restore_advanced.h"
#include "internal/backup/names.h"
#include "internal/backup/risk.h"
#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/statements.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"

namespace brennix::desktop {

namespace {

namespace sqlserver = datasource::sqlserver;

// The owner may write and everyone else may list and enter. restoreBackupAdvanced passes it when
// it creates a destination that does not exist yet.
constexpr platform::FileMode kRestoreDirMode = 0755;
// How long a preview may look for a differential's full backup.

// "file" or "database" for an empty or "auto" mode; any other value as it is.
std::string ResolveMode(const std::string& mode, bool is_sql) {
  // The comparison is exact, so "Database" comes back unchanged. restoreBackupAdvanced tests only
  // for "file" and sends such a value down the database road, while the verifying restore insists
  // on exactly "database".
  if (mode.empty() || mode == "auto") return is_sql ? "database" : "file";
  return mode;
}

// Both branches of PreviewRestoreBackup finish here, so a file preview and a database preview fill
// the same risk fields from one assessment.
void ApplyRestoreRisk(RestorePreview& p, const backup::RestoreRiskAssessment& a) {
  p.RiskLevel = a.Level;
  p.Blocking = a.Blocking;
  p.RequiresConfirmation = a.RequiresConfirmation;
  p.RiskMessages = a.Messages;
}

// Why dir cannot take a restore on this machine, or empty: a relative folder would land under
// whatever working directory the program was started in, a drive this system lacks under a
// folder literally named after it.
std::string UnusableRestoreDir(const std::string& dir) {
  // Surrounding blanks are dropped before the path is judged, so " /data/r " is judged as
  // "/data/r".
  auto local = platform::LocalPathFromWindows(base::TrimSpace(dir));
  return local ? std::string() : local.error().message();
}

// An empty Error means the folder can be used. Blank input is answered first with its own message,
// because the path check would only describe it as a bad path. Callers run this before they create
// or download anything.
base::Error CheckRestoreDir(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return base::Error::New("请输入恢复目标目录");
  const std::string why = UnusableRestoreDir(dir);
  if (!why.empty()) return base::Error::New("恢复目录不可用：" + why);
  return {};
}

// Warnings stays unset until the first text arrives, so a preview without warnings reaches the
// page as null and not as an empty list.
void AddWarning(RestorePreview& p, std::string text) {
  if (!p.Warnings) p.Warnings.emplace();
  p.Warnings->push_back(std::move(text));
}

}  // namespace

// The restore and the verification after it both get their database name here; if one of them
// worked it out differently, the checks could run against another database than the one just
// restored.
std::string resolveRestoreDBName(const std::string& restored_name, const RestoreOptions& opts) {
  return app::restoreDatabaseName(opts.DBName, restored_name);
}

std::string App::GetDefaultRestoreDir() { return platform::DefaultRestoreDir(); }

// Without a backend the answer is an empty list, so the page can ask before one exists.
std::vector<app::SQLRestoreTarget> App::GetSQLRestoreTargets() {
  if (!backend) return {};
  return backend->SQLRestoreTargets();
}

// Takes the first sqlserver source in configuration order. A blank server becomes "." (this
// machine) and a blank instance becomes MSSQLSERVER, the name of the default instance. With no
// such source the same two defaults are returned with an empty user and password, so a caller gets
// a connection to try in either case.
SQLConnection App::getSQLServerConfig() {
  const config::Config c = cfg();
  for (const auto& item : c.Source.Items) {
    if (item.Type != "sqlserver") continue;
    SQLConnection conn{item.Server, item.Instance, item.User, item.Password};
    if (conn.Server.empty()) conn.Server = ".";
    if (conn.Instance.empty()) conn.Instance = "MSSQLSERVER";
    return conn;
  }
  return SQLConnection{".", "MSSQLSERVER", "", ""};
}

// A blank id means the first configured SQL Server. An id that no longer resolves is an error and
// does not fall back to that server, since the restore would then overwrite a database on an
// instance the user did not choose.
base::Result<SQLConnection> App::restoreSQLTarget(const std::string& target_id) {
  if (base::TrimSpace(target_id).empty()) return getSQLServerConfig();
  auto target = backend->ResolveSQLRestoreTarget(target_id);
  if (!target) return base::Fail(target.error());
  return SQLConnection{target->Server, target->Instance, target->User, target->Password};
}

// Works out the plan from the backup's name, the configuration and one existence query, without
// downloading or restoring. An empty key, a non-SQL backup in database mode, an unknown target or
// a failed step plan end the call with an error; other findings become warnings or risk messages,
// so the page can still show the plan.
base::Result<RestorePreview> App::PreviewRestoreBackup(RestoreOptions opts) {
  if (opts.Key.empty()) return base::Fail("备份文件不能为空");
  // The name after unpacking, without the key's folders:
  // "nightly/20261214/Sales_full_20261214_010000.bak" gives "Sales_full_20261214_010000.bak". Kind
  // and database name are read from it further down.
  const std::string restored_name = app::restoredBackupName(backup::KeyBaseName(opts.Key));
  const bool is_sql = app::isSQLBackupKey(opts.Key);
  RestorePreview p;
  p.Mode = ResolveMode(opts.Mode, is_sql);
  // Only an explicit "database" can get here with a non-SQL key, because "auto" and an empty mode
  // resolve to "file" for one.
  if (p.Mode == "database" && !is_sql) {
    return base::Fail("当前备份解包后不是 .bak 文件，不能按数据库恢复");
  }
  p.RestoredName = restored_name;
  p.IsSQLBackup = is_sql;
  // Set before the modes part, so a differential previewed as a plain file is marked too.
  p.NeedsFull = app::isSQLDifferentialBackupName(restored_name);

  if (p.Mode == "file") {
    p.Steps = {"下载备份文件", "校验 SHA256（如存在校验文件）", "自动解密/解压", "保存到指定目录"};
    backup::RestoreRiskInput in;
    in.Mode = p.Mode;
    in.BackupKey = opts.Key;
    in.BackupName = restored_name;
    in.TargetDir = opts.DestDir;
    in.TargetDirExists = app::pathExists(opts.DestDir);
    // Existing files matter because unpacking can overwrite those of the same name; the assessment
    // raises the risk for a folder that is not empty.
    in.TargetDirHasFiles = app::dirHasFiles(opts.DestDir);
    // A blank folder is not reported as an error here, so the preview works before a folder is
    // chosen. The restore itself refuses a blank one in CheckRestoreDir.
    if (!base::TrimSpace(opts.DestDir).empty())
      in.TargetDirError = UnusableRestoreDir(opts.DestDir);
    // The preview reads no backup content, so it cannot claim a better state; this value brings
    // the advice to verify the backup first.
    in.HealthStatus = "unchecked";
    ApplyRestoreRisk(p, backup::EvaluateRestoreRisk(in));
    return p;
  }

  // The name the restore will use (trimmed): checking an untrimmed name could find no database
  // where the restore then overwrites one.
  const std::string given_name = base::TrimSpace(opts.DBName);
  // Without a given name the database is named after the backup: Sales_diff_20261216_010000.bak
  // gives Sales.
  p.DBName = !given_name.empty() ? given_name : app::extractDBName(restored_name);
  if (p.DBName.empty()) {
    AddWarning(p, "无法从文件名识别数据库名，将默认恢复到 restored_db");
    p.DBName = "restored_db";
  }

  // The first configured source is the starting point, and a chosen target replaces it as a whole.
  // The target is resolved here and not through restoreSQLTarget because its id and name are
  // needed for TargetDisplay as well.
  SQLConnection conn = getSQLServerConfig();
  if (!base::TrimSpace(opts.RestoreTargetID).empty()) {
    auto target = backend->ResolveSQLRestoreTarget(opts.RestoreTargetID);
    if (!target) return base::Fail(target.error());
    conn = SQLConnection{target->Server, target->Instance, target->User, target->Password};
    p.TargetDisplay =
        app::formatSQLRestoreTarget(target->ID, target->Name, target->Server, target->Instance);
  } else if (auto targets = backend->SQLRestoreTargets(); !targets.empty()) {
    const auto& first = targets.front();
    // TargetDisplay stays empty in this branch; the warning is what tells the user which server
    // would be used.
    AddWarning(p, fmt::format("未指定目标实例，将使用数据源中第一个 SQL Server：{}。如需恢复到"
                              "其它实例，请在恢复对话框中选择。",
                              app::formatSQLRestoreTarget(first.ID, first.Name, first.Server,
                                                          first.Instance)));
  }

  bool exists = false;
  // The query goes to the same connection and name the plan describes. When it fails, exists stays
  // false and the user is told that the check could not be made; the preview goes on.
  auto checked =
      sqlserver::DatabaseExists(conn.Server, conn.Instance, conn.User, conn.Password, p.DBName);
  if (!checked) {
    AddWarning(p, "无法检查目标数据库是否已存在: " + checked.error().message());
  } else if (*checked) {
    exists = true;
    AddWarning(p, fmt::format("目标数据库 {} 已存在，实际恢复会使用 WITH REPLACE 覆盖；如需保留原"
                              "库，请改为新的库名。",
                              p.DBName));
  } else if (!given_name.empty()) {
    AddWarning(p, fmt::format("将恢复到新数据库 {}。", p.DBName));
  }

  // Fills p.Steps and returns the key of the full backup a differential builds on. A differential
  // with no matching full backup fails the preview here, since no restore could follow.
  auto full =
      backend->previewDatabaseRestoreSteps(opts.Key, restored_name, p.NeedsFull, p.DBName, p.Steps);
  if (!full) return base::Fail(full.error());
  p.FullKey = *full;

  backup::RestoreRiskInput in;
  in.Mode = p.Mode;
  in.BackupKey = opts.Key;
  in.BackupName = restored_name;
  in.TargetDatabase = p.DBName;
  // The work folder the backups are downloaded into.
  in.TargetDir = opts.DestDir;
  if (!base::TrimSpace(opts.DestDir).empty()) in.TargetDirError = UnusableRestoreDir(opts.DestDir);
  in.DatabaseExists = exists;
  in.BackupType = app::backupKindFromName(restored_name);
  // Gives the assessment the full backup that was found. A differential passed without any
  // dependency is rated critical and blocking.
  if (!p.FullKey.empty()) in.Dependencies.push_back(backup::BackupDependency{p.FullKey});
  in.HealthStatus = "unchecked";
  ApplyRestoreRisk(p, backup::EvaluateRestoreRisk(in));
  return p;
}

// Does the restore for both public calls and sends no report itself, so each of them can report
// the whole operation once. The folder and key are checked before anything is created: a relative
// destination must not leave a folder behind.
base::Error App::restoreBackupAdvanced(const RestoreOptions& opts) {
  if (auto err = CheckRestoreDir(opts.DestDir)) return err;
  if (base::TrimSpace(opts.Key).empty()) return base::Error::New("备份文件不能为空");
  if (auto err = platform::MkdirAll(opts.DestDir, kRestoreDirMode); err) {
    return base::Wrap("创建目录失败", err);
  }
  const std::string restored_name = app::restoredBackupName(backup::KeyBaseName(opts.Key));
  const std::string mode = ResolveMode(opts.Mode, app::isSQLBackupKey(opts.Key));
  if (mode == "file") {
    // The unpacked files go straight into the destination. The report is suppressed because the
    // public caller sends one for the whole operation, and the result is only a bool, so the
    // message points to the log.
    if (!backend->RestoreBackup(app::WithRestoreReportSuppressed(), opts.Key, opts.DestDir)) {
      return base::Error::New("恢复失败，请查看日志");
    }
    return {};
  }

  // The work folder lives as long as this object. It has to stay until RestoreDatabase returns,
  // because the server reads the backup files from it; each later return, failed or not, then
  // removes it.
  auto made = app::RestoreWorkDir::Make(opts.DestDir);
  if (!made) return base::Wrap("创建恢复工作目录失败", made.error());
  const app::RestoreWorkDir work = std::move(*made);

  if (!backend->RestoreBackup(app::WithRestoreReportSuppressed(), opts.Key, work.path())) {
    return base::Error::New("下载备份文件失败");
  }
  // RestoreBackup unpacks under the name restoredBackupName derives, so the path is built from
  // that name and not from the key's own.
  const std::string restored_file = platform::JoinPath(work.path(), restored_name);
  const std::string db_name = resolveRestoreDBName(restored_name, opts);

  // A full backup is restored from this one file and diff_file stays empty. For a differential the
  // roles change below: the downloaded file becomes diff_file and the full backup found for it
  // becomes full_file.
  std::string full_file = restored_file;
  std::string diff_file;
  if (app::isSQLDifferentialBackupName(restored_name)) {
    // The search uses the database name inside the backup's file name, not the target name:
    // restoring a Sales differential as Sales_Copy still needs a full backup of Sales.
    auto full = backend->findLatestFullBackup(base::Context::Background(), opts.Key,
                                              app::extractDBName(restored_name));
    if (!full) return base::Wrap("找不到对应的全量备份", full.error());
    if (!backend->RestoreBackup(app::WithRestoreReportSuppressed(), *full, work.path())) {
      return base::Error::New("下载全量备份文件失败");
    }
    full_file =
        platform::JoinPath(work.path(), app::restoredBackupName(backup::KeyBaseName(*full)));
    diff_file = restored_file;
  }

  auto conn = restoreSQLTarget(opts.RestoreTargetID);
  if (!conn) return conn.error();
  // With an empty diff_file the full backup is restored with RECOVERY at once. Otherwise it is
  // restored with NORECOVERY, which leaves the database able to take the differential, and the
  // differential follows with RECOVERY.
  return sqlserver::RestoreDatabase(base::Context::Background(), conn->Server, conn->Instance,
                                    conn->User, conn->Password, full_file, diff_file, db_name);
}

// Runs the restore and reports it once, whether it worked or not. The report carries the mode as
// requested, so an empty one is sent as "auto" and not as the road it resolved to.
base::Error App::RestoreBackupAdvanced(RestoreOptions opts) {
  // Taken from the local clock and not from time learned from the platform, so a difference
  // between the two machines does not distort the duration.
  const base::Time started = backend->LocalClock().Now();
  base::Error err = restoreBackupAdvanced(opts);
  std::string mode = base::TrimSpace(opts.Mode);
  if (mode.empty()) mode = "auto";
  backend->ReportRestoreResult(opts.Key, opts.DestDir, mode, err ? "failed" : "success", err,
                               started);
  return err;
}

// Restores and then checks the database. Checks that fail still give a successful call, whose
// report says "fail", because the restore did happen; only the platform is told "failed". The two
// refusals at the top return before the start time is taken and send no report.
base::Result<RestoreVerifyResult> App::RestoreBackupAdvancedWithVerify(RestoreOptions opts) {
  if (!opts.Verify) return base::Fail("未提供恢复后验证参数");
  if (ResolveMode(base::TrimSpace(opts.Mode), app::isSQLBackupKey(opts.Key)) != "database") {
    return base::Fail("只有数据库恢复支持恢复后验证");
  }
  const base::Time started = backend->LocalClock().Now();
  auto report_failed = [&](const base::Error& err) {
    backend->ReportRestoreResult(opts.Key, opts.DestDir, "database", "failed", err, started);
  };
  // The inner function is called, not RestoreBackupAdvanced, which would send a second report for
  // the same restore.
  if (auto err = restoreBackupAdvanced(opts); err) {
    report_failed(err);
    return base::Fail(err);
  }
  // The restore does not hand back its connection, so the target is resolved again from the same
  // id.
  auto conn = restoreSQLTarget(opts.RestoreTargetID);
  if (!conn) {
    report_failed(conn.error());
    return base::Fail(conn.error());
  }
  const std::string restored_name = app::restoredBackupName(backup::KeyBaseName(opts.Key));
  const std::string db_name = resolveRestoreDBName(restored_name, opts);
  sqlserver::VerifyTarget target{conn->Server, conn->Instance, conn->User, conn->Password, db_name};
  sqlserver::VerifyReport report =
      sqlserver::VerifyRestoredDatabase(base::Context::Background(), *opts.Verify, target);
  if (report.Overall == "fail") {
    // The blocking findings are joined into the reported error here, before the report is moved
    // into the result below.
    report_failed(base::Error::New("恢复后验证未通过: " + base::Join(report.Blocking, "；")));
  } else {
    backend->ReportRestoreResult(opts.Key, opts.DestDir, "database", "success", base::Error(),
                                 started);
  }
  return RestoreVerifyResult{db_name, "database", std::move(report)};
}

// Sends no report of its own: the backend call already reports a file restore to the platform, and
// another from here would count it twice.
base::Result<RestoreFileResult> App::RestoreFileBackup(std::string key, std::string dest_dir) {
  if (auto err = CheckRestoreDir(dest_dir)) return base::Fail(err);
  auto summary = backend->RestoreFileBackup(base::Context::Background(), key, dest_dir);
  if (!summary) return base::Fail(summary.error());
  RestoreFileResult result;
  // When the summary names no folder, the page is shown the one it asked for.
  result.Dir = base::TrimSpace(summary->Dir).empty() ? dest_dir : summary->Dir;
  result.FileCount = summary->FileCount;
  return result;
}

// The short form with only a key and a folder: "auto" lets the backup's name choose the road, and
// checks and reporting are those of RestoreBackupAdvanced.
base::Error App::RestoreBackup(std::string key, std::string dest_dir) {
  RestoreOptions opts;
  opts.Key = std::move(key);
  opts.DestDir = std::move(dest_dir);
  opts.Mode = "auto";
  return RestoreBackupAdvanced(std::move(opts));
}

// The strings are the names callers pass to the registry. Renaming a method in C++ leaves them
// working; changing a string breaks its callers without a compile error.
void bindRestore(shell::Binder<App>& b) {
  b.Bind("GetDefaultRestoreDir", &App::GetDefaultRestoreDir);
  b.Bind("GetSQLRestoreTargets", &App::GetSQLRestoreTargets);
  b.Bind("PreviewRestoreBackup", &App::PreviewRestoreBackup);
  b.Bind("RestoreBackupAdvanced", &App::RestoreBackupAdvanced);
  b.Bind("RestoreBackupAdvancedWithVerify", &App::RestoreBackupAdvancedWithVerify);
  b.Bind("RestoreFileBackup", &App::RestoreFileBackup);
  b.Bind("RestoreBackup", &App::RestoreBackup);
}

}  // namespace brennix::desktop
