// The configuration model: the record of config.yaml with its twelve sections, the defaults, the
// check, and the accessors and clamps that turn raw values into the values the system uses.
//
// Every record here is plain data whose members start empty (0, false, ""); Default() gives the
// configuration with every default filled in. The keys, their order in the file and the
// "omit when empty" and "protected" marks live in one field table per record (fields.h), which
// drives the YAML codec (yaml.h), equality and emptiness.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/window.h"

namespace brennix::config {

// The schedule-review suggestion the application makes from a measured full backup.
struct PolicyReviewConfig {
  std::string SuggestedAt{};
  int64_t SizeBytes = 0;
  int64_t FullDurationMs = 0;
  int64_t UploadDurationMs = 0;
  std::string FullSchedule{};
  std::vector<std::string> IncrementalSchedules{};
  std::string Summary{};
  bool Resolved = false;
  std::string ResolvedAs{};

  // A suggestion was made (suggested_at not blank) and not yet applied or dismissed.
  bool Pending() const;
};

struct AppConfig {
  std::string Name{};
  std::string DataDir{};
};

struct OnboardingConfig {
  std::string Status{};
  std::string FirstBackupVerifiedAt{};
  PolicyReviewConfig PolicyReview{};

  // status is exactly "completed" and first_backup_verified_at is not blank.
  bool Completed() const;
};

struct MonitorConfig {
  int64_t Debounce = 0;  // seconds
};

struct BackupConfig {
  std::string FullSchedule{};
  bool Incremental = false;
  bool Compress = false;
  bool Encrypt = false;
  std::string EncryptionKey{};          // protected on disk
  std::string EncryptionKeyPrevious{};  // protected on disk
  int64_t RetryCount = 0;
  int64_t RetryIntervalSec = 0;
  std::string RetryStrategy{};
  int64_t RetryMaxIntervalSec = 0;
  std::string CacheDir{};
  int64_t CacheMinFreeMB = 0;
  bool SkipIfUnchanged = false;
  bool DrillEnabled = false;
  std::string DrillSchedule{};
  int64_t DrillSampleSize = 0;
  bool DeleteProtection = false;
  int64_t DeleteRetainDays = 0;
  int64_t MultipartThresholdMB = 0;
  int64_t BandwidthLimitMbps = 0;
  std::string BackupWindowStart{};
  std::string BackupWindowEnd{};
  bool BackupWindowEnforced = false;

  int64_t EffectiveMultipartThresholdMB() const;
  // drill_schedule trimmed, or the weekly default when blank.
  std::string EffectiveDrillSchedule() const;
  BackupWindow EffectiveWindow() const;
};

struct StorageTarget {
  std::string Type{};
  std::string Path{};
  std::string Bucket{};
  std::string Region{};
  std::string Endpoint{};
  std::string AccessKey{};  // protected on disk
  std::string SecretKey{};  // protected on disk
  bool ObjectLock = false;
  int64_t LockDays = 0;
  int64_t Priority = 0;
};

struct StorageConfig {
  std::string Mode{};
  std::string PlatformURL{};
  int64_t ConfigVersion = 0;
  std::string Prefix{};
  int64_t QuotaMB = 0;
  std::string StoragePlan{};
  int64_t StorageUsedMB = 0;
  std::string StorageExpires{};
  std::vector<StorageTarget> Targets{};
};

struct RetainConfig {
  int64_t FullBackups = 0;
  int64_t IncrementalBackups = 0;
};

struct GuardRules {
  int64_t RenameThreshold = 0;
  bool ExtChange = false;
  int64_t WriteStormMultiplier = 0;
  bool CheckFileHeader = false;
  int64_t DeleteThreshold = 0;
};

struct GuardConfig {
  bool Enable = false;
  GuardRules Rules{};
  std::vector<std::string> Whitelist{};
};

struct AlertChannel {
  std::string Type{};
  std::string URL{};  // protected on disk
  std::string Host{};
  int64_t Port = 0;
  std::string From{};
  std::vector<std::string> To{};
};

struct AlertConfig {
  std::vector<AlertChannel> Channels{};
};

// One typed schedule entry: a cron expression (or several joined by ";") and a backup-type word.
struct ScheduleItem {
  std::string Time{};
  std::string Type{};
};

struct Filters {
  std::vector<std::string> Include{};
  std::vector<std::string> Exclude{};
};

struct SourceItem {
  std::string Type{};
  std::string Name{};
  std::string Server{};
  std::string Instance{};
  std::string Auth{};
  std::string User{};
  std::string Password{};  // protected on disk
  std::vector<std::string> Databases{};
  std::vector<std::string> Paths{};
  std::string Schedule{};
  std::string IncrSchedule{};
  std::vector<std::string> IncrSchedules{};
  std::vector<ScheduleItem> ScheduleItems{};
  int64_t Retain = 0;
  config::Filters Filters{};

