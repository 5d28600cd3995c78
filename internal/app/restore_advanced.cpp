// The backend's preview, advanced restore and restore with verification. They are stricter than
// the page's restore road: the encryption key is checked before anything is downloaded, the mode
// is normalised, a database is restored only into an instance on this machine, the instance must
// be able to read the downloaded files, and each call reports to the platform at most once (the
// downloads inside it report nothing).
#include "internal/app/restore_advanced.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/app/app.h"
#include "internal/backup/names.h"
#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/file_access.h"
#include "internal/datasource/sqlserver/statements.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::app {

namespace {

namespace sqlserver = datasource::sqlserver;

// How long a preview may look for a differential's full backup.
constexpr std::chrono::seconds kPreviewFullSearchTimeout{10};

// The restore and the preview refuse with this same text when the mode is "database" but the key's
// restored file is not a ".bak".
constexpr const char* kNotADatabaseBackup = "当前备份解包后不是 .bak 文件，不能按数据库恢复";
constexpr const char* kExpressWarning =
    "当前目标实例为 SQL Server Express。正式恢复前建议先安装完整版 SQL Server（版本需与备份兼容），"
    "并将恢复目标切换到该实例；Express 精简安装可能缺少 sqlcmd/osql，且受数据库容量限制。";

// A mode that is neither a folder nor a database restore is refused: taking it for a database
// restore would overwrite a database the caller never asked for.
base::Error CheckKnownMode(const std::string& mode) {
  // The comparison is exact, so the mode must already be normalised: "Database" or "auto" would be
  // refused here.
  if (mode == "file" || mode == "database") return {};
  return base::Error::New(fmt::format("不支持的恢复模式: {}，请选择 file、database 或 auto", mode));
}

}  // namespace

// ---- Free functions -----------------------------------------------------------------------------

std::string normalizeRestoreMode(std::string_view mode, bool is_sql_backup) {
  // Other words pass through unchanged: " File " becomes "file", while "files" stays "files" and
  // is left for CheckKnownMode to refuse.
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m.empty() || m == "auto") return is_sql_backup ? "database" : "file";
  return m;
}

base::Error validateAutomaticSQLRestoreTarget(const sqlServerConfig& target) {
  // The connected server is asked where it runs, so the answer does not rest on the configured
  // server name. The result has three outcomes: an error, false or true.
  auto local = sqlserver::IsConnectedServerLocal(target.Server, target.Instance, target.User,
                                                 target.Password);
  // An unanswered question counts as remote: a restore started on a guess could hand the instance
  // paths it cannot open.
  if (!local) {
    return base::Wrap("无法确认目标 SQL Server 位于本机，已按远程目标阻止自动恢复", local.error());
  }
  if (!*local) {
    return base::Error::New(fmt::format(
        "当前自动数据库恢复只支持本机 SQL Server；目标 {} 是远程实例。请在 SQL Server "
        "所在机器运行客户端进行恢复，或先按文件模式下载备份后由管理员复制到服务器可访问目录手工恢"
        "复",
        formatSQLRestoreTarget(target.ID, target.Name, target.Server, target.Instance)));
  }
  return {};
}

// "Sales_full_20261216_010000.bak" gives "Sales" when db_name is blank, and " Copy " gives "Copy"
// whatever the file is called. "_full_x.bak" has nothing before its marker and falls through to
// the fixed name.
std::string restoreDatabaseName(std::string_view db_name, std::string_view restored_name) {
  std::string name = base::TrimSpace(db_name);
  if (name.empty()) name = extractDBName(restored_name);
  if (name.empty()) name = "restored_db";
  return name;
}

// The restore and the verification after it both take the name from here, so the database that is
// checked is the one that was written.
std::string resolveRestoreDBName(const RestoreOptions& opts) {
  return restoreDatabaseName(opts.DBName, restoredBackupName(backup::KeyBaseName(opts.Key)));
}

std::string summarizeVerifyForAudit(const sqlserver::VerifyReport* report) {
  if (report == nullptr) return "无报告";
  // Checks keep the report's order: "pass" for DBCC under an overall "pass" gives
  // "overall=pass；DBCC=pass".
  std::vector<std::string> checks;
  checks.reserve(report->Checks.size());
  for (const auto& c : report->Checks) checks.push_back(c.Name + "=" + c.Status);
  return fmt::format("overall={}；{}", report->Overall, base::Join(checks, "，"));
}

