// Client: the REST client of the maker's platform service, and the platform's wire records.
//
// Every operation is one POST of a compact JSON body to the base address followed directly by
// the endpoint's path (no slash added or removed), with "Content-Type: application/json" and the
// device's token and fingerprint headers when they are set. Nothing is retried; callers decide.
//
// The base address and every redirect target must be HTTPS, or plain HTTP to this computer: the
// heartbeat carries the backup key and the device token. A refused address fails before anything
// is sent. Replies are read whole into memory, up to a cap.
//
// A Client is not changed by its operations; once its setters have run, several threads may use
// it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"

namespace brennix::client {

using base::Context;

// One stored backup file of a run.
struct BackupFileReport {
  std::string file_name;
  int64_t file_size = 0;  // stored size, after compression and encryption
  std::string sha256;
  std::string storage_key;
  std::string storage_type;
  int64_t original_size = 0;
};

// One attempt to store one backup file on one target, in the order tried.
struct BackupStorageReport {
  std::string file_name;
  std::string pool_key;
  std::string pool_name;
  std::string storage_type;
  std::string bucket;
  std::string region;
  std::string endpoint;
  std::string prefix;
  std::string object_key;
  std::string status;  // "success" or "failed"
  int64_t file_size = 0;
  std::string sha256;
  std::string error_message;
};

// The body of "/v1/backups/report". Empty lists go out as null.
struct BackupReport {
  std::string source_type;
  std::string source_name;
  std::string backup_source;  // "manual" or "auto"
  std::string backup_type;
  std::string status;
  int64_t total_bytes = 0;
  int total_files = 0;
  std::string error_message;
  std::vector<BackupFileReport> files;
  std::vector<BackupStorageReport> storage_results;
};

// The body of "/v1/restores/report".
struct RestoreReport {
  std::string backup_key;
  std::string restored_name;
  std::string restore_mode;
  std::string target_dir;
  std::string db_name;
  std::string status;
  std::string error_message;
  int64_t duration_ms = 0;
};

struct UpdateInfo {
  std::string version;
  std::string download_url;
  std::string release_notes;
  std::string checksum_sha256;
  bool force = false;
  int64_t file_size = 0;
  std::string signature_url;
};

// The heartbeat's `data`.
struct HeartbeatResult {
  std::string server_time;
  bool update_available = false;
  std::optional<UpdateInfo> update;  // counts only together with update_available
  std::string storage_mode;
  std::string storage_plan;
  int64_t storage_quota_mb = 0;
  int64_t storage_used_mb = 0;
  std::string storage_expires;
  int max_storage_pools = 0;
  std::string device_token;  // a rotated device credential, else empty
};

// One platform storage pool.
struct PlatformStorage {
  std::string pool_key;
  std::string pool_name;
  std::string type;
  std::string storage_type;  // the kind when `type` is empty
  std::string bucket;
  std::string region;
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  std::string prefix;
  bool object_lock = false;
  int lock_days = 0;
};

// The storage configuration the platform assigns to the device.
struct PlatformConfig {
  std::vector<PlatformStorage> storages;
  PlatformStorage storage;  // used only when `storages` is empty
  int64_t config_version = 0;
  std::string encrypt_key;
  std::string storage_mode;
  std::string storage_plan;
  int64_t storage_quota_mb = 0;
  int64_t storage_used_mb = 0;
  std::string storage_expires;
  int max_storage_pools = 0;

  // `storages` when it has entries; else `storage` alone when its `type` is set; else none.
  std::vector<PlatformStorage> EffectiveStorages() const;
};

struct UploadCredential {
  std::string type;
  std::string bucket;
  std::string region;
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  std::string prefix;
  int64_t expire_at = 0;
  int64_t expires_in = 0;
  std::string credential_type;
};

// What the configuration sync answered: the configuration only when it changed.
struct SyncResult {
  std::optional<PlatformConfig> config;
  bool changed = false;
};

// Transport settings. The defaults are the product's; tests shorten the limit and add the root
// of their throw-away CA.
struct ClientOptions {
  // Whole request, reading of the reply included.
  std::chrono::milliseconds timeout{30000};
  // Trusted besides the system roots and the built-in ISRG Root X1.
  std::vector<std::string> extra_root_pems;
  // Largest reply body read.
  size_t max_reply_bytes = 4 * 1024 * 1024;
};

// The ISRG Root X1 certificate (PEM), trusted in addition to the system roots.
extern const char kISRGRootX1[];

// The label that names the platform address in address-rule errors.
inline constexpr char kPlatformAddressLabel[] = "平台服务地址";

class Client {
 public:
  // Never fails: a bad address or root is reported by every operation instead, so that a
  // misconfigured platform address does not stop the program from starting.
  static Client New(std::string base_url, ClientOptions options = {});

  void SetDeviceToken(std::string token) { deviceToken = std::move(token); }
  void SetFingerprint(std::string fingerprint_value) { fingerprint = std::move(fingerprint_value); }

  // "/v1/heartbeat": the encryption key and the client kind are sent only when not empty.
  base::Result<HeartbeatResult> HeartbeatWithClientKind(
      const Context& ctx, const std::string& fingerprint, const std::string& client_version,
      const std::string& hostname, const std::string& os_version, const std::string& encrypt_key,
      const std::string& client_kind) const;
  // "/v1/backups/report".
  base::Error ReportBackup(const Context& ctx, const BackupReport& report) const;
  // "/v1/restores/report".
  base::Error ReportRestore(const Context& ctx, const RestoreReport& report) const;
  // "/v1/alerts/report".
  base::Error ReportAlert(const Context& ctx, const std::string& alert_type,
                          const std::string& severity, const std::string& title,
                          const std::string& message) const;
  // "/v1/config/storage".
  base::Result<PlatformConfig> FetchStorageConfig(const Context& ctx,
                                                  const std::string& fingerprint) const;
  // "/v1/config/sync": config_version is the version the device last applied.
  base::Result<SyncResult> SyncConfig(const Context& ctx, const std::string& fingerprint,
                                      int64_t config_version) const;
  // "/v1/storage/credential".
  base::Result<UploadCredential> GetUploadCredential(const Context& ctx,
                                                     const std::string& fingerprint) const;
  // "/v1/storage/usage".
  base::Error ReportUsage(const Context& ctx, const std::string& fingerprint,
                          int64_t used_mb) const;

 private:
  Client() = default;
  // POSTs body to path and returns the body of a 2xx reply.
  base::Result<std::string> post(const Context& ctx, const std::string& path,
                                 const std::string& body) const;

  std::string baseURL;
  std::string deviceToken;
  std::string fingerprint;
  base::HttpClient httpClient;
  size_t max_reply_bytes_ = 0;
  base::Error setup_err_;  // a root that did not parse
};

}  // namespace brennix::client
