// Field tables of the configuration records: one table per record lists its YAML keys in file
// order with the member each key maps to and its marks ("omit when empty", "protected").
//
// Everything that walks a record generically goes through these tables: the YAML encoder and
// decoder, equality, emptiness, and the store's per-field merge and secret handling. A walk looks
// like
//
//   ForEachField<BackupConfig>([&](const auto& f) {
//     using T = FieldType<decltype(f)>;
//     if constexpr (IsRecord<T>) { /* descend into f.Get(r) */ } else { /* a leaf */ }
//   });
//
// Leaf types are std::string, int64_t, bool, std::vector<std::string> and std::vector<R> of a
// record R; a record field of record type is a nested mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/config/config.h"

namespace brennix::config {

enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,  // left out of the file when its value is empty
  kProtected = 1u << 1,  // a secret: stored on disk in the protected form
};

template <typename R, typename T>
struct Field {
  using Record = R;
  using Type = T;

  std::string_view key;
  T R::*member;
  unsigned flags = 0;

  T& Get(R& r) const { return r.*member; }
  const T& Get(const R& r) const { return r.*member; }
  bool omit_empty() const { return (flags & kOmitEmpty) != 0; }
  bool is_protected() const { return (flags & kProtected) != 0; }
};

template <typename R, typename T>
Field(std::string_view, T R::*, unsigned) -> Field<R, T>;
template <typename R, typename T>
Field(std::string_view, T R::*) -> Field<R, T>;

// The value type of a field descriptor (accepts the `const auto&` of a walk).
template <typename F>
using FieldType = typename std::remove_cvref_t<F>::Type;

// Specialised for every record with a static constexpr tuple `kFields`.
template <typename R>
struct RecordFields;

template <typename T>
concept IsRecord = requires {
  RecordFields<T>::kFields;
};

template <typename T>
struct IsListOf : std::false_type {};
template <typename E>
struct IsListOf<std::vector<E>> : std::true_type {
  using Element = E;
};
template <typename T>
concept IsList = IsListOf<T>::value;

// Calls fn(field) for every field of R, in file order.
template <typename R, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, RecordFields<R>::kFields);
}

// ---- the tables ----

template <>
struct RecordFields<AppConfig> {
  using R = AppConfig;
  static constexpr auto kFields =
      std::make_tuple(Field{"name", &R::Name}, Field{"data_dir", &R::DataDir});
};

template <>
struct RecordFields<PolicyReviewConfig> {
  using R = PolicyReviewConfig;
  static constexpr auto kFields = std::make_tuple(
      Field{"suggested_at", &R::SuggestedAt, kOmitEmpty},
      Field{"size_bytes", &R::SizeBytes, kOmitEmpty},
      Field{"full_duration_ms", &R::FullDurationMs, kOmitEmpty},
      Field{"upload_duration_ms", &R::UploadDurationMs, kOmitEmpty},
      Field{"full_schedule", &R::FullSchedule, kOmitEmpty},
      Field{"incremental_schedules", &R::IncrementalSchedules, kOmitEmpty},
      Field{"summary", &R::Summary, kOmitEmpty}, Field{"resolved", &R::Resolved, kOmitEmpty},
      Field{"resolved_as", &R::ResolvedAs, kOmitEmpty});
};

template <>
struct RecordFields<OnboardingConfig> {
  using R = OnboardingConfig;
  static constexpr auto kFields =
      std::make_tuple(Field{"status", &R::Status},
                      Field{"first_backup_verified_at", &R::FirstBackupVerifiedAt, kOmitEmpty},
                      Field{"policy_review", &R::PolicyReview, kOmitEmpty});
};

template <>
struct RecordFields<MonitorConfig> {
  using R = MonitorConfig;
  static constexpr auto kFields = std::make_tuple(Field{"debounce", &R::Debounce});
};

