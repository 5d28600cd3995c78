// The UI-bound App: the one object whose public methods the page calls (through the method
// registry, bindings.h). It owns one backend App, through which every operation reaches the rest
// of the program, and an editable copy of the configuration: pages read the configuration from
// that copy, most edits change only the copy, and SaveConfig commits it with a three-way merge,
// so that changes the backend made meanwhile (platform sync, onboarding, backend-side setters)
// are kept.
//
//   auto ui = desktop::NewApp(config_path);       // Result<std::unique_ptr<App>>
//   ui->startup(&shell);                          // callbacks registered, backend running
//   shell::Registry reg; desktop::RegisterBindings(reg, *ui);
//
// Like the backend, the App's operations are spread over the files of this package, one file per
// area: app.cpp holds construction, the editable configuration and the settings toggles,
// backup.cpp the manual runs and the pushed events. Each area declares its methods in a section
// below, keeps its members in a block of its own at the end of the record, and registers its
// bound methods in its own bind function (bindings.h).
//
// Locks: cfgMu is taken before any lock of the backend and held through a whole commit; no
// callback of the backend takes it. Every access to editableCfg and editableBaseCfg holds it.
// lastBackupRunsMu and ignoredGuardKeysMu are taken alone.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/datasource/sqlserver/verify.h"
#include "internal/desktop/alerts.h"
#include "internal/desktop/backups.h"
#include "internal/desktop/dashboard.h"
#include "internal/desktop/guard.h"
#include "internal/desktop/onboarding.h"
#include "internal/desktop/protection.h"
#include "internal/desktop/sources.h"
#include "internal/desktop/storage.h"
#include "internal/shell/json_codec.h"
#include "internal/shell/shell.h"

namespace brennix::shell {

// The restore road's records of other packages, as the page reads and writes them.
template <>
struct JSONRecord<app::SQLRestoreTarget> {
  static auto Fields() {
    using V = app::SQLRestoreTarget;
    return std::tuple{Field("ID", &V::ID), Field("Name", &V::Name), Field("Server", &V::Server),
                      Field("Instance", &V::Instance)};
  }
};
template <>
struct JSONRecord<datasource::sqlserver::TableExpect> {
  static auto Fields() {
    using V = datasource::sqlserver::TableExpect;
    return std::tuple{Field("schema", &V::Schema), Field("table", &V::Table),
                      Field("expected", &V::Expected)};
  }
};
// The time limit is not carried.
template <>
struct JSONRecord<datasource::sqlserver::VerifyOptions> {
  static auto Fields() {
    using V = datasource::sqlserver::VerifyOptions;
    return std::tuple{Field("physicalOnly", &V::PhysicalOnly), Field("skipDbcc", &V::SkipDBCC),
                      Field("keyTables", &V::KeyTables)};
  }
};
// Written as the report's own JSON form; never read from the page.
template <>
struct Codec<datasource::sqlserver::VerifyReport> {
  static Json Encode(const datasource::sqlserver::VerifyReport& r) {
    Json j;
    to_json(j, r);
    return j;
  }
  static base::Error Decode(const Json& j, datasource::sqlserver::VerifyReport&) {
    return DecodeMismatch("no value", j);
  }
};

}  // namespace brennix::shell

namespace brennix::desktop {

// One source of a manual run as the page shows it.
struct BackupRunView {
  std::string SourceName;
  std::string SourceType;
  std::string BackupType;
  std::string Status;
  std::string SkipReason;
  std::string Error;
  std::string Duration;
  int FileCopies = 0;
  std::string TotalSize;
  int SkippedFiles = 0;
  std::string SkippedReason;
  std::vector<std::string> SkippedSamples;
  std::vector<std::string> StorageTypes;
  std::string StartedAt;
  std::string CompletedAt;

