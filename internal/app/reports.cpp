// Reports of runs, restores, alerts and storage usage to the platform, and the entry through
// which the backend raises alerts. Reports go out on tasks of their own and never hold up or
// fail what they describe; one that fails is logged at debug level and lost.
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "internal/app/app.h"
#include "internal/base/error_cause.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"

namespace brennix::app {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kReportTimeout = 30s;
constexpr int64_t kMiB = 1024 * 1024;
constexpr const char* kNotAuthorised = "设备尚未完成平台授权，无法确认服务端备份记录";

// The last element of a slash-separated key, as path.Base gives it.
std::string LastPathElement(std::string key) {
  if (key.empty()) return ".";
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key == "/") return key;
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

std::vector<client::BackupFileReport> backupFileReports(
    const std::vector<backup::BackupFileResult>& files) {
  std::vector<client::BackupFileReport> rows;
  std::map<std::string, size_t> seen;
  for (const auto& f : files) {
    if (f.FileName.empty()) continue;
    auto [it, fresh] = seen.emplace(f.FileName, rows.size());
    if (!fresh) {
      // The same file stored on a second target: one row, the larger size.
      auto& row = rows[it->second];
      if (f.FinalSize > row.file_size) row.file_size = f.FinalSize;
      if (row.sha256.empty()) row.sha256 = f.SHA256;
      continue;
    }
    client::BackupFileReport row;
    row.file_name = f.FileName;
    row.file_size = f.FinalSize;
    row.sha256 = f.SHA256;
    row.storage_key = f.StorageKey;
    row.storage_type = f.StorageType;
    row.original_size = f.OriginalSize;
    rows.push_back(std::move(row));
  }
  return rows;
}

client::BackupReport buildBackupReport(const backup::BackupResult* result,
                                       const std::string& error_text, const std::string& trigger) {
  client::BackupReport r;
  r.backup_source = backupSourceFromResult(trigger);
  r.error_message = error_text;
  if (result == nullptr) {
    r.status = error_text.empty() ? "success" : "failed";
    return r;
  }
  r.source_type = result->SourceType;
  r.source_name = result->SourceName;
  r.backup_type = result->Type;
  r.status = result->Status.empty() ? "success" : result->Status;
  if (!error_text.empty()) r.status = "failed";
  r.total_bytes = result->TotalBytes;
  r.total_files = static_cast<int>(result->Files.size());
  r.files = backupFileReports(result->Files);
  for (const auto& a : result->StorageResults) {
    client::BackupStorageReport row;
    row.file_name = a.FileName;
    row.pool_key = a.PoolKey;
    row.pool_name = a.PoolName;
    row.storage_type = a.StorageType;
    row.bucket = a.Bucket;
    row.region = a.Region;
    row.endpoint = a.Endpoint;
    row.prefix = a.Prefix;
    row.object_key = a.ObjectKey;
    row.status = a.Status;
    row.file_size = a.FileSize;
    row.sha256 = a.SHA256;
    row.error_message = a.ErrorMessage;
    r.storage_results.push_back(std::move(row));
  }
  return r;
}

client::RestoreReport buildRestoreReport(const std::string& key, const std::string& target_dir,
                                         const std::string& mode, const std::string& status,
                                         const base::Error& err, base::Time started,
                                         base::Time now) {
  client::RestoreReport r;
  r.backup_key = key;
  r.restored_name = LastPathElement(key);
  if (r.restored_name.empty() || r.restored_name == ".") r.restored_name = key;
  r.restore_mode = mode;
  r.target_dir = target_dir;
  r.status = status;
  if (status != "success" && err) r.error_message = err.message();
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(started)).count();
  return r;
}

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

std::shared_ptr<const client::Client> App::reportClient() const {
  std::string server;
  std::string token;
  {
    std::shared_lock lock(mu);
    server = cfg.License.ServerURL;
    token = cfg.License.DeviceToken;
  }
  if (server.empty() || token.empty()) return nullptr;
  client::ClientOptions options;
  options.timeout = kReportTimeout;
  auto c = std::make_shared<client::Client>(client::Client::New(server, options));
  c->SetDeviceToken(token);
  c->SetFingerprint(machineID);
  return c;
}

