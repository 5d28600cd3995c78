// The backend App: the hub of the service. It owns the configuration it loaded and every part
// built from it (storages, engine, sources, job queue, scheduler, guard, updater, platform
// client), is built once per process by New, runs its background work in RunContext (or Run)
// until the caller's context ends, and then shuts down in a fixed order.
//
//   auto app = app::New(config_path);          // Result<std::unique_ptr<App>>
//   if (!app) return app.error();              // "load config: ...", "init storage: ..."
//   (*app)->RunContext(ctx);                   // returns after the shutdown
//
// The App is one class whose operations are spread over the files of this package: this header
// declares them all, app.cpp holds construction, run, shutdown, callbacks and pass-throughs,
// storages.cpp the storage targets, engine.cpp the engine, sources and queue; each later area
// (clock, alerts, audit, runs...) adds its own .cpp file, its methods in a section below and its
// members at the end of the record.
//
// Locks, in the order they are taken: configOpMu, reloadMu, mu, then the configuration store's
// process mutex and file lock. mu guards cfg, the parts (eng, sched, queue, sources, storages,
// platformClient), backupSourceIndex and the three callbacks; readers take the read lock and
// copy what they need (Cfg() for the configuration). A function handed to the configuration
// store's Update runs under the store's locks and must never take mu. hbMu is taken alone.
// cfgPath and ctx are fixed after construction and read without a lock; paused is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/alert_center.h"
#include "internal/app/audit_log.h"
#include "internal/app/deep_drill.h"
#include "internal/app/deletion.h"
#include "internal/app/hooks.h"
#include "internal/app/keys.h"
#include "internal/app/onboarding.h"
#include "internal/app/pitr.h"
#include "internal/app/policy_review.h"
#include "internal/app/restore.h"
#include "internal/app/restore_advanced.h"
#include "internal/app/restore_drill.h"
#include "internal/app/run_history.h"
#include "internal/app/state_file.h"
#include "internal/app/transfer_policy.h"
#include "internal/backup/engine.h"
#include "internal/backup/queue.h"
#include "internal/backup/queue_snapshot.h"
#include "internal/backup/scheduler.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sleep.h"
#include "internal/client/client.h"
#include "internal/config/config.h"
#include "internal/datasource/datasource.h"
#include "internal/guard/monitor.h"
#include "internal/storage/metadata.h"
#include "internal/storage/storage.h"
#include "internal/updater/updater.h"

namespace brennix::app {

using SourceList = std::vector<std::shared_ptr<datasource::DataSource>>;

using ProgressCallback = std::function<void(const backup::ProgressInfo&)>;
using UpdateAvailableCallback = std::function<void(const updater::ReleaseInfo&)>;
using BackupStatusCallback = std::function<void(const std::string& status, const std::string&)>;
// The status words of a change of the pause.
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kStatusResumed = "resumed";

// Threads the App starts and joins; nothing it starts is detached.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread counted in the group; threads that have finished are joined here,
  // so that a group starting many short tasks (reports) does not pile them up.
  void Go(std::function<void()> fn);
  // Joins every thread started so far (also those started while waiting).
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> threads_;
};

// The result of one source in a synchronous run.
struct BackupRunResult {
  std::string SourceName;
  std::string SourceType;
  std::string BackupType;  // "full" or "incremental"
  std::string Status;      // "running", then the engine's status, "failed" or "skipped"
  std::string SkipReason;
  std::string Error;
  base::Time StartedAt;
  base::Time CompletedAt;
  int64_t DurationMS = 0;
  int FileCopies = 0;
  int64_t TotalBytes = 0;
  int SkippedFiles = 0;
  std::string SkippedReason;
  std::vector<std::string> SkippedSamples;
  std::vector<std::string> StorageTypes;
  std::optional<backup::BackupResult> raw;
  base::Error cause;  // the failure behind Error, for a page's sentence about it
};

// One entry of the backup-source catalogue.
struct KnownBackupFile {
  std::string Key;
  std::string Source;  // "manual" or "auto"
};