  static auto JSONFields() {
    using V = BackupRunView;
    return std::tuple{shell::Field("sourceName", &V::SourceName),
                      shell::Field("sourceType", &V::SourceType),
                      shell::Field("backupType", &V::BackupType),
                      shell::Field("status", &V::Status),
                      shell::Field("skipReason", &V::SkipReason),
                      shell::Field("error", &V::Error),
                      shell::Field("duration", &V::Duration),
                      shell::Field("fileCopies", &V::FileCopies),
                      shell::Field("totalSize", &V::TotalSize),
                      shell::Field("skippedFiles", &V::SkippedFiles),
                      shell::Field("skippedReason", &V::SkippedReason),
                      shell::Field("skippedSamples", &V::SkippedSamples),
                      shell::Field("storageTypes", &V::StorageTypes),
                      shell::Field("startedAt", &V::StartedAt),
                      shell::Field("completedAt", &V::CompletedAt)};
  }
};

// ---- Restore road (restore.cpp) ---------------------------------------------------------------

// What the page asks to restore and how.
struct RestoreOptions {
  std::string Key;
  std::string DestDir;          // in database mode, where the work folder of the downloads goes
  std::string Mode;             // "file", "database", "auto" or empty (chosen by the backup's name)
  std::string DBName;           // empty: taken from the file name
  std::string RestoreTargetID;  // empty: the first SQL Server source
  std::optional<datasource::sqlserver::VerifyOptions> Verify;

  static auto JSONFields() {
    using V = RestoreOptions;
    return std::tuple{shell::Field("key", &V::Key),
                      shell::Field("destDir", &V::DestDir),
                      shell::Field("mode", &V::Mode),
                      shell::Field("dbName", &V::DBName),
                      shell::Field("restoreTargetId", &V::RestoreTargetID),
                      shell::Field("verify", &V::Verify)};
  }
};

struct RestorePreview {
  std::string Mode;
  std::string RestoredName;
  std::string DBName;
  bool IsSQLBackup = false;
  bool NeedsFull = false;
  std::string FullKey;
  std::vector<std::string> Steps;
  std::optional<std::vector<std::string>> Warnings;  // null when there is none
  std::string RiskLevel;
  bool Blocking = false;
  bool RequiresConfirmation = false;
  std::vector<std::string> RiskMessages;
  std::string TargetDisplay;

  static auto JSONFields() {
    using V = RestorePreview;
    return std::tuple{shell::Field("mode", &V::Mode),
                      shell::Field("restoredName", &V::RestoredName),
                      shell::Field("dbName", &V::DBName),
                      shell::Field("isSqlBackup", &V::IsSQLBackup),
                      shell::Field("needsFull", &V::NeedsFull),
                      shell::Field("fullKey", &V::FullKey),
                      shell::Field("steps", &V::Steps),
                      shell::Field("warnings", &V::Warnings),
                      shell::Field("riskLevel", &V::RiskLevel),
                      shell::Field("blocking", &V::Blocking),
                      shell::Field("requiresConfirmation", &V::RequiresConfirmation),
                      shell::Field("riskMessages", &V::RiskMessages),
                      shell::Field("targetDisplay", &V::TargetDisplay)};
  }
};

struct RestoreVerifyResult {
  std::string Database;
  std::string Mode;  // always "database"
  datasource::sqlserver::VerifyReport Verify;

  static auto JSONFields() {
    using V = RestoreVerifyResult;
    return std::tuple{shell::Field("database", &V::Database), shell::Field("mode", &V::Mode),
                      shell::Field("verify", &V::Verify)};
  }
};

struct RestoreFileResult {
  std::string Dir;
  int FileCount = 0;