void appendExpressRestorePreviewWarning(RestorePreview& preview,
                                        const sqlserver::ServerInfo& info) {
  if (info.IsExpress()) preview.Warnings.emplace_back(kExpressWarning);
}

void applyRestoreRisk(RestorePreview& preview, const backup::RestoreRiskAssessment& assessment) {
  preview.RiskLevel = assessment.Level;
  preview.Blocking = assessment.Blocking;
  preview.RequiresConfirmation = assessment.RequiresConfirmation;
  preview.RiskMessages = assessment.Messages;
}

// ---- Work folder --------------------------------------------------------------------------------

// ---- The App's advanced restore -----------------------------------------------------------------

base::Error App::RestoreBackupAdvanced(const base::Context& op_ctx, const RestoreOptions& opts) {
  // The refusals from here down to the folder's creation return before the report below, so the
  // platform hears nothing of them.
  if (base::TrimSpace(opts.Key).empty()) return base::Error::New("备份文件不能为空");
  if (auto err = validateRestoreEncryptionKey(opts.Key); err) return err;
  if (base::TrimSpace(opts.DestDir).empty()) return base::Error::New("请输入恢复目标目录");
  // The folder has to exist before the work starts, because RestoreWorkDir::Make does not create
  // its parent.
  if (auto err = platform::MkdirAll(opts.DestDir, kRestoreDirMode); err) {
    return base::Wrap("创建目录失败", err);
  }
  // Resolved once and passed on, so the report names the road taken, such as "database", and not
  // the caller's "auto".
  const std::string mode = normalizeRestoreMode(opts.Mode, isSQLBackupKey(opts.Key));
  const base::Time started = localClock().Now();
  // The work sits in a function of its own so that its many early returns all come back to the
  // single report below.
  base::Error err = restoreBackupAdvanced(op_ctx, opts, mode);
  reportRestoreResult(opts.Key, opts.DestDir, mode, err ? "failed" : "success", err, started);
  return err;
}

base::Error App::restoreBackupAdvanced(const base::Context& op_ctx, const RestoreOptions& opts,
                                       const std::string& mode) {
  if (auto err = CheckKnownMode(mode); err) return err;
  if (mode == "file") {
    // A file restore writes straight into the destination, without a work folder, since its output
    // is what the caller wants to keep.
    auto summary = restoreBackupFile(op_ctx, opts.Key, opts.DestDir);
    if (!summary) return base::Wrap("下载、校验、解密或解压失败", summary.error());
    return {};
  }
  if (!isSQLBackupKey(opts.Key)) return base::Error::New(kNotADatabaseBackup);

  auto target = resolveSQLServerConfig(opts.RestoreTargetID);
  if (!target) return target.error();
  // The target is settled before the work folder and the downloads, so a remote or vanished target
  // costs no transfer.
  if (auto err = validateAutomaticSQLRestoreTarget(*target); err) return err;

  // The object must live until RestoreDatabase has returned, because the server reads the files
  // from this folder. Its destructor then removes the folder on the failing returns as well.
  auto work = RestoreWorkDir::Make(opts.DestDir);
  if (!work) return base::Wrap("创建临时目录失败", work.error());

  // The path of the downloaded file is worked out from the key, not returned by the download, so
  // this name has to match what the engine leaves on disk.
  const std::string restored_name = restoredBackupName(backup::KeyBaseName(opts.Key));
  if (auto got = restoreBackupFile(op_ctx, opts.Key, work->path()); !got) {
    return base::Wrap("下载、校验、解密或解压当前备份失败", got.error());
  }
  const std::string restored_file = platform::JoinPath(work->path(), restored_name);
  const std::string database = resolveRestoreDBName(opts);

  // The backup is first taken for a full one. For a differential the roles change below: the found
  // full backup becomes full_file and the requested file becomes diff_file.
  std::string full_file = restored_file;
  std::string diff_file;
  if (isSQLDifferentialBackupName(restored_name)) {
    // The search goes by database name: for "Sales_diff_20261216_010000.bak" it looks for a full
    // backup of "Sales". It runs after the differential's download, so that download is already
    // audited when no full backup is found.
    auto full = findLatestFullBackup(op_ctx, opts.Key, extractDBName(restored_name));
    if (!full) return base::Wrap("找不到对应的全量备份", full.error());
    if (auto got = restoreBackupFile(op_ctx, *full, work->path()); !got) {
      return base::Wrap("下载、校验、解密或解压全量备份失败", got.error());
    }
    full_file = platform::JoinPath(work->path(), restoredBackupName(backup::KeyBaseName(*full)));
    diff_file = restored_file;
  }

  std::vector<std::string> files = {full_file};
  if (!diff_file.empty()) files.push_back(diff_file);
  // This comes before the restore statement, so a file the instance cannot use stops the call
  // while the target database is still untouched.
  if (auto err = sqlserver::PrepareRestoreFileAccess(target->Instance, files); err) {
    return base::Wrap("准备 SQL Server 恢复文件权限失败", err);
  }
  // An empty diff_file means the full backup is restored alone and recovered at once. The error
  // goes back without a wrapper, so the server's message stays at the front.
  return sqlserver::RestoreDatabase(op_ctx, target->Server, target->Instance, target->User,
                                    target->Password, full_file, diff_file, database);
}