// A context value: true keeps a synchronous full run from reporting its results to the platform.
extern const void* const backupReportContextKey;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Construction, run and shutdown (app.cpp) ---------------------------------------------

  // Starts the background work, waits until ctx ends, then shuts down. Always returns none.
  base::Error RunContext(const base::Context& ctx);
  // As RunContext, but ends on the operating system's interrupt or termination request.
  base::Error Run();
  // Stops the heartbeat loop, cancels the root context and shuts down: no queued backup starts
  // any more and the running one is cancelled (recorded as stopped); returns within seconds
  // whatever the queue holds.
  void Shutdown();

  // The root context; ends at shutdown.
  base::Context Context() const;
  // The device identity, "unknown" when it could not be computed.
  std::string MachineID() const;
  // The current storage list, primary first. A reload builds a new list; a list handed out is
  // never changed.
  StorageList Storages() const;
  // A deep copy of the configuration in force, taken under the read lock.
  config::Config Cfg() const;
  const std::string& ConfigPath() const { return cfgPath; }
  const std::string& DataDir() const { return data_dir_; }
  // Where construction moved an unreadable configuration file (empty when it did not), and the
  // sentence that tells the user so: shown by the command line on standard error and by the
  // window, beside the alert filed at construction.
  const std::string& MovedConfigPath() const { return moved_config_; }
  std::string MovedConfigNotice() const;
  // How many sources the configuration in force gives (usable items only).
  size_t SourceCount() const;

  // Receivers of backup progress, queued-run status ("running", "skipped", "done", "error";
  // "paused" and "resumed" when the pause changes), and update notices. A receiver set later
  // takes effect for every later event.
  void SetOnProgress(ProgressCallback fn);
  void SetOnBackupStatus(BackupStatusCallback fn);
  void SetOnUpdateAvailable(UpdateAvailableCallback fn);

  // Service, autostart and configuration-copy pass-throughs to self-protection.
  base::Error InstallAsService(const std::string& name, const std::string& display_name);
  base::Error UninstallAsService(const std::string& name);
  base::Error SetAutoStart(bool enable, const std::string& name);
  bool IsAutoStart(const std::string& name);
  bool IsServiceInstalled(const std::string& name);
  void BackupConfigToCloud();
  base::Error RestoreConfigFromCloud();

  // ---- Configuration edits and reload (reload.cpp) ------------------------------------------

  // Merges an edit made on a copy (base: the copy it started from, may be null) into the file,
  // reloads, and records the change. When the reload fails the file is put back as it was and
  // the previous parts stay in effect.
  base::Error ApplyConfigEdit(const config::Config* base_cfg, const config::Config* edited);
  // Rebuilds configuration, platform client, sources, storages, engine, queue and scheduler from
  // the file; a failure of the sources or the engine leaves the previous set in effect.
  base::Error Reload();

  // ---- Storage targets (storages.cpp) -------------------------------------------------------

  // The trimmed storage.mode. Reads cfg without a lock: callers hold mu or are constructing.
  std::string effectiveStorageMode() const;

  // ---- Engine, sources and keys (engine.cpp) ------------------------------------------------

  // A fresh random key as 64 hexadecimal characters; nothing is stored.
  base::Result<std::string> GenerateNewKey();

  // ---- Trusted clock (trusted_clock.cpp) ----------------------------------------------------

  // The local time corrected by the platform's offset, never before the last synchronisation.
  base::Time trustedNow() const;
  // Learns from one server time (the heartbeat's); unusable texts change nothing.
  void RecordServerTime(const std::string& server_time);

  // ---- Alert centre (alert_center.cpp) ------------------------------------------------------

  ClientAlert RaiseAlert(const std::string& severity, const std::string& category,
                         const std::string& title, const std::string& message,
                         const std::string& source);
  std::vector<ClientAlert> ListAlerts(const std::string& severity_filter, int limit);
  base::Error AcknowledgeAlert(const std::string& id);
  base::Error AcknowledgeAllAlerts();
  AlertCenterSummary GetAlertCenterSummary(int limit);
  int64_t UnacknowledgedAlertCount();

  // ---- Operation audit log (audit_log.cpp) --------------------------------------------------

  // Appends one record; never fails the caller.
  void RecordOperation(const std::string& action, const std::string& target,
                       const std::string& detail, const std::string& result);
  std::vector<AuditEntry> ListOperations(const std::string& action_filter, int limit);
  base::Result<AuditExportResult> ExportOperations(const std::string& path,
                                                   const std::string& format);
  // Removes month files older than months (24 when 0 or less).
  void pruneAuditFiles(int months);

  // ---- Scheduled, queued and manual runs, pause (runs.cpp) ----------------------------------

  // A snapshot of the queue at the present time.
  backup::QueueSnapshot QueueSnapshot() const;
  // Queue a forced full (BackupNow) or a differential (BackupIncremental) run of every source.
  void BackupNow();
  void BackupIncremental();
  // Back every source up on the caller's task, one after another; one result per source.
  std::vector<BackupRunResult> BackupNowDetailed(const base::Context& run_ctx);
  std::vector<BackupRunResult> BackupIncrementalDetailed(const base::Context& run_ctx);
  // As the Detailed forms; the error carries the text of the last failed source.
  base::Error BackupNowSync(const base::Context& run_ctx);
  base::Error BackupIncrementalSync(const base::Context& run_ctx);
  // Each change of the pause is told to the status receiver as "paused" or "resumed".
  void Pause();
  void Resume();
  bool IsPaused() const;
  // Records one queued run in the run history (run_history.cpp); never fails.
  void RecordBackupRun(const backup::BackupResult* result, const std::string& trigger);

  // ---- Reports (reports.cpp) ------------------------------------------------------------------

  // The exported forms for the restore road of the user interface.
  void ReportRestoreResult(const std::string& key, const std::string& target_dir,
                           const std::string& mode, const std::string& status,
                           const base::Error& err, base::Time started);
  void ReportRestoreFailure(const std::string& backup_file, const std::string& target_dir,
                            const base::Error& err);

  // ---- Heartbeat (heartbeat.cpp) -------------------------------------------------------------

  // (Re)starts the heartbeat loop, for code that installs a new device credential; nothing
  // without a server address and a credential.
  void RestartHeartbeat();
  // One heartbeat and the handling of its answer; true when the platform answered.
  bool sendHeartbeat(const base::Context& op_ctx);

  // ---- Update management (updates.cpp) -------------------------------------------------------

  // The running program's version.
  std::string GetVersion() const;
  // Asks the update server; a newer release becomes the pending update (badge, no toast).
  updater::UpdateResult CheckUpdate(const base::Context& op_ctx);
  // Check, download, verify and install (the running process keeps running).
  updater::UpdateResult InstallUpdate(const base::Context& op_ctx);
  // The newest release heard of and not yet installed, if any.
  std::optional<updater::ReleaseInfo> PendingUpdate() const;

  // ---- Guard (guard.cpp) ---------------------------------------------------------------------

  // Switches the guard on in memory and builds a monitor when none runs.
  void StartGuard();
  // Stops and drops the running monitor; guard.enable stays as it is.
  void StopGuard();
  // "stopped", "safe" or "threat" from the monitor; "disabled" without one.
  std::string GuardStatus() const;
  // The monitor's alerts, oldest first; empty without a monitor.
  std::vector<guard::Alert> GuardAlerts() const;
  // Hands the exception rules to the running monitor.
  void SetGuardWhitelist(const std::vector<std::string>& rules);

  // ---- Onboarding and preflight (onboarding.cpp) --------------------------------------------

  OnboardingState GetOnboardingState() const;
  // Saves the status "skipped" and mirrors the onboarding section into memory; no reload.
  base::Error SkipOnboarding();
  base::Result<std::vector<onboarding::SQLInstanceCandidate>> DiscoverSQLInstances();
  onboarding::BackupPolicyRecommendation RecommendBackupPolicy(int64_t size_bytes,
                                                               int64_t full_duration_ms,
                                                               int64_t remaining_quota_mb);
  // The service, cache and storage checks; every problem is a check outcome, never an error.
  onboarding::PreflightSummary RunOnboardingPreflight(const base::Context& op_ctx);
  // A forced full backup of every source, accepted once one source's file is stored, listed
  // with its sidecar and recorded by the platform; that completes the wizard.
  std::pair<onboarding::VerificationResult, base::Error> RunFirstBackupVerification(
      const base::Context& op_ctx);

  // ---- Policy review (policy_review.cpp) ----------------------------------------------------

  PolicyReviewView GetPolicyReview() const;
  // Rewrites the schedules of every "sqlserver" source with the pending suggestion; the view as
  // it then stands, with the error when nothing was applied.
  std::pair<PolicyReviewView, base::Error> ApplyPolicyReview();
  // Keeps the current plans; nothing pending is no error.
  std::pair<PolicyReviewView, base::Error> DismissPolicyReview();

  // ---- Transfer policy (transfer_policy.cpp) ------------------------------------------------

  TransferPolicy GetTransferPolicy() const;
  // Validates the window times (both or neither, each "H:MM"), clamps the limit into 0..10000
  // and saves through ApplyConfigEdit; invalid input changes nothing.
  base::Error SetTransferPolicy(int64_t limit_mbps, const std::string& window_start,
                                const std::string& window_end, bool enforced);

  // ---- Deletion and backup-source catalogue (catalogue.cpp) ---------------------------------

  // Deletes one stored backup from every storage; false when any storage still holds it.
  bool DeleteBackup(const base::Context& op_ctx, const std::string& key);
  // "manual", "auto" or empty for a key never recorded.
  std::string BackupSourceForKey(const std::string& key) const;
  // Every catalogue entry, ordered by key.
  std::vector<KnownBackupFile> KnownBackupFiles() const;
  // The stored backups that their target could not lock, by normalised key, with the reason;
  // read from the data directory each time, since the service and the window both record.
  std::map<std::string, std::string> NotLockedBackups() const;

  // ---- Encryption keys and key bundles (keys.cpp) -------------------------------------------

  // The keys' status from one configuration snapshot; availability left empty.
  EncryptionKeyStatus GetEncryptionKeyStatus() const;
  // The status with the availability check run (180 s at most); every outcome is its message.
  EncryptionKeyStatus VerifyEncryptionKeyAvailability();
  // Writes the current key as a key bundle (see keyExportPath for where).
  base::Result<KeyExportResult> ExportEncryptionKeyBundle(const std::string& path);
  // Makes the key of a bundle file, or of pasted text, the current key; a different current key
  // becomes the previous one.
  base::Result<EncryptionKeyStatus> ImportEncryptionKeyBundle(const std::string& path);
  base::Result<EncryptionKeyStatus> ImportEncryptionKeyText(const std::string& text);
  // A new random current key, the old one kept as previous; switches encryption on.
  base::Result<EncryptionKeyStatus> RotateEncryptionKey();
  // Drops the previous key and every older key kept for restores; only the current key stays.
  base::Result<EncryptionKeyStatus> ForgetPreviousEncryptionKey();

  // ---- Restore of stored backups (restore.cpp) ----------------------------------------------

  // Restores one stored backup into target_dir, then reports the outcome to the platform unless
  // op_ctx carries restoreReportContextKey. The error is logged, audited and alerted, not
  // returned.
  bool RestoreBackup(const base::Context& op_ctx, const std::string& key,
                     const std::string& target_dir);
  // The file-mode restore of the page: input checks, the key check, the directory, the restore
  // and its report (mode "file").
  base::Result<backup::RestoreSummary> RestoreFileBackup(const base::Context& op_ctx,
                                                         const std::string& key,
                                                         const std::string& target_dir);
  // The configured "sqlserver" sources, in source order.
  std::vector<SQLRestoreTarget> SQLRestoreTargets() const;
  base::Result<sqlServerConfig> ResolveSQLRestoreTarget(const std::string& target_id) const;
  // The newest full backup of database that the differential diff_key can be restored over,
  // looked for on every storage.
  base::Result<std::string> findLatestFullBackup(const base::Context& op_ctx,
                                                 const std::string& diff_key,
                                                 const std::string& database) const;
  // The steps a database-restore preview lists, appended to steps; for a differential
  // (needs_full) also the full backup it will be restored over, searched for within 10 seconds.
  // Returns that full backup's key, "" when none is needed.
  base::Result<std::string> previewDatabaseRestoreSteps(const std::string& key,
                                                        const std::string& restored_name,
                                                        bool needs_full, const std::string& db_name,
                                                        std::vector<std::string>& steps) const;
  // The local clock: restore reports measure their duration on it, so a caller notes the start
  // of what it reports here (never on the trusted clock, which may be offset).
  const base::Clock& LocalClock() const;

  // ---- Restore drills (restore_drill.cpp) ---------------------------------------------------

  // A light drill of every storage; the only error is that there is no storage.
  base::Result<RestoreDrillEntry> RunRestoreDrillNow();
  base::Result<RestoreDrillEntry> runRestoreDrill(const std::string& trigger);
  RestoreDrillSummary GetRestoreDrillSummary();
  // Saves the drill settings in one configuration edit; a bad schedule saves nothing.
  base::Error SetRestoreDrillConfig(bool enabled, const std::string& schedule, int64_t sample_size);
  // The whole history as "csv" (blank) or "json"; a blank path or one naming a directory gets
  // "Brennix-恢复演练报告-<local time>.<format>" in the home's Documents folder or that directory.
  base::Result<AuditExportResult> ExportRestoreDrillReport(const std::string& path,
                                                           const std::string& format);
  // The critical alert of a failed drill (light or deep).
  void reportRestoreDrillAlert(const RestoreDrillEntry& entry);
  // Puts entry in front of the history (without a data directory: nothing, no error).
  base::Error appendDrillHistory(const RestoreDrillEntry& entry);
  std::vector<RestoreDrillEntry> loadDrillHistory();
  // "restore-drills" in the data directory, and its history.json; "" without a data directory.
  std::string drillDir() const;
  std::string drillHistoryPath() const;
  // The one lock of every drill, light or deep, held from a drill's start to its end; a second
  // drill waits for it.
  std::unique_lock<std::mutex> acquireDrillLock();

  // ---- Advanced restore and deep drill (restore_advanced.cpp, deep_drill.cpp) ---------------

  // The restore of one backup into a folder, or into a database of a SQL Server instance on this
  // machine over the differential chain; the outcome is reported to the platform once (input
  // refused before the work starts is not).
  base::Error RestoreBackupAdvanced(const base::Context& op_ctx, const RestoreOptions& opts);
  // The database restore, then the verification of the restored database (audited); a database
  // found unusable is in the result, not an error.
  base::Result<RestoreResult> RestoreBackupAdvancedWithVerify(const base::Context& op_ctx,
                                                              const RestoreOptions& opts);
  // The steps, warnings and risks of a restore; downloads and changes nothing.
  base::Result<RestorePreview> PreviewRestoreBackup(const RestoreOptions& opts);
  // A deep drill; the only error is that there is nothing to restore.
  base::Result<RestoreDrillEntry> RunDeepRestoreDrillNow();
  base::Result<RestoreDrillEntry> runDeepRestoreDrill(const std::string& trigger);
  // The newest full database backup and the newest archive over every storage under prefix;
  // storages that cannot be listed are logged and skipped.
  DeepDrillCandidates collectDeepDrillCandidates(const base::Context& op_ctx,
                                                 const std::string& prefix);
  // The database sample: restored into a temporary database, checked, and always dropped.
  RestoreDrillSampleEntry deepRestoreSQLCandidate(const base::Context& op_ctx,
                                                  const drillDeepCandidate& candidate);
  // The archive sample: unpacked into the work folder's "file", which is removed afterwards.
  RestoreDrillSampleEntry deepRestoreFileCandidate(const base::Context& op_ctx,
                                                   const drillDeepCandidate& candidate);
  // The first source whose type is "sqlserver" (trimmed, any case), resolved as a target.
  base::Result<sqlServerConfig> firstSQLDrillTarget() const;
  // "restore-drills" in backup.cache_dir, else in the system's temporary folder.
  std::string drillWorkDir() const;

  // ---- Run history and health report (run_history.cpp, health.cpp) --------------------------

  // "backup-runs.json" in the data directory; "" without one.
  std::string backupRunHistoryPath() const;
  // The stored history, newest first; empty when missing or unreadable.
  std::vector<BackupRunRecord> loadBackupRuns();
  // At most limit entries (outside 1..500: 100), newest first.
  std::vector<BackupRunRecord> ListBackupRuns(int limit);
  // The entries recorded within window before the trusted time (unparsable times left out).
  std::vector<BackupRunRecord> recentBackupRuns(base::Duration window);
  // The managed backups of every storage, each key once, newest first, and the first listing
  // error; all listings share one 30-second deadline.
  // without_sidecar, when given, receives how many of them have no SHA-256 sidecar beside them.
  std::pair<std::vector<backupFileRef>, base::Error> listAllBackupFiles(
      int* without_sidecar = nullptr);
  HealthOverview GetHealthOverview();
  // "weekly" (any case, blanks around) or otherwise the daily report.
  HealthReport GenerateHealthReport(const std::string& period);
  // Writes the report as Markdown, owner-only; a blank path or one naming a directory gets
  // "Brennix-<title>-<local time>.md" in the home's Documents folder or that directory.
  base::Result<AuditExportResult> ExportHealthReport(const std::string& period,
                                                     const std::string& path);

  // ---- Delayed deletion (deletion.cpp) -------------------------------------------------------

  bool DeleteProtectionEnabled() const;
  // backup.delete_retain_days normalised (1 to 90, 7 when unset).
  int DeleteRetainDays() const;
  // Saves both settings (the days normalised) through ApplyConfigEdit.
  base::Error SetDeleteProtection(bool enabled, int64_t retain_days);
  DeleteProtectionStatus GetDeleteProtectionStatus();
  // The parked deletions as the file holds them; empty when there is none or it cannot be read.
  std::vector<PendingDeletion> ListPendingDeletions();
  // With protection on, parks the deletion (the existing entry and an error when the key is
  // parked already); with it off, deletes at once (an empty entry). A backup under object lock,
  // and a key that is not a managed backup, are refused.
  std::pair<PendingDeletion, base::Error> RequestDeleteBackup(
      const std::string& key, const std::vector<std::string>& dependent_diffs);
  base::Error CancelPendingDeletion(const std::string& key);
  // Deletes the parked backups that are due (those still locked move to the lock end); the keys
  // deleted, in order. Each deletion has its own deadline; op_ctx is not consulted.
  std::vector<std::string> ProcessPendingDeletions(const base::Context& op_ctx);

  // ---- Object lock (object_lock.cpp) ----------------------------------------------------------

  // The lock of every platform pool and configured target, with the backups still inside their
  // lock window; listing failures show in the rows.
  WORMStatus GetWORMStatus();
  // Switches the lock of the configured target at index on (1 to 3650 days) or off. While a
  // critical guard alert is open or backups are paused, a lock can be neither switched off nor
  // shortened.
  base::Error SetObjectLock(int index, bool enabled, int64_t days);
  // Paused, a critical alert held by the guard's monitor, or an unacknowledged critical "guard"
  // alert among the 20 newest critical ones.
  bool wormGuardLockActive();
  // The end of the longest configured lock counted from the key's date directory, when that end
  // is not before the trusted time; zero otherwise.
  base::Time backupLockedUntil(const std::string& key) const;

  // ---- Point-in-time restore, diagnosis and integrity (pitr.cpp, restore_diagnosis.cpp) -----

  // One candidate per database with a full and a log backup on any storage, by name.
  base::Result<std::vector<PointInTimeCandidate>> GetPointInTimeRestoreCandidates();
  // Downloads (and stages) the chosen backups and asks the instance; changes no database. A plan
  // that cannot be carried out is a blocking preview, not an error.
  base::Result<PointInTimePreview> PreviewPointInTimeRestore(const PointInTimeRequest& req);
  // A failed run returns its result together with the error.
  std::pair<PointInTimeResult, base::Error> ExecutePointInTimeRestore(
      const PointInTimeRequest& req);
  // Only a target that cannot be resolved is an error; findings are inside the diagnosis.
  base::Result<datasource::sqlserver::RestoreDiagnosis> DiagnoseRestoreTarget(
      const PointInTimeRequest& req);
  // Failed databases are inside the summary (and alerted), not an error.
  base::Result<datasource::sqlserver::IntegrityCheckSummary> CheckDatabaseIntegrity(
      const std::string& source_name, bool physical_only);

 private:
  friend base::Result<std::unique_ptr<App>> New(const std::string& config_path, Hooks hooks);
  friend class AppTestPeer;

  App(config::Config loaded, std::string config_path, Hooks hooks);

  // ---- Trusted clock, alerts and audit (trusted_clock.cpp, alert_center.cpp, audit_log.cpp) ---
  // For callers that hold mu.
  base::Time trustedNowLocked() const;
  void recordServerTime(const std::string& server_time);
  base::Error persistServerClock(int64_t offset_seconds, const std::string& synced_at,
                                 bool rollback);
  // The injected local clock (the system's by default).
  const base::Clock& localClock() const;
  // The current configuration's app.data_dir, read under the read lock.
  std::string currentDataDir() const;
  AlertStore alertStore() const;
  std::string auditDir() const;

  // ---- Construction steps (app.cpp) ---------------------------------------------------------
  void loadBackupSourceIndex();
  void initMachineID();
  void initPlatformClient();
  void initScheduler();
  void initGuard();
  void initUpdater();
  void applySelfProtection();

  // ---- Background work started by RunContext (app.cpp; each later area fills its own) -------
  // Logs the start (first_line, then the counts of sources and storages), starts the scheduler
  // and the three loops; shared by RunContext and Run.
  void startRunning(const char* first_line);
  void startConfigSync();
  void startHeartbeat();
  void startUpdateChecker();
  void startAuditPruning();
  void startCheckpointPruning();
  // Deletes the upload checkpoints of the data directory that are older than 7 days.
  void pruneMultipartCheckpoints();
  void startPendingDeletionProcessor();
  void stopHeartbeatLoop();
  void shutdown();
  // The queue, kept until it has no work left; finished ones are dropped.
  void retireQueue(std::shared_ptr<backup::Queue> q);
  // Shuts down the current and the replaced queues (waiting tasks dropped, the running ones
  // cancelled) and waits at most bound in all for the running tasks to end.
  void stopQueues(base::Duration bound);

  // ---- Configuration edits (reload.cpp; the record in audit_log.cpp) ------------------------
  // The one audit record of a configuration change, when it touched a watched setting.
  void recordConfigChangeAudit(const config::Config& base_cfg, const config::Config& edited);

  // ---- Restore drills and health (restore_drill.cpp, health.cpp) ------------------------------
  // Registers the "restore-drill" job on sched when drills are enabled; called by initScheduler
  // under mu held for writing, so it reads the record directly.
  void startRestoreDrillScheduler();
  HealthOverview healthOverviewAt(base::Time now, const std::vector<ClientAlert>& alerts,
                                  const RestoreDrillSummary& drills);

  // ---- Scheduled and queued runs (runs.cpp) --------------------------------------------------
  std::vector<config::ScheduleItem> sourceSchedulePlan(const std::string& name) const;
  // The job body: the window check, then the run queued.
  void executeBackup(const base::Context& job_ctx, std::stop_token sched_stop,
                     const std::shared_ptr<datasource::DataSource>& source,
                     const std::string& backup_type);
  // (delay, allowed) for a scheduled run at the present trusted time.
  std::pair<base::Duration, bool> backupWindowDelay() const;
  void executeBackupWithOptions(const base::Context& caller,
                                const std::shared_ptr<datasource::DataSource>& source,
                                const std::string& backup_type, bool force,
                                const std::string& trigger);
  // The body of a queued run: up to three attempts and the reports of the outcome.
  base::Error runQueuedBackup(const base::Context& task_ctx,
                              const std::shared_ptr<backup::Engine>& engine,
                              const std::shared_ptr<datasource::DataSource>& source,
                              const std::string& backup_type, bool force,
                              const std::string& trigger);
  // The audit record and the history entry of a queued run that a stop cancelled.
  void recordStoppedRun(backup::BackupResult result, const std::string& label,
                        const std::string& trigger);
  std::vector<BackupRunResult> runSourcesNow(const base::Context& run_ctx, bool incremental);
  // Keeps a replaced scheduler until its running jobs have returned; finished ones are dropped.
  void retireScheduler(std::shared_ptr<backup::Scheduler> s);
  // Waits for the jobs of every replaced scheduler (at shutdown, after the root context ended).
  void stopRetiredSchedulers();
  // Waits until the local clock has moved on by delay; false when ended by job_ctx or by a stop
  // of the job's scheduler (sched_stop).
  bool waitForWindow(const base::Context& job_ctx, std::stop_token sched_stop,
                     base::Duration delay);
  base::Sleeper& sleeper() const;
  void setTrayStatus(const std::string& status);
  void notifyTray(const std::string& title, const std::string& message);

  // ---- Reports to the platform and alert raising (reports.cpp) -------------------------------
  // Records the run in the catalogue, then reports it on a background task.
  void reportBackupResult(const backup::BackupResult* result, const std::string& error_text,
                          const std::string& trigger);
  // The same, the report sent on the caller's task; returns the report's error.
  base::Error reportBackupResultSync(const backup::BackupResult* result,
                                     const std::string& error_text, const std::string& trigger);
  // Builds and sends one backup report.
  base::Error sendBackupResult(const backup::BackupResult* result, const std::string& error_text,
                               const std::string& trigger);
  void reportBackupFailureAlert(const std::string& source_name, const std::string& backup_type,
                                const base::Error& err);
  // The restore report on a background task (status "success" or "failed").
  void reportRestoreResult(const std::string& key, const std::string& target_dir,
                           const std::string& mode, const std::string& status,
                           const base::Error& err, base::Time started);
  void reportRestoreFailureAlert(const std::string& backup_file, const std::string& target_dir,
                                 const base::Error& err);
  // Stores the alert in the alert centre (the type as its source), then reports it.
  void reportAlert(const std::string& alert_type, const std::string& severity,
                   const std::string& title, const std::string& message);
  // Sends the alert report on a background task when the device is authorised.
  void reportRemoteAlert(const std::string& alert_type, const std::string& severity,
                         const std::string& title, const std::string& message);
  void updateLocalStorageUsage(const base::Context& op_ctx);

  // ---- Platform sync and heartbeat (platform_sync.cpp, heartbeat.cpp) ------------------------
  // The device identity computed afresh (it runs system tools and may fail).
  base::Result<std::string> deviceIdentity() const;
  // The configuration file update of the platform snapshot (configUpdateHook, else Update).
  base::Result<config::Config> configUpdate(const config::ChangeFunc& change);
  // The pools, the platform's upload credential merged in when some pool comes without keys.
  std::vector<client::PlatformStorage> platformStoragesWithCredentials(
      const std::string& device_id, std::vector<client::PlatformStorage> pools);
  // The backend of one pool with its metadata; null for a type the platform may not hand out.
  std::shared_ptr<storage::Storage> buildPlatformStorage(const client::PlatformStorage& pool);
  // Makes the platform's key the configured one, saved to the file first. cfg changed unlocked.
  void adoptPlatformKey(const std::string& key);
  void configSyncLoop();
  void syncPlatformConfig();
  base::Error applySyncedPlatformConfig(const client::PlatformConfig* pc,
                                        const std::string& prefix);
  struct PlatformSnapshot {
    std::optional<config::Config> before;  // the file as the update read it
    std::optional<config::Config> after;   // the file as it was saved
    base::Error err;
  };
  PlatformSnapshot persistPlatformConfigSnapshot(const client::PlatformConfig* pc,
                                                 const std::string& prefix);
  base::Error rollbackPlatformConfig(const config::Config* before, const config::Config* after);
  void heartbeatLoop(const base::Context& loop_ctx);
  base::Error persistUpgradedDeviceToken(const std::string& token);
  // A client for one report, or null unless the server address and the credential are set.
  std::shared_ptr<const client::Client> reportClient() const;

  // ---- Onboarding and preflight (onboarding.cpp) --------------------------------------------
  onboarding::PreflightCheck onboardingServiceCheck();
  // (object listed, checksum found) for the kept copies of one run; listings are made once.
  std::pair<bool, bool> verifyFirstBackupObjects(
      const base::Context& op_ctx, const backup::BackupResult* result,
      const std::vector<backup::BackupStorageResult>& kept, FirstBackupListings& listings);
  // Updates the onboarding section of the file and mirrors it into memory, without a reload.
  base::Error saveOnboardingSection(const std::function<void(config::OnboardingConfig&)>& set);

  // ---- Policy review (policy_review.cpp) ----------------------------------------------------
  // Stores a schedule suggestion from a successful full backup once the wizard is done and none
  // was made before; best effort, never fails and lets nothing escape.
  void maybeSuggestPolicyAfterFullBackup(const backup::BackupResult* result);

  // ---- Update management (updates.cpp) -------------------------------------------------------
  // Records a release heard of (update check or heartbeat) and tells the user once per version.
  void notifyPendingUpdate(const updater::ReleaseInfo& release);
  // Records a newer release as pending (and shows the badge) or clears the pending update on
  // none or the running version; an older or unrecognised version changes nothing. True when
  // notice is set and the user has not yet been told of this version. Takes mu for writing.
  bool applyPendingUpdate(const updater::ReleaseInfo* release, bool notice);
  // One check with its own deadline; a newer release is announced.
  void checkUpdateInBackground();
  // The updater, read under the read lock (built once, never replaced).
  const updater::Updater* currentUpdater() const;

  // ---- Guard (guard.cpp) ---------------------------------------------------------------------
  // The running monitor, read under the read lock; its operations are called after that.
  std::shared_ptr<guard::Monitor> guardMonitor() const;
  // The threat callback: pause every backup and file the alert.
  void onGuardThreat(const guard::Alert& alert);

  // ---- Catalogue (catalogue.cpp) -------------------------------------------------------------
  void recordBackupSource(const backup::BackupResult* result, const std::string& trigger);
  void removeKnownBackupFile(const std::string& key);
  // Records (or, with reason empty, forgets) keys stored without their target's object lock.
  void recordNotLockedBackups(const std::vector<backup::NotLockedBackup>& entries);
  // Writes the copy unless a later copy was written already.
  void saveBackupSourceIndexCopy(std::map<std::string, std::string> copy, uint64_t seq);

  // ---- Encryption keys (keys.cpp) ------------------------------------------------------------
  // Saves an edit of a configuration copy through ApplyConfigEdit; an error of edit saves nothing.
  base::Error applyKeyEdit(const std::function<base::Error(config::Config&)>& edit);
  // The edit of an import: a different current key becomes the previous one.
  base::Error importKey(const std::string& key);
  KeyAvailability checkKeyAvailability(const std::string& current, const std::string& previous);
  struct LatestEncryptedBackup {
    std::string key;
    base::Time mod_time;
    std::shared_ptr<storage::Storage> storage;
  };
  LatestEncryptedBackup latestEncryptedBackup(const base::Context& op_ctx);
  // None when key opens the object (checked on its first 8 MiB, or whole in the legacy layout).
  base::Error probeKey(const base::Context& op_ctx, const std::shared_ptr<storage::Storage>& s,
                       const std::string& object_key, const std::string& key);
  // The keys a reload from before to after archives: those leaving the configuration, less the
  // one a forget in progress drops for good.
  std::vector<std::string> keysToArchive(const config::Config& before,
                                         const config::Config& after) const;
  // True while a forget of the previous key is in effect in c: the engine built from c then
  // takes no archived key.
  bool forgettingOlderKeys(const config::Config& c) const;

  // ---- Restore of stored backups (restore.cpp) ----------------------------------------------
  // The shared body: the engine's restore through a work folder of its own inside target_dir,
  // the log line, the audit record and, on failure, the alert.
  base::Result<backup::RestoreSummary> restoreBackupFile(const base::Context& op_ctx,
                                                         const std::string& key,
                                                         const std::string& target_dir);
  // None unless key names an encrypted backup and no key at all is configured.
  base::Error validateRestoreEncryptionKey(const std::string& key) const;
  base::Result<sqlServerConfig> resolveSQLServerConfig(const std::string& target_id) const;

  // ---- Advanced restore (restore_advanced.cpp) -------------------------------------------------
  // The body of RestoreBackupAdvanced after the input checks, in the resolved mode.
  base::Error restoreBackupAdvanced(const base::Context& op_ctx, const RestoreOptions& opts,
                                    const std::string& mode);

  // ---- Delayed deletion and object lock (deletion.cpp, object_lock.cpp) ---------------------
  // Not a managed backup under storage.prefix, or DeleteBackup failing, is an error.
  base::Error deleteBackupObject(const std::string& key);
  // "pending-deletions.json" in the data directory; "" without one.
  std::string pendingDeletionPath() const;
  // The file under its lock (held): nothing for a missing or unparsable file (the latter set
  // aside); an error when it exists but cannot be read.
  base::Result<std::optional<std::vector<PendingDeletion>>> loadPendingDeletions(
      const StateLock& held) const;
  base::Error savePendingDeletions(const StateLock& held, std::vector<PendingDeletion> entries);
  // Both locks of the file (the process-wide one first); the error of a missing data directory.
  base::Result<StateLock> lockPendingDeletions() const;
  base::Error applyObjectLock(const config::Config& snapshot, int index, bool enabled,
                              int64_t days);
  void fillSelfWORMProtectedCount(const base::Context& op_ctx, const StorageList& built,
                                  const std::string& prefix, int64_t lock_days, base::Time now,
                                  WORMTargetStatus& row);

  // ---- Callbacks ----------------------------------------------------------------------------
  void emitProgress(const backup::ProgressInfo& info);
  void emitBackupStatus(const std::string& status, const std::string& message);

  // ---- Storage targets (storages.cpp) -------------------------------------------------------
  base::Error initStorages();
  // Appends the platform's pools and their local fallback (platform-managed storage).
  base::Error initPlatformStorage();

  // ---- Engine, sources and queue (engine.cpp) -----------------------------------------------
  base::Error initEngine();
  base::Error initSources();
  void initQueue();
  // The configured keys decoded; nothing when blank or invalid (logged). cfg read unlocked.
  std::optional<std::string> loadEncryptionKey() const;
  std::optional<std::string> loadPreviousEncryptionKey() const;
  // The configured key, or a new one saved to the file first. cfg changed unlocked.
  base::Result<std::string> ensureEncryptionKey();
  backup::RetryPolicy backupRetryPolicy() const;
  // The source item's own retention (at most 999), 0 when it has none. Takes the read lock.
  int sourceRetainCount(const std::string& name) const;

  // ---- Point-in-time restore (pitr.cpp) -------------------------------------------------------
  // The downloaded and staged copies a plan made; removed by their owner when the call returns.
  struct PointInTimeWork;
  base::Result<sqlServerConfig> resolvePointInTimeTarget(const std::string& target_id) const;
  std::pair<pointInTimeBackupSet, base::Error> listPointInTimeBackups(const base::Context& op_ctx,
                                                                      const std::string& database);
  // The preview and, when it is not blocking, the complete request; the error of bad input.
  base::Error buildPointInTimeRequest(const base::Context& op_ctx, const PointInTimeRequest& req,
                                      const sqlServerConfig& target, PointInTimePreview& preview,
                                      datasource::sqlserver::RestoreRequest& restore,
                                      PointInTimeWork& work);
  base::Result<std::map<std::string, std::string>> downloadPointInTimeFiles(
      const base::Context& op_ctx, const std::vector<std::string>& keys);
  base::Result<std::string> downloadSingleBackup(const base::Context& op_ctx,
                                                 const std::string& key,
                                                 const std::string& cache_dir);
  base::Result<std::map<std::string, std::string>> stagePointInTimeFiles(
      const base::Context& op_ctx, const std::map<std::string, std::string>& downloaded,
      const std::vector<std::string>& keys, const std::string& staging_dir);
  void cleanupStagingFiles(const std::string& staging_dir, bool remote, bool keep, bool failed,
                           const datasource::sqlserver::RestoreRequest& restore);
  // backup.cache_dir, else "pitr-cache" in the data directory.
  std::string pointInTimeCacheDir() const;

  // ---- The record ---------------------------------------------------------------------------
  config::Config cfg;
  std::string cfgPath;
  std::shared_ptr<backup::Engine> eng;
  std::shared_ptr<backup::Scheduler> sched;
  std::shared_ptr<backup::Queue> queue;
  SourceList sources;
  StorageList storages;
  std::string machineID;
  std::shared_ptr<::brennix::guard::Monitor> guard;
  std::unique_ptr<::brennix::updater::Updater> updater;
  std::shared_ptr<client::Client> platformClient;
  mutable std::shared_mutex mu;
  std::mutex configOpMu;
  std::mutex reloadMu;
  TaskGroup wg;
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex hbMu;
  base::CancelFunc hbCancel;
  std::atomic<bool> paused{false};
  std::map<std::string, std::string> backupSourceIndex;
  std::optional<updater::ReleaseInfo> pendingUpdate;
  std::string lastUpdateNoticeVersion;
  ProgressCallback onProgress;
  UpdateAvailableCallback onUpdateAvailable;
  BackupStatusCallback onBackupStatus;

  // Our own: the injected hooks, the data directory (app.data_dir at construction), the set of
  // sources whose next run must be full (kept across reloads), queues replaced or shut down
  // that still work (guarded by queues_mu_), the one-shot tasks, and the shutdown's once flag.
  Hooks hooks_;
  std::string data_dir_;
  std::string moved_config_;  // fixed after construction
  std::shared_ptr<backup::ChainBreaks> chain_breaks_ = std::make_shared<backup::ChainBreaks>();
  std::mutex queues_mu_;
  std::vector<std::shared_ptr<backup::Queue>> retired_queues_;
  std::vector<std::shared_ptr<backup::Scheduler>> retired_scheds_;  // also under queues_mu_
  TaskGroup tasks_;
  std::once_flag shutdown_once_;
  // The process-wide locks of the alert-centre file and of audit appends.
  mutable std::mutex alert_mu_;
  std::mutex audit_mu_;
  // Runs: the catalogue's change count (under mu) and the last count written (under the
  // catalogue file's lock).
  uint64_t catalogue_seq_ = 0;
  uint64_t catalogue_saved_seq_ = 0;
  // Keys: the previous key a forget in progress drops (normalised; empty when none), under
  // key_forget_mu_, which is taken alone or inside mu.
  mutable std::mutex key_forget_mu_;
  std::string key_forgetting_;
  // Drills: the lock every drill holds, and the process-wide locks of the drill history and of
  // the run-history file.
  std::mutex drill_mu_;
  std::mutex drill_history_mu_;
  std::mutex run_history_mu_;
  // Delayed deletion: the process-wide lock of pending-deletions.json, held over every
  // read-modify-write and every due pass.
  mutable std::mutex pending_mu_;
};