  static auto JSONFields() {
    using V = RestoreFileResult;
    return std::tuple{shell::Field("dir", &V::Dir), shell::Field("fileCount", &V::FileCount)};
  }
};

// The connection a database restore uses.
struct SQLConnection {
  std::string Server;
  std::string Instance;
  std::string User;
  std::string Password;
};

// The names of the pushed events.
inline constexpr const char* kEventBackupProgress = "backup:progress";
inline constexpr const char* kEventBackupStatus = "backup:status";
inline constexpr const char* kEventUpdateAvailable = "update:available";

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Start-up and shutdown (app.cpp) ------------------------------------------------------

  // Keeps the shell for every later window call and event, registers the backend's progress,
  // status and update callbacks, and starts the backend's run on a background context of its
  // own. Call once.
  void startup(shell::Shell* shell_ctx);
  // Cancels the backend's run; returns without waiting for it.
  void shutdown();
  // Unminimises, shows and raises the window, and lets it drop back after 300 ms.
  void forceShowWindow();

  app::App& Backend() { return *backend; }
  const std::string& ConfigPath() const { return cfgPath; }
  // Another folder for brand.json and the logo than the executable's (the test host's brand
  // folder). Set before startup.
  void SetBrandDir(std::string dir) { brandDir = std::move(dir); }

  // ---- The editable configuration (app.cpp; not bound) --------------------------------------

  // A deep copy of the editable configuration (default values when none can be had).
  config::Config cfg();
  // The editable configuration itself, made from the backend's when none exists yet; null
  // without a backend. The caller holds cfgMu.
  config::Config* editableConfigLocked();
  // An edit of the editable configuration alone; nothing is saved.
  base::Error updateEditableConfig(const std::function<base::Error(config::Config&)>& edit);
  // An edit committed at once, cfgMu held through the commit.
  base::Error updateAndCommitEditableConfig(
      const std::function<base::Error(config::Config&)>& edit);
  // Caller holds cfgMu. On success both copies become the configuration now in force; on
  // failure both stay as they were.
  base::Error commitEditableConfigLocked();
  // The merge-back after a backend-side setter: unsaved edits stay, the rest takes the
  // backend's values.
  void refreshEditableConfigFromBackend();

  // ---- Bound: configuration (app.cpp) -------------------------------------------------------

  // Commits the editable configuration, then copies the configuration to storage in the
  // background.
  base::Error SaveConfig();
  void SetBackupCompress(bool enabled);
  void SetBackupEncrypt(bool enabled);
  void SetSkipIfUnchanged(bool enabled);

  // ---- Desktop host (host.cpp) --------------------------------------------------------------

  // Handles the tray's actions, in order, until its channel closes.
  void runTray();
  void handleTrayAction(int action);

  // ---- Bound: window (host.cpp) -------------------------------------------------------------

  // Hide the window (both), minimise it, toggle maximised, and quit the application.
  void MinimizeToTray();
  void WindowClose();
  void WindowMinimize();
  void WindowToggleMaximize();
  void AppQuit();

  // ---- Bound: manual runs (backup.cpp) ------------------------------------------------------

  // Start a forced full or a differential run of every source in the background; the outcome
  // arrives as "backup:status" events.
  std::string BackupNow();
  std::string BackupIncremental();
  // The views of the last manual run that finished; null before the first.
  std::optional<std::vector<BackupRunView>> GetLastBackupRuns();

  // ---- Bound: sources (sources.cpp) ---------------------------------------------------------

  // The rows of the editable configuration's sources, in order.
  std::vector<SourceView> GetSources();
  // Connects, lists the databases with their sizes and checks the backup permissions; changes
  // nothing.
  base::Result<SQLServerPreview> PreviewSQLServerSource(const SQLServerInput& input);
  // Edits of the editable configuration alone; the page saves right after.
  base::Error AddSQLServerSource(const SQLServerInput& input);
  base::Result<FileSourcePreview> PreviewFileSource(const std::string& path);
  base::Error AddFileSource(const FileInput& input);
  base::Error UpdateSource(const UpdateSourceInput& input);
  base::Error DeleteSource(int64_t index);
  base::Result<std::vector<std::string>> DetectDatabases(const std::string& server,
                                                         const std::string& instance,
                                                         const std::string& user,
                                                         const std::string& password);