  // The source's schedule keys merged into one list of typed entries (schedule.cpp).
  std::vector<ScheduleItem> SchedulePlan() const;
  std::string FullScheduleExpression() const;
  std::string IncrementalScheduleExpression() const;
  std::string LogScheduleExpression() const;
};

struct SourceConfig {
  std::vector<SourceItem> Items{};
};

struct LicenseConfig {
  int64_t ServerTimeOffsetSeconds = 0;
  std::string ServerTimeSyncedAt{};
  bool ClockRollbackDetected = false;
  std::string ServerURL{};
  std::string DeviceToken{};  // protected on disk
};

struct AccountConfig {
  std::string Email{};
};

struct UpdaterConfig {
  std::string UpdateURL{};
  std::string Channel{};
  bool AutoCheck = false;
};

struct Config {
  AppConfig App{};
  OnboardingConfig Onboarding{};
  MonitorConfig Monitor{};
  BackupConfig Backup{};
  StorageConfig Storage{};
  RetainConfig Retain{};
  GuardConfig Guard{};
  AlertConfig Alert{};
  SourceConfig Source{};
  LicenseConfig License{};
  AccountConfig Account{};
  UpdaterConfig Updater{};

  // Problem texts, in a fixed order; empty when there is none. Loading and saving never call it.
  std::vector<std::string> Validate() const;
};

// Field-by-field equality, driven by the field tables (lists compare element by element).
bool operator==(const PolicyReviewConfig& a, const PolicyReviewConfig& b);
bool operator==(const AppConfig& a, const AppConfig& b);
bool operator==(const OnboardingConfig& a, const OnboardingConfig& b);
bool operator==(const MonitorConfig& a, const MonitorConfig& b);
bool operator==(const BackupConfig& a, const BackupConfig& b);
bool operator==(const StorageTarget& a, const StorageTarget& b);
bool operator==(const StorageConfig& a, const StorageConfig& b);
bool operator==(const RetainConfig& a, const RetainConfig& b);
bool operator==(const GuardRules& a, const GuardRules& b);
bool operator==(const GuardConfig& a, const GuardConfig& b);
bool operator==(const AlertChannel& a, const AlertChannel& b);
bool operator==(const AlertConfig& a, const AlertConfig& b);
bool operator==(const ScheduleItem& a, const ScheduleItem& b);
bool operator==(const Filters& a, const Filters& b);
bool operator==(const SourceItem& a, const SourceItem& b);
bool operator==(const SourceConfig& a, const SourceConfig& b);
bool operator==(const LicenseConfig& a, const LicenseConfig& b);
bool operator==(const AccountConfig& a, const AccountConfig& b);
bool operator==(const UpdaterConfig& a, const UpdaterConfig& b);
bool operator==(const Config& a, const Config& b);

// The platform service's default base address (a build setting, without a trailing "/").
std::string_view DefaultPlatformURL();
// The default update-check address: the base address followed by "/v1/updates/check".
std::string DefaultUpdateURL();

// The drill schedule used when none is configured: Mondays at 03:00.
inline constexpr std::string_view kDefaultDrillSchedule = "0 3 * * 1";

// A configuration holding every default; its lists are its own.
Config Default();

// The clamps: a file may hold any integer; each reader clamps when it uses the value.
int64_t NormalizeMultipartThresholdMB(int64_t mb);  // <=0 -> 64, 1..7 -> 8, above 10240 -> 10240
int64_t NormalizeBandwidthLimitMbps(int64_t mbps);  // <=0 -> 0 (unlimited), above 10000 -> 10000
int64_t NormalizeDrillSampleSize(int64_t n);        // 1..10
int64_t NormalizeStoragePriority(int64_t p);        // 0..99
// <=0 -> 0 (no lock), above 36500 -> 36500: a hundred years, the longest retention object-lock
// services accept, and a bound that keeps the retention date within calendar arithmetic.
int64_t NormalizeLockDays(int64_t days);

}  // namespace brennix::config