// Builds the App (see the file comment for the order); the first failing step ends construction
// with its wrapped error.
base::Result<std::unique_ptr<App>> New(const std::string& config_path,
                                       Hooks hooks = DefaultHooks());

// The configuration file moved aside as "<path>.broken-YYYYMMDD_HHMMSS" (local time); the new
// name, or empty when there was no file.
base::Result<std::string> recoverUnreadableConfig(const std::string& config_path);

// ---- Storage targets (storages.cpp) ---------------------------------------------------------

// The local mode once the platform's mode is applied.
std::string applyEntitlementStorageMode(const std::string& local, const std::string& platform);
// The targets in priority order (lower first; equal priorities keep their order).
std::vector<config::StorageTarget> sortedStorageTargets(
    const std::vector<config::StorageTarget>& targets);
// "<prefix>: <label>" with " Object Lock=<days>天" when locked.
std::string storageBackendLog(const std::string& prefix, const std::string& type, bool object_lock,
                              int64_t lock_days);
std::string storageTypeLabel(const std::string& type);
// One backend for the storage test: no object lock, no metadata, no log; nullptr for an unknown
// type. tune, when set, is called on the backend before it is returned.
std::shared_ptr<storage::Storage> BuildStorage(
    const std::string& type, const std::string& path, const std::string& bucket,
    const std::string& region, const std::string& endpoint, const std::string& access_key,
    const std::string& secret_key, const std::function<void(storage::Storage&)>& tune = {});