base::Result<RestoreResult> App::RestoreBackupAdvancedWithVerify(const base::Context& op_ctx,
                                                                 const RestoreOptions& opts) {
  // Both refusals come before the restore, so a call that could not be verified changes no
  // database.
  if (!opts.Verify) return base::Fail("未提供恢复后验证参数");
  if (normalizeRestoreMode(opts.Mode, isSQLBackupKey(opts.Key)) != "database") {
    return base::Fail("只有数据库恢复支持恢复后验证");
  }
  // Resolved here for the verification's connection. The restore resolves the same ID again for
  // itself, and a target that is gone fails before it starts.
  auto target = resolveSQLServerConfig(opts.RestoreTargetID);
  if (!target) return base::Fail(target.error());
  if (auto err = RestoreBackupAdvanced(op_ctx, opts); err) return base::Fail(err);

  const std::string database = resolveRestoreDBName(opts);
  sqlserver::VerifyReport report = sqlserver::VerifyRestoredDatabase(
      op_ctx, *opts.Verify,
      sqlserver::VerifyTarget{target->Server, target->Instance, target->User, target->Password,
                              database});
  const std::string summary = summarizeVerifyForAudit(&report);
  RecordOperation("restore", opts.Key, fmt::format("恢复后验证 {}: {}", database, summary),
                  report.Usable ? "success" : "failed");
  if (!report.Usable) logger::Warn("恢复后验证未通过 %s: %s", database, summary);
  // An unusable database is still returned as a value, because the restore itself succeeded.
  // Callers have to read Verify.Usable to learn the outcome.
  return RestoreResult{database, "database", std::move(report)};
}

base::Result<std::string> App::previewDatabaseRestoreSteps(const std::string& key,
                                                           const std::string& restored_name,
                                                           bool needs_full,
                                                           const std::string& db_name,
                                                           std::vector<std::string>& steps) const {
  std::string full_key;
  steps.push_back("下载当前备份文件");
  if (needs_full) {
    // The preview receives no context from its caller, so the search gets its own limit on a
    // background context.
    auto [search_ctx, cancel] =
        base::WithTimeout(base::Context::Background(), kPreviewFullSearchTimeout);
    auto full = findLatestFullBackup(search_ctx, key, extractDBName(restored_name));
    // Called before the result is looked at, so the timeout is released on the failing path too.
    cancel();
    if (!full) return base::Fail(base::Wrap("差异备份需要对应全量备份", full.error()));
    full_key = *full;
    steps.push_back("下载对应全量备份: " + backup::KeyBaseName(full_key));
    steps.push_back("先以 NORECOVERY 恢复全量备份");
    steps.push_back("再以 RECOVERY 恢复差异备份");
  } else {
    steps.push_back("直接恢复全量备份");
  }
  steps.push_back("目标数据库: " + db_name);
  // Empty when the backup needs no other; the caller uses that to leave the dependency list empty.
  return full_key;
}