template <>
struct RecordFields<BackupConfig> {
  using R = BackupConfig;
  static constexpr auto kFields = std::make_tuple(
      Field{"full_schedule", &R::FullSchedule}, Field{"incremental", &R::Incremental},
      Field{"compress", &R::Compress}, Field{"encrypt", &R::Encrypt},
      Field{"encryption_key", &R::EncryptionKey, kProtected},
      Field{"encryption_key_previous", &R::EncryptionKeyPrevious, kProtected | kOmitEmpty},
      Field{"retry_count", &R::RetryCount}, Field{"retry_interval_sec", &R::RetryIntervalSec},
      Field{"retry_strategy", &R::RetryStrategy},
      Field{"retry_max_interval_sec", &R::RetryMaxIntervalSec}, Field{"cache_dir", &R::CacheDir},
      Field{"cache_min_free_mb", &R::CacheMinFreeMB},
      Field{"skip_if_unchanged", &R::SkipIfUnchanged}, Field{"drill_enabled", &R::DrillEnabled},
      Field{"drill_schedule", &R::DrillSchedule, kOmitEmpty},
      Field{"drill_sample_size", &R::DrillSampleSize, kOmitEmpty},
      Field{"delete_protection", &R::DeleteProtection},
      Field{"delete_retain_days", &R::DeleteRetainDays, kOmitEmpty},
      Field{"multipart_threshold_mb", &R::MultipartThresholdMB, kOmitEmpty},
      Field{"bandwidth_limit_mbps", &R::BandwidthLimitMbps, kOmitEmpty},
      Field{"backup_window_start", &R::BackupWindowStart, kOmitEmpty},
      Field{"backup_window_end", &R::BackupWindowEnd, kOmitEmpty},
      Field{"backup_window_enforced", &R::BackupWindowEnforced, kOmitEmpty});
};

template <>
struct RecordFields<StorageTarget> {
  using R = StorageTarget;
  static constexpr auto kFields = std::make_tuple(
      Field{"type", &R::Type}, Field{"path", &R::Path}, Field{"bucket", &R::Bucket},
      Field{"region", &R::Region}, Field{"endpoint", &R::Endpoint},
      Field{"access_key", &R::AccessKey, kProtected},
      Field{"secret_key", &R::SecretKey, kProtected}, Field{"object_lock", &R::ObjectLock},
      Field{"lock_days", &R::LockDays}, Field{"priority", &R::Priority, kOmitEmpty});
};

template <>
struct RecordFields<StorageConfig> {
  using R = StorageConfig;
  static constexpr auto kFields =
      std::make_tuple(Field{"mode", &R::Mode}, Field{"platform_url", &R::PlatformURL},
                      Field{"config_version", &R::ConfigVersion}, Field{"prefix", &R::Prefix},
                      Field{"quota_mb", &R::QuotaMB}, Field{"storage_plan", &R::StoragePlan},
                      Field{"storage_used_mb", &R::StorageUsedMB},
                      Field{"storage_expires", &R::StorageExpires}, Field{"targets", &R::Targets});
};

template <>
struct RecordFields<RetainConfig> {
  using R = RetainConfig;
  static constexpr auto kFields = std::make_tuple(
      Field{"full_backups", &R::FullBackups}, Field{"incremental_backups", &R::IncrementalBackups});
};

template <>
struct RecordFields<GuardRules> {
  using R = GuardRules;
  static constexpr auto kFields = std::make_tuple(
      Field{"rename_threshold", &R::RenameThreshold}, Field{"ext_change", &R::ExtChange},
      Field{"write_storm_multiplier", &R::WriteStormMultiplier},
      Field{"check_file_header", &R::CheckFileHeader},
      Field{"delete_threshold", &R::DeleteThreshold});
};

template <>
struct RecordFields<GuardConfig> {
  using R = GuardConfig;
  static constexpr auto kFields =
      std::make_tuple(Field{"enable", &R::Enable}, Field{"rules", &R::Rules},
                      Field{"whitelist", &R::Whitelist, kOmitEmpty});
};

template <>
struct RecordFields<AlertChannel> {
  using R = AlertChannel;
  static constexpr auto kFields = std::make_tuple(
      Field{"type", &R::Type}, Field{"url", &R::URL, kProtected}, Field{"host", &R::Host},
      Field{"port", &R::Port}, Field{"from", &R::From}, Field{"to", &R::To});
};

template <>
struct RecordFields<AlertConfig> {
  using R = AlertConfig;
  static constexpr auto kFields = std::make_tuple(Field{"channels", &R::Channels});
};

template <>
struct RecordFields<ScheduleItem> {
  using R = ScheduleItem;
  static constexpr auto kFields =
      std::make_tuple(Field{"time", &R::Time}, Field{"type", &R::Type, kOmitEmpty});
};