// ---- Reports (reports.cpp) ------------------------------------------------------------------

// The alert category of an alert type ("backup", "restore", "drill", "storage", "guard",
// "system").
std::string alertCategoryForType(const std::string& alert_type);
// "cache_space_low", "upload_failed" or empty, from a failed run's error text.
std::string backupFailureAlertType(const std::string& error_text);

// One row per distinct file name, in order of first appearance; a repeated name keeps the larger
// stored size and fills an empty digest.
std::vector<client::BackupFileReport> backupFileReports(
    const std::vector<backup::BackupFileResult>& files);
// The body of a backup report (result may be null for a run that failed before producing one).
client::BackupReport buildBackupReport(const backup::BackupResult* result,
                                       const std::string& error_text, const std::string& trigger);
// The body of a restore report; the duration runs from started to now.
client::RestoreReport buildRestoreReport(const std::string& key, const std::string& target_dir,
                                         const std::string& mode, const std::string& status,
                                         const base::Error& err, base::Time started,
                                         base::Time now);

// ---- Platform sync and heartbeat (platform_sync.cpp, heartbeat.cpp) -------------------------

// The machine's object-key prefix: the first pool's prefix, else the default tenant's folder
// named by the first 16 characters of the device identity.
std::string machineStoragePrefix(const client::PlatformStorage& first_pool,
                                 const std::string& device_id);