  // ---- Bound: guard (guard.cpp) -------------------------------------------------------------

  GuardView GetGuardStatus();
  // Switches guard.enable in the editable configuration and starts or stops the monitor at once.
  void SetGuardEnabled(bool on);
  bool IsBackupPaused();
  // Lifts the pause, whatever set it.
  void ResumeBackup();
  // Hides one alert (by its key) from GetGuardStatus until the program ends.
  void IgnoreGuardAlert(const std::string& key);
  // Exception rules, committed at once and handed to the running monitor.
  base::Error AddGuardWhitelistRule(const std::string& rule);
  void RemoveGuardWhitelistRule(const std::string& rule);

  // ---- Bound: restore road (restore.cpp) ----------------------------------------------------

  // The folder the restore dialog starts from: absolute on this machine.
  std::string GetDefaultRestoreDir();
  std::vector<app::SQLRestoreTarget> GetSQLRestoreTargets();
  // The steps, warnings and risks of a restore; downloads and changes nothing.
  base::Result<RestorePreview> PreviewRestoreBackup(RestoreOptions opts);
  // The restore, reported to the platform once.
  base::Error RestoreBackupAdvanced(RestoreOptions opts);
  // A database restore followed by the verification of the restored database; a failed
  // verification is in the result, not an error.
  base::Result<RestoreVerifyResult> RestoreBackupAdvancedWithVerify(RestoreOptions opts);
  base::Result<RestoreFileResult> RestoreFileBackup(std::string key, std::string dest_dir);
  base::Error RestoreBackup(std::string key, std::string dest_dir);

  // ---- Bound: storage configuration and platform sync (storage.cpp) -------------------------

  // The configured targets (secrets masked), the mode and the platform's figures.
  StorageView GetStorageConfig();
  // Edits of the editable configuration alone; the page saves afterwards.
  base::Error SetStorageMode(const std::string& mode);
  void SetPlatformStorageURL(const std::string& address);
  base::Error AddStorageTarget(const StorageInput& input);
  base::Error UpdateStorageTarget(int64_t index, const StorageInput& input);
  base::Error DeleteTarget(int64_t index);
  // Ping, upload, list, download and delete of a small object on a storage of its own (15 s).
  base::Error TestStorageConnection(const StorageInput& input);
  // Asks the platform now and commits a changed configuration at once.
  base::Result<PlatformSyncView> SyncPlatformConfigNow();
  bool NeedSetupWizard();

  // ---- Bound: overview figures (dashboard.cpp) ----------------------------------------------

  // Computed live on every call: every storage listed (5 s each), no cache. Never fails.
  DashboardData GetDashboardData();
  // The backend queue's snapshot as its own JSON.
  shell::Json GetBackupQueueSnapshot();

  // ---- Bound: backup list (backups.cpp) -----------------------------------------------------

  BackupListResult GetBackupList();
  std::vector<BackupView> GetBackups();
  // The label of the backend's storage at position index: "<type label> #<n>" and the path,
  // bucket or endpoint of the configured target it was built from, when it has one.
  std::string storageDisplayName(int index, const std::string& type);
  // The platform-sync view as the page shows it ("disabled" outside the platform modes).
  PlatformSyncView currentPlatformSyncView();

  // ---- Bound: point in time, diagnosis and integrity (pitr.cpp) -----------------------------

  base::Result<std::vector<app::PointInTimeCandidate>> GetPointInTimeCandidates();
  base::Result<app::PointInTimePreview> PreviewPointInTimeRestore(app::PointInTimeRequest req);
  base::Result<app::PointInTimeResult> ExecutePointInTimeRestore(app::PointInTimeRequest req);
  base::Result<datasource::sqlserver::RestoreDiagnosis> DiagnoseRestoreTarget(
      app::PointInTimeRequest req);
  base::Result<datasource::sqlserver::IntegrityCheckSummary> CheckDatabaseIntegrity(
      std::string source_name, bool physical_only);