void App::reportBackupResult(const backup::BackupResult* result, const std::string& error_text,
                             const std::string& trigger) {
  recordBackupSource(result, trigger);
  if (error_text.empty()) maybeSuggestPolicyAfterFullBackup(result);
  auto c = reportClient();
  if (!c) return;
  tasks_.Go([c, report = buildBackupReport(result, error_text, trigger)] {
    if (auto err = c->ReportBackup(base::Context::Background(), report)) {
      logger::Debug("上报备份结果失败: %v", err);
    }
  });
}

base::Error App::reportBackupResultSync(const backup::BackupResult* result,
                                        const std::string& error_text, const std::string& trigger) {
  recordBackupSource(result, trigger);
  if (error_text.empty()) maybeSuggestPolicyAfterFullBackup(result);
  return sendBackupResult(result, error_text, trigger);
}

base::Error App::sendBackupResult(const backup::BackupResult* result, const std::string& error_text,
                                  const std::string& trigger) {
  auto c = reportClient();
  if (!c) return base::Error::New(kNotAuthorised);
  return c->ReportBackup(base::Context::Background(),
                         buildBackupReport(result, error_text, trigger));
}

void App::reportBackupFailureAlert(const std::string& source_name, const std::string& backup_type,
                                   const base::Error& err) {
  if (!err) return;
  // The alert is read by a person: the cause in one sentence (the chain is in the log).
  const std::string message = "数据源: " + source_name + "\n备份类型: " + backup_type +
                              "\n错误: " + base::ExplainError(err).text;
  // A classified failure folds into one entry for all sources, a generic one per source.
  const std::string type = backupFailureAlertType(err.message());
  if (!type.empty()) {
    reportAlert(type, "critical", "备份失败", message);
    return;
  }
  RaiseAlert("critical", "backup", "备份失败", message, source_name);
  reportRemoteAlert("backup_failed", "critical", "备份失败", message);
}

void App::reportRestoreResult(const std::string& key, const std::string& target_dir,
                              const std::string& mode, const std::string& status,
                              const base::Error& err, base::Time started) {
  auto c = reportClient();
  if (!c) return;
  tasks_.Go([c, report = buildRestoreReport(key, target_dir, mode, status, err, started,
                                            localClock().Now())] {
    if (auto send_err = c->ReportRestore(base::Context::Background(), report)) {
      logger::Debug("上报恢复结果失败: %v", send_err);
    }
  });
}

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

void App::reportRemoteAlert(const std::string& alert_type, const std::string& severity,
                            const std::string& title, const std::string& message) {
  auto c = reportClient();
  if (!c) return;
  tasks_.Go([c, alert_type, severity, title, message] {
    if (auto err =
            c->ReportAlert(base::Context::Background(), alert_type, severity, title, message)) {
      logger::Debug("上报告警失败: %v", err);
    }
  });
}

void App::updateLocalStorageUsage(const base::Context& op_ctx) {
  StorageList list;
  std::string prefix;
  std::string mode;
  std::shared_ptr<client::Client> pc;
  {
    std::shared_lock lock(mu);
    list = storages;
    prefix = cfg.Storage.Prefix;
    mode = effectiveStorageMode();
    pc = platformClient;
  }
  if (list.empty()) return;
  std::optional<int64_t> used;
  for (const auto& s : list) {
    // The local fallback holds copies of what the platform's pools hold, not usage of them.
    if (s->Type() == "local") continue;
    storage::ListResult listed = s->List(op_ctx, prefix);
    if (listed.err) continue;
    int64_t sum = 0;
    for (const auto& f : listed.files) sum += f.Size;
    used = sum;
    break;
  }
  if (!used) return;
  const int64_t used_mb = *used / kMiB;
  {
    std::unique_lock lock(mu);
    cfg.Storage.StorageUsedMB = used_mb;
  }
  if (!pc || (mode != "platform" && mode != "both")) return;
  auto id = deviceIdentity();
  if (!id || id->empty()) return;
  if (auto err = pc->ReportUsage(op_ctx, *id, used_mb)) {
    logger::Debug("上报存储用量失败: %v", err);
  }
}

}  // namespace brennix::app