template <>
struct RecordFields<Filters> {
  using R = Filters;
  static constexpr auto kFields =
      std::make_tuple(Field{"include", &R::Include}, Field{"exclude", &R::Exclude});
};

template <>
struct RecordFields<SourceItem> {
  using R = SourceItem;
  static constexpr auto kFields = std::make_tuple(
      Field{"type", &R::Type}, Field{"name", &R::Name}, Field{"server", &R::Server},
      Field{"instance", &R::Instance}, Field{"auth", &R::Auth}, Field{"user", &R::User},
      Field{"password", &R::Password, kProtected}, Field{"databases", &R::Databases},
      Field{"paths", &R::Paths}, Field{"schedule", &R::Schedule},
      Field{"incr_schedule", &R::IncrSchedule, kOmitEmpty},
      Field{"incr_schedules", &R::IncrSchedules, kOmitEmpty},
      Field{"schedule_items", &R::ScheduleItems, kOmitEmpty}, Field{"retain", &R::Retain},
      Field{"filters", &R::Filters});
};

template <>
struct RecordFields<SourceConfig> {
  using R = SourceConfig;
  static constexpr auto kFields = std::make_tuple(Field{"items", &R::Items});
};

template <>
struct RecordFields<LicenseConfig> {
  using R = LicenseConfig;
  static constexpr auto kFields = std::make_tuple(
      Field{"server_time_offset_seconds", &R::ServerTimeOffsetSeconds, kOmitEmpty},
      Field{"server_time_synced_at", &R::ServerTimeSyncedAt, kOmitEmpty},
      Field{"clock_rollback_detected", &R::ClockRollbackDetected, kOmitEmpty},
      Field{"server_url", &R::ServerURL}, Field{"device_token", &R::DeviceToken, kProtected});
};

template <>
struct RecordFields<AccountConfig> {
  using R = AccountConfig;
  static constexpr auto kFields = std::make_tuple(Field{"email", &R::Email});
};

template <>
struct RecordFields<UpdaterConfig> {
  using R = UpdaterConfig;
  static constexpr auto kFields =
      std::make_tuple(Field{"update_url", &R::UpdateURL}, Field{"channel", &R::Channel},
                      Field{"auto_check", &R::AutoCheck});
};

template <>
struct RecordFields<Config> {
  using R = Config;
  static constexpr auto kFields = std::make_tuple(
      Field{"app", &R::App}, Field{"onboarding", &R::Onboarding}, Field{"monitor", &R::Monitor},
      Field{"backup", &R::Backup}, Field{"storage", &R::Storage}, Field{"retain", &R::Retain},
      Field{"guard", &R::Guard}, Field{"alert", &R::Alert}, Field{"source", &R::Source},
      Field{"license", &R::License}, Field{"account", &R::Account}, Field{"updater", &R::Updater});
};

// ---- generic walks ----

// Empty: "", 0, false, an empty list, or a record whose every field is empty.
template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (IsRecord<T>) {
    bool empty = true;
    ForEachField<T>([&](const auto& f) { empty = empty && IsEmptyValue(f.Get(v)); });
    return empty;
  } else if constexpr (IsList<T>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, bool>);
    return v == T{};
  }
}

// Deep equality: records field by field, lists element by element in order.
template <typename T>
bool ValuesEqual(const T& a, const T& b) {
  if constexpr (IsRecord<T>) {
    bool equal = true;
    ForEachField<T>([&](const auto& f) { equal = equal && ValuesEqual(f.Get(a), f.Get(b)); });
    return equal;
  } else if constexpr (IsList<T>) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!ValuesEqual(a[i], b[i])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

// Calls fn(value) for every protected text in r, in table order, descending into nested records
// and into every element of record lists.
template <typename R, typename Fn>
void ForEachProtected(R& r, Fn&& fn) {
  ForEachField<std::remove_const_t<R>>([&](const auto& f) {
    using T = FieldType<decltype(f)>;
    auto& v = f.Get(r);
    if constexpr (IsRecord<T>) {
      ForEachProtected(v, fn);
    } else if constexpr (IsList<T>) {
      if constexpr (IsRecord<typename IsListOf<T>::Element>) {
        for (auto& e : v) ForEachProtected(e, fn);
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (f.is_protected()) fn(v);
    }
  });
}

}  // namespace brennix::config