// The pools that have keys, in order, then one pool made from the credential in place of the
// first pool without keys (the others without keys are dropped).
std::vector<client::PlatformStorage> mergeStorageCredentials(
    const std::vector<client::PlatformStorage>& pools, const client::UploadCredential* credential);
std::string platformStorageSyncedLog(size_t count, const std::string& prefix, int64_t version,
                                     const std::string& plan);
// The wait after n consecutive failed heartbeats (5 minutes after none).
base::Duration heartbeatBackoff(int failures);
// The endpoint without user information and fragment, " -> ", and the error's text.
std::string formatPlatformEndpointError(const std::string& endpoint, const base::Error& err);

// ---- Update management and guard (updates.cpp, guard.cpp) ------------------------------------

// The release record of a check's result (the fields the check copied into it).
updater::ReleaseInfo releaseInfoFromUpdateResult(const updater::UpdateResult& result);
// The monitor's rules from the guard.rules section (0 or less: the default of 20).
guard::RuleConfig guardRuleConfig(const config::GuardRules& rules);

// ---- Runs and catalogue (runs.cpp, catalogue.cpp) ---------------------------------------------

// "manual" for the trigger words of a person ("hand", "manual", "manualtask", "manual_backup",
// trimmed, any case), "auto" for every other.
std::string backupSourceFromResult(const std::string& trigger);
// "<name> 备份完成（n 个文件）" with the skipped files and a failover, when any.
std::string backupDoneMessage(const std::string& name, const backup::BackupResult* result);
// Empty unless the primary storage failed.
std::string backupFailoverMessage(const backup::BackupResult* result);
// Trimmed, backslashes turned into "/", no leading or trailing "/".
std::string normalizeBackupKey(const std::string& key);
std::string backupSourceIndexPath(const std::string& data_dir);
std::string notLockedBackupsPath(const std::string& data_dir);
// "；" and the audit's sentence on the run's backups that their target could not lock, or
// empty when there are none.
std::string notLockedAuditText(const backup::BackupResult& result);
// The catalogue file read leniently: values classified again, keys normalised; a file that
// does not decode is kept aside and counts as empty.
std::map<std::string, std::string> loadBackupSourceIndex(const std::string& data_dir);

}  // namespace brennix::app