  // ---- Bound: brand, log view, web addresses, folder picker (brand_logs.cpp) ----------------

  // "product_name", "company_name", "support_url" and, when a logo is found, "logo_data_url",
  // from the brand file beside the executable. Never fails.
  std::map<std::string, std::string> GetBrandInfo();
  // The recent log of the data directory, cleaned; "暂无日志文件" when there is none.
  std::string GetLogs();
  // Opens an http or https address with the desktop's handler; does not wait for it.
  base::Error OpenExternalURL(const std::string& address);
  // The folder chosen in the shell's dialog; empty when the user cancels.
  base::Result<std::string> BrowseDirectory();

  // ---- Bound: alert centre and audit (alerts.cpp) -------------------------------------------

  // The newest alerts (limit 1 to 300, else 100) with the counts over all of them, the list
  // filtered by severity ("" or "all" keeps every one).
  AlertCenterView GetAlertCenter(const std::string& severity_filter, int64_t limit);
  int64_t GetUnacknowledgedAlertCount();
  base::Error AcknowledgeAlert(const std::string& id);
  base::Error AcknowledgeAllAlerts();
  // The newest audit records (limit 1 to 1000, else 200) of an action ("" for all).
  std::vector<AuditEntryView> GetOperationAudit(const std::string& action_filter, int64_t limit);
  base::Result<app::AuditExportResult> ExportOperationAudit(const std::string& path,
                                                            const std::string& format);
  // The export to the file chosen in a save dialog; an empty result when the user cancels.
  base::Result<app::AuditExportResult> ExportOperationAuditDialog(const std::string& format);

  // ---- Bound: onboarding, health, policy review, transfer policy (onboarding.cpp) -----------

  app::OnboardingState GetOnboardingState();
  base::Error SkipOnboarding();
  base::Result<std::vector<onboarding::SQLInstanceCandidate>> DiscoverSQLInstances();
  // Negative figures are the ones the page does not have.
  onboarding::BackupPolicyRecommendation RecommendBackupPolicy(int64_t size_bytes,
                                                               int64_t full_duration_ms,
                                                               int64_t remaining_quota_mb);
  base::Result<onboarding::EditableSchedule> BuildBackupSchedule(
      const std::string& full_mode, const std::string& full_time,
      const std::vector<std::string>& diff_times);
  onboarding::PreflightSummary RunOnboardingPreflight();
  // Lasts as long as the backups of all sources.
  base::Result<onboarding::VerificationResult> RunFirstBackupVerification();
  TransferPolicyView GetTransferPolicy();
  // Saved by the backend, then merged back into the editable configuration.
  base::Error SetTransferPolicy(int64_t limit_mbps, const std::string& window_start,
                                const std::string& window_end, bool enforced);
  app::HealthOverview GetHealthOverview();
  app::HealthReport GetHealthReport(const std::string& period);
  base::Result<app::AuditExportResult> ExportHealthReport(const std::string& period,
                                                          const std::string& path);
  // The export to the file chosen in a save dialog; an empty result when the user cancels.
  base::Result<app::AuditExportResult> ExportHealthReportDialog(const std::string& period);
  app::PolicyReviewView GetPolicyReview();
  // Saved by the backend, then merged back into the editable configuration.
  base::Result<app::PolicyReviewView> ApplyPolicyReview();
  base::Result<app::PolicyReviewView> DismissPolicyReview();

  // ---- Bound: deletion, drills and object lock (protection.cpp) -----------------------------