base::Result<RestorePreview> App::PreviewRestoreBackup(const RestoreOptions& opts) {
  if (base::TrimSpace(opts.Key).empty()) return base::Fail("备份文件不能为空");
  if (auto err = validateRestoreEncryptionKey(opts.Key); err) return base::Fail(err);
  const bool is_sql = isSQLBackupKey(opts.Key);
  const std::string restored_name = restoredBackupName(backup::KeyBaseName(opts.Key));
  RestorePreview p;
  p.Mode = normalizeRestoreMode(opts.Mode, is_sql);
  if (auto err = CheckKnownMode(p.Mode); err) return base::Fail(err);
  if (p.Mode == "database" && !is_sql) return base::Fail(kNotADatabaseBackup);
  p.RestoredName = restored_name;
  p.IsSQLBackup = is_sql;
  p.NeedsFull = isSQLDifferentialBackupName(restored_name);

  backup::RestoreRiskInput risk;
  risk.Mode = p.Mode;
  risk.BackupKey = opts.Key;
  risk.BackupName = restored_name;
  // A preview downloads nothing, so it cannot vouch for the content and says so to the risk
  // assessment.
  risk.HealthStatus = "unchecked";

  // The file road ends inside this branch, before a target is resolved or a server is contacted.
  if (p.Mode == "file") {
    p.Steps = {"下载备份文件", "校验 SHA256（如存在校验文件）", "自动解密/解压", "保存到指定目录"};
    risk.TargetDir = opts.DestDir;
    risk.TargetDirExists = pathExists(opts.DestDir);
    risk.TargetDirHasFiles = dirHasFiles(opts.DestDir);
    applyRestoreRisk(p, backup::EvaluateRestoreRisk(risk));
    return p;
  }

  const std::string given_name = base::TrimSpace(opts.DBName);
  p.DBName = restoreDatabaseName(given_name, restored_name);
  // The condition repeats the fallback of restoreDatabaseName: the warning appears just when
  // neither the caller nor the file name gave a name.
  if (given_name.empty() && extractDBName(restored_name).empty()) {
    p.Warnings.emplace_back("无法从文件名识别数据库名，将默认恢复到 restored_db");
  }

  auto target = resolveSQLServerConfig(opts.RestoreTargetID);
  if (!target) return base::Fail(target.error());
  // The same check as in the restore, so a target the restore would refuse is refused here
  // already.
  if (auto err = validateAutomaticSQLRestoreTarget(*target); err) return base::Fail(err);
  p.TargetDisplay =
      formatSQLRestoreTarget(target->ID, target->Name, target->Server, target->Instance);

  // The edition only serves a piece of advice, so a failed query is passed over and the preview
  // goes on.
  if (auto info = sqlserver::DetectServerInfo(target->Server, target->Instance, target->User,
                                              target->Password)) {
    appendExpressRestorePreviewWarning(p, *info);
  }

  bool exists = false;
  auto checked = sqlserver::DatabaseExists(target->Server, target->Instance, target->User,
                                           target->Password, p.DBName);
  // A failed check does not end the preview: exists stays false and the warning tells the user
  // that the answer is unknown.
  if (!checked) {
    p.Warnings.push_back("无法检查目标数据库是否已存在: " + checked.error().message());
  } else if (*checked) {
    exists = true;
    p.Warnings.push_back(fmt::format(
        "目标数据库 {} 已存在，实际恢复会使用 WITH REPLACE 覆盖；如需保留原库，请改为新的库名。",
        p.DBName));
  } else if (!given_name.empty()) {
    // Said only for a name the caller typed; a name taken from the file raises no such note.
    p.Warnings.push_back(fmt::format("将恢复到新数据库 {}。", p.DBName));
  }

  auto full = previewDatabaseRestoreSteps(opts.Key, restored_name, p.NeedsFull, p.DBName, p.Steps);
  // A differential without its full backup fails the whole preview, as the restore could not be
  // carried out either.
  if (!full) return base::Fail(full.error());
  p.FullKey = *full;

  risk.TargetDatabase = p.DBName;
  risk.DatabaseExists = exists;
  risk.BackupType = backupKindFromName(restored_name);
  if (!p.FullKey.empty()) risk.Dependencies.push_back(backup::BackupDependency{p.FullKey});
  applyRestoreRisk(p, backup::EvaluateRestoreRisk(risk));
  return p;
}

}  // namespace brennix::app
