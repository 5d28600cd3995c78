// Reports of runs, restores and alerts to the platform, and the entry through which the backend
// raises alerts. Sending to the platform and the storage-usage measurement are filled in by the
// platform-sync area; until then the sending steps do nothing.
#include "internal/app/app.h"
#include "internal/base/strings.h"

namespace brennix::app {

std::string alertCategoryForType(const std::string& alert_type) {
  const std::string t = base::ToLower(base::TrimSpace(alert_type));
  if (t == "backup_failed" || t == "upload_failed") return "backup";
  if (t == "restore_failed" || t == "restore_drill_failed") {
    return alert_type.find("drill") != std::string::npos ? "drill" : "restore";
  }
  if (t == "cache_space_low" || t == "storage_quota_low") return "storage";
  if (t == "ransomware_threat") return "guard";
  return "system";
}

std::string backupFailureAlertType(const std::string& error_text) {
  if (error_text.find("缓存目录可用空间不足") != std::string::npos) return "cache_space_low";
  if (base::ToLower(error_text).find("upload") != std::string::npos ||
      error_text.find("上传") != std::string::npos) {
    return "upload_failed";
  }
  return "";
}

void App::reportBackupResult(const backup::BackupResult* result, const std::string& error_text,
                             const std::string& trigger) {
  recordBackupSource(result, trigger);
  if (error_text.empty()) maybeSuggestPolicyAfterFullBackup(result);
}

base::Error App::reportBackupResultSync(const backup::BackupResult* result,
                                        const std::string& error_text, const std::string& trigger) {
  recordBackupSource(result, trigger);
  if (error_text.empty()) maybeSuggestPolicyAfterFullBackup(result);
  return sendBackupResult(result, error_text, trigger);
}

base::Error App::sendBackupResult(const backup::BackupResult* /*result*/,
                                  const std::string& /*error_text*/,
                                  const std::string& /*trigger*/) {
  return base::Error::New("设备尚未完成平台授权，无法确认服务端备份记录");
}

void App::reportBackupFailureAlert(const std::string& source_name, const std::string& backup_type,
                                   const base::Error& err) {
  if (!err) return;
  const std::string message =
      "数据源: " + source_name + "\n备份类型: " + backup_type + "\n错误: " + err.message();
  // A classified failure folds into one entry for all sources, a generic one per source.
  const std::string type = backupFailureAlertType(err.message());
  if (!type.empty()) {
    reportAlert(type, "critical", "备份失败", message);
    return;
  }
  RaiseAlert("critical", "backup", "备份失败", message, source_name);
  reportRemoteAlert("backup_failed", "critical", "备份失败", message);
}

void App::reportRestoreResult(const std::string& /*key*/, const std::string& /*target_dir*/,
                              const std::string& /*mode*/, const std::string& /*status*/,
                              const base::Error& /*err*/, base::Time /*started*/) {}

void App::ReportRestoreResult(const std::string& key, const std::string& target_dir,
                              const std::string& mode, const std::string& status,
                              const base::Error& err, base::Time started) {
  reportRestoreResult(key, target_dir, mode, status, err, started);
}

void App::reportRestoreFailureAlert(const std::string& backup_file, const std::string& target_dir,
                                    const base::Error& err) {
  if (!err) return;
  reportAlert(
      "restore_failed", "critical", "恢复失败",
      "备份文件: " + backup_file + "\n目标目录: " + target_dir + "\n错误: " + err.message());
}

void App::ReportRestoreFailure(const std::string& backup_file, const std::string& target_dir,
                               const base::Error& err) {
  reportRestoreFailureAlert(backup_file, target_dir, err);
}

void App::reportAlert(const std::string& alert_type, const std::string& severity,
                      const std::string& title, const std::string& message) {
  RaiseAlert(severity, alertCategoryForType(alert_type), title, message, alert_type);
  reportRemoteAlert(alert_type, severity, title, message);
}

void App::reportRemoteAlert(const std::string& /*alert_type*/, const std::string& /*severity*/,
                            const std::string& /*title*/, const std::string& /*message*/) {}

void App::updateLocalStorageUsage(const base::Context& /*op_ctx*/) {}

void App::RecordBackupRun(const backup::BackupResult* /*result*/, const std::string& /*trigger*/) {}

}  // namespace brennix::app