  // The differentials of the same database, on any storage, that this full backup can serve.
  BackupDeleteImpact GetBackupDeleteImpact(const std::string& key);
  DeleteProtectionStatusView GetDeleteProtectionStatus();
  base::Error SetDeleteProtection(bool enabled, int64_t retain_days);
  // Parks the deletion of key with its dependent differentials (deletes at once with protection
  // off).
  base::Result<app::PendingDeletion> RequestDeleteBackup(const std::string& key);
  base::Error CancelPendingDeletion(const std::string& key);
  std::vector<std::string> ProcessPendingDeletions();
  // Immediate deletion: a plain key on every storage, or a DeleteBackupInput's key on its one
  // storage.
  base::Error DeleteBackup(const std::string& text);
  app::RestoreDrillSummary GetRestoreDrillSummary();
  base::Error SetRestoreDrillConfig(bool enabled, const std::string& schedule, int64_t sample_size);
  // Both return when the drill is done; a second drill waits for the first.
  base::Result<app::RestoreDrillEntry> RunRestoreDrillNow();
  base::Result<app::RestoreDrillEntry> RunDeepRestoreDrillNow();
  base::Result<app::AuditExportResult> ExportRestoreDrillReport(const std::string& path,
                                                                const std::string& format);
  base::Result<app::AuditExportResult> ExportRestoreDrillReportDialog(const std::string& format);
  app::WORMStatus GetWORMStatus();
  base::Error SetObjectLock(int64_t index, bool enabled, int64_t days);

  // ---- Bound: the backup encryption key (keys.cpp) ------------------------------------------

  // The editable configuration's key as stored; never logged.
  std::string GetEncryptionKey();
  // Edits of the editable configuration alone; a different key keeps the one it replaces as
  // the previous key.
  base::Error SetEncryptionKey(const std::string& key);
  base::Result<std::string> GenerateEncryptionKey();
  app::EncryptionKeyStatus GetEncryptionKeyStatus();
  app::EncryptionKeyStatus VerifyEncryptionKey();
  base::Result<app::KeyExportResult> ExportEncryptionKey(const std::string& path);
  base::Result<app::KeyExportResult> ExportEncryptionKeyDialog();
  base::Result<app::EncryptionKeyStatus> ImportEncryptionKey(const std::string& path);
  base::Result<app::EncryptionKeyStatus> ImportEncryptionKeyText(const std::string& text);
  base::Result<app::EncryptionKeyStatus> ImportEncryptionKeyDialog();
  base::Result<app::EncryptionKeyStatus> RotateEncryptionKey();
  base::Result<app::EncryptionKeyStatus> ForgetPreviousEncryptionKey();
  base::Error CopyEncryptionKeyToClipboard();

  // ---- Bound: version, updates, service and autostart (system.cpp) --------------------------

  std::string GetAppVersion();
  // The sentence that tells where start-up moved an unreadable configuration file, or empty text:
  // the frame shows it in its status bar.
  std::string GetConfigNotice();
  UpdateCheckResult CheckUpdate();
  // The full update; after a successful installation the process ends 1.2 s later. A second
  // call waits for the first and, once one has installed, gets its result without a second run.
  UpdateCheckResult InstallUpdate();
  bool GetAutoStartEnabled();
  base::Error SetAutoStart(bool enabled);
  base::Error InstallService();
  base::Error UninstallService();
  bool IsServiceInstalled();
  // Fetches the configuration copy back into the file; the backend is not reloaded.
  base::Error RestoreConfigFromCloud();

 private:
  friend base::Result<std::unique_ptr<App>> NewApp(const std::string& config_path,
                                                   app::Hooks hooks);
  friend class AppTestPeer;

  explicit App(std::unique_ptr<app::App> backend_app, std::string config_path);

  // Pushes one event to the page through the shell; dropped before start-up.
  void emit(const std::string& name, const shell::Json& payload);
  // Runs fn on a task the App joins before it is destroyed.
  void goTask(std::function<void()> fn);

