// Reports of backup runs: the catalogue entry and the local alert of a run. Sending the reports
// to the platform, the policy review and the storage-usage measurement are filled in by their
// own areas; until then these steps do nothing.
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

void App::reportBackupResult(const backup::BackupResult* result, const std::string& /*error*/,
                             const std::string& trigger) {
  recordBackupSource(result, trigger);
}

void App::reportBackupFailureAlert(const std::string& source_name, const std::string& backup_type,
                                   const base::Error& err) {
  if (!err) return;
  const std::string message =
      "数据源: " + source_name + "\n备份类型: " + backup_type + "\n错误: " + err.message();
  // A classified failure folds into one entry for all sources, a generic one per source.
  const std::string type = backupFailureAlertType(err.message());
  if (!type.empty()) {
    RaiseAlert("critical", alertCategoryForType(type), "备份失败", message, type);
  } else {
    RaiseAlert("critical", "backup", "备份失败", message, source_name);
  }
}

void App::updateLocalStorageUsage(const base::Context& /*op_ctx*/) {}

void App::RecordBackupRun(const backup::BackupResult* /*result*/, const std::string& /*trigger*/) {}

}  // namespace brennix::app