  // ---- Manual runs and events (backup.cpp) --------------------------------------------------
  void runManualBackup(bool incremental);
  void registerBackendCallbacks();
  void onProgress(const backup::ProgressInfo& info);
  void onBackupStatus(const std::string& status, const std::string& message);
  void onUpdateAvailable(const updater::ReleaseInfo& release);

  // ---- Restore road (restore.cpp) ----------------------------------------------------------
  base::Error restoreBackupAdvanced(const RestoreOptions& opts);
  base::Result<SQLConnection> restoreSQLTarget(const std::string& target_id);
  // The first SQL Server source of the editable configuration, else the local default instance.
  SQLConnection getSQLServerConfig();

  // ---- Storage configuration, overview (storage.cpp, dashboard.cpp) -------------------------
  // A new platform client for the editable configuration's server address.
  std::shared_ptr<client::Client> getAPIClient(const config::Config& c);
  // The stored secret of target index when the input's secret stands for it, else the input's.
  std::string resolveStorageSecret(const StorageInput& input, int64_t index);
  void setPlatformSync(PlatformSyncView view);
  // The backend's pending release as a notice; none for none or for the running version.
  std::optional<UpdateNotice> updateNotice();

  // ---- The record ---------------------------------------------------------------------------
  std::atomic<shell::Shell*> ctx{nullptr};
  std::unique_ptr<app::App> backend;
  std::string cfgPath;
  base::CancelFunc bgCancel;
  std::vector<BackupRunView> lastBackupRuns;
  std::set<std::string> ignoredGuardKeys;
  std::mutex cfgMu;
  std::optional<config::Config> editableCfg;
  std::optional<config::Config> editableBaseCfg;

  // Our own: the lock of lastBackupRuns and whether a run has finished yet, the lock of
  // ignoredGuardKeys, and the App's own tasks (background saves' copies, manual runs, the
  // window's drop back) under a context that ends when the App is destroyed.
  std::mutex lastBackupRunsMu;
  bool lastBackupRunsSet = false;
  std::mutex ignoredGuardKeysMu;
  base::Context tasksCtx = base::Context::Background();
  base::CancelFunc tasksCancel;
  app::TaskGroup tasks;

  // Storage configuration: the last platform sync started from the page under a lock of its
  // own, and the backend's hook for every backend built from a target (tests point it at fakes).
  std::mutex platformSyncMu;
  PlatformSyncView platformSync;
  std::function<void(storage::Storage&)> storageBuiltHook;

  // Brand: where brand.json and the logo are looked for; empty is the executable's folder.
  std::string brandDir;

  // Updates: installations one at a time, the result of the one that installed, and how the
  // process ends after it (tests replace it).
  std::mutex installUpdateMu;
  std::optional<UpdateCheckResult> installedUpdate;
  std::function<void(int)> exitProcess;
};

// Builds the backend from the configuration path (its error returned unchanged), then the two
// copies of the configuration.
base::Result<std::unique_ptr<App>> NewApp(const std::string& config_path,
                                          app::Hooks hooks = app::DefaultHooks());

// ---- Restore road (restore.cpp) ---------------------------------------------------------------

// The target database: the given name trimmed, else the one in the file name, else
// "restored_db".
std::string resolveRestoreDBName(const std::string& restored_name, const RestoreOptions& opts);

// ---- Formatting shared by the views (format.cpp) ----------------------------------------------

// "-" for 0 or less, "%.1f 秒" below a minute, else "%.1f 分钟".
// The layout of the times the page shows ("2006-01-02 15:04:05").
inline constexpr std::string_view kViewTimeLayout = "2006-01-02 15:04:05";
std::string formatDurationMS(int64_t ms);
// "%d B", "%.1f KB", "%.1f MB", "%.1f GB" in powers of 1024.
std::string fmtSize(int64_t n);
// One view per result, in order.
std::vector<BackupRunView> backupRunViews(const std::vector<app::BackupRunResult>& results);

}  // namespace brennix::desktop
