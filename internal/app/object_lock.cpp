// Object lock: which storage types take one, the status of every target with the backups still
// inside their lock window, the change of a configured target's lock (guarded while a security
// alert is open or backups are paused), and the lock end of one backup, which vetoes deletions.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "internal/app/app.h"
#include "internal/backup/names.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/storage/metadata.h"

namespace brennix::app {

namespace {

using nlohmann::ordered_json;

// Shared by platform rows and configured rows. It is shown when a lock is configured but the
// backups under it can't be counted.
constexpr const char* kListUnavailable = "对象锁已开启（{} 天），但暂时无法读取备份清单";
constexpr int kGuardAlertWindow = 20;

// Local midnight of an eight-digit YYYYMMDD that names a real day.
std::optional<base::Time> ParseDateSegment(std::string_view seg) {
  // The length and digit checks come before the conversions, so std::stoi below gets two or four
  // plain digits and can't throw.
  if (seg.size() != 8) return std::nullopt;
  for (char ch : seg) {
    // The cast matters for keys with non-ASCII names: a negative char passed to std::isdigit is
    // undefined behaviour.
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  const int year = std::stoi(std::string(seg.substr(0, 4)));
  const int month = std::stoi(std::string(seg.substr(4, 2)));
  const int day = std::stoi(std::string(seg.substr(6, 2)));
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // 20250230 passes the range checks above but rolls over to 2 March, so the month no longer
  // matches and the segment is refused.
  base::Time t = base::LocalDate(year, month, day);
  // Day 31 of a 30-day month would roll over into the next month.
  if (t.Civil().month != month || t.Civil().day != day) return std::nullopt;
  return t;
}

}  // namespace

// Keys keep their insertion order in ordered_json, so moving a line here changes the serialised
// text that the tests compare.
ordered_json ToJSON(const WORMTargetStatus& r) {
  ordered_json j = ordered_json::object();
  j["storageType"] = r.StorageType;
  // The key is left out, not written empty, for a row without a pool, as with the rows built from
  // configured targets.
  if (!r.PoolName.empty()) j["poolName"] = r.PoolName;
  j["index"] = r.Index;
  j["enabled"] = r.Enabled;
  j["supported"] = r.Supported;
  j["readOnly"] = r.ReadOnly;
  j["lockDays"] = r.LockDays;
  j["objectsProtected"] = r.ObjectsProtected;
  j["protectedUntil"] = r.ProtectedUntil;
  j["message"] = r.Message;
  return j;
}

ordered_json ToJSON(const WORMStatus& s) {
  ordered_json j = ordered_json::object();
  j["enabled"] = s.Enabled;
  j["lockDays"] = s.LockDays;
  j["targets"] = ordered_json::array();
  for (const auto& r : s.Targets) j["targets"].push_back(ToJSON(r));
  j["summary"] = s.Summary;
  j["warnings"] = s.Warnings;
  j["guardLock"] = s.GuardLock;
  return j;
}

// The whole trimmed, lower-cased name must match: " COS " is accepted, "s3x" is not.
bool objectLockSupported(std::string_view type) {
  const std::string t = base::ToLower(base::TrimSpace(type));
  return t == "s3" || t == "cos" || t == "oss" || t == "kodo";
}

base::Time backupObjectTime(std::string_view key) {
  for (const auto& seg : base::Split(base::Trim(key, "/"), "/")) {
    if (auto t = ParseDateSegment(seg)) return *t;
  }
  return {};
}

// Overwrites the count, the end and the message of the row, so a row can be filled again; Enabled
// and LockDays stay the caller's business. The window starts at the modification time of the
// stored object, not at the date in its key.
void fillWORMProtectedCount(WORMTargetStatus& row, const std::vector<storage::StorageFile>& files,
                            std::string_view prefix, int64_t lock_days, base::Time now,
                            const std::map<std::string, std::string>& not_locked) {
  int64_t count = 0;
  base::Time latest;
  for (const auto& f : files) {
    if (f.ModTime.IsZero() || !backup::IsManagedBackupFile(prefix, f.Key)) continue;
    // Keys in this map were stored without the lock, so their age says nothing about protection.
    if (not_locked.contains(f.Key)) continue;
    // Days are added to the local calendar date. The clamp turns a negative setting into 0 and
    // keeps the narrowing to int from wrapping. With 7 days, an object of 10 January 02:00 is held
    // until 17 January 02:00.
    base::Time end = f.ModTime.Local().AddDate(
        0, 0, static_cast<int>(std::clamp<int64_t>(lock_days, 0, INT32_MAX)));
    // An end equal to now no longer counts here, whereas backupLockedUntil still includes that
    // instant.
    if (!end.After(now)) continue;
    ++count;
    if (latest.IsZero() || end.After(latest)) latest = end;
  }
  row.ObjectsProtected = count;
  row.ProtectedUntil = count > 0 ? latest.Local().FormatRFC3339() : "";
  row.Message = count > 0
                    ? fmt::format("对象锁已开启（{} 天），{} 个备份在锁定窗口内，保护到 {}",
                                  lock_days, count, row.ProtectedUntil)
                    : fmt::format("对象锁已开启（{} 天），当前没有处于锁定期的备份", lock_days);
}

// ---- The lock of one backup ---------------------------------------------------------------------

base::Time App::backupLockedUntil(const std::string& key) const {
  // The longest lock among the targets that have it switched on, whatever their type or the
  // storage mode. With 3 days on, 7 days on and 30 days off, the result is 7.
  int64_t days = 0;
  for (const auto& t : Cfg().Storage.Targets) {
    if (t.ObjectLock) days = std::max(days, t.LockDays);
  }
  if (days <= 0) return {};
  // The key is all that is known here, so the lock is reckoned from local midnight of its date. A
  // key without a date yields the zero time, which means no lock.
  const base::Time date = backupObjectTime(key);
  if (date.IsZero()) return {};
  const base::Time end = date.AddDate(0, 0, static_cast<int>(std::min<int64_t>(days, INT32_MAX)));
  // Before, not "not after": a backup of 10 January with 7 days is still locked at midnight of the
  // 17th and free one second later.
  if (end.Before(trustedNow())) return {};
  return end;
}

// Three independent sources hold the guard lock: a pause, a critical alert held by the running
// monitor, and an unacknowledged critical guard alert in the alert list. Acknowledging clears the
// last one alone, so the monitor has to be asked separately.
bool App::wormGuardLockActive() {
  if (IsPaused()) return true;
  if (auto m = guardMonitor()) {
    for (const auto& a : m->GetAlerts()) {
      if (base::ToLower(base::TrimSpace(a.Level)) == "critical") return true;
    }
  }
  for (const auto& a : ListAlerts("critical", kGuardAlertWindow)) {
    // A critical alert of another category, such as a failed upload, must not freeze the lock
    // settings.
    if (!a.Acknowledged && a.Category == "guard") return true;
  }
  return false;
}

// ---- Status -------------------------------------------------------------------------------------

void App::fillSelfWORMProtectedCount(const base::Context& op_ctx, const StorageList& built,
                                     const std::string& prefix, int64_t lock_days, base::Time now,
                                     WORMTargetStatus& row) {
  // The storage is found by the target index in its metadata, not by its position in the list,
  // since the row's index refers to the configuration. Platform storages are passed over so that
  // they can't be taken for a configured target.
  for (const auto& s : built) {
    const storage::StorageMeta meta = storage::storageMetadata(*s);
    if (meta.TargetIndex != row.Index || meta.Role == storage::kRolePlatformManaged) continue;
    storage::ListResult listed = s->List(op_ctx, prefix);
    // Leaves the loop for the message below, which also serves a target with no built storage. The
    // row stays enabled, because the lock itself is configured.
    if (listed.err) break;
    fillWORMProtectedCount(row, listed.files, prefix, lock_days, now, NotLockedBackups());
    return;
  }
  row.Message = fmt::format(kListUnavailable, lock_days);
}

WORMStatus App::GetWORMStatus() {
  const config::Config c = Cfg();
  const std::string mode = base::TrimSpace(c.Storage.Mode);
  WORMStatus status;
  status.GuardLock = wormGuardLockActive();
  // One reading of the clock serves the whole report, so the rows are judged against the same
  // instant.
  const base::Time now = trustedNow();
  // A single deadline covers the listings of this call together, not one deadline per target.
  auto [op_ctx, cancel_op] = base::WithTimeout(base::Context::Background(), kWORMListTimeout);
  const StorageList built = Storages();
  bool platform_rows = false;

  if (mode == "platform" || mode == "both") {
    for (size_t i = 0; i < built.size(); ++i) {
      const storage::StorageMeta meta = storage::storageMetadata(*built[i]);
      if (meta.Role != storage::kRolePlatformManaged || !objectLockSupported(meta.StorageType)) {
        continue;
      }
      platform_rows = true;
      WORMTargetStatus row;
      row.StorageType = meta.StorageType;
      row.PoolName = meta.PoolName;
      // Here the index is the position among the built storages; for configured rows it is the
      // position in the configuration, which SetObjectLock expects. In mode "both" the two can
      // coincide, and readOnly tells them apart.
      row.Index = static_cast<int>(i);
      row.Supported = true;
      row.ReadOnly = true;
      row.LockDays = meta.LockDays;
      // LockDays is reported even when the switch is off, so Enabled is what tells whether the
      // pool locks.
      if (meta.ObjectLock && meta.LockDays > 0) {
        row.Enabled = true;
        storage::ListResult listed = built[i]->List(op_ctx, c.Storage.Prefix);
        if (listed.err) {
          row.Message = fmt::format(kListUnavailable, meta.LockDays);
        } else {
          fillWORMProtectedCount(row, listed.files, c.Storage.Prefix, meta.LockDays, now);
        }
      } else {
        row.Message = "平台未开启对象锁，备份在保留期内仍可被删除";
      }
      status.Targets.push_back(std::move(row));
    }
  }

  if (mode == "self" || mode == "both") {
    for (size_t i = 0; i < c.Storage.Targets.size(); ++i) {
      const config::StorageTarget& t = c.Storage.Targets[i];
      WORMTargetStatus row;
      row.StorageType = t.Type;
      row.Index = static_cast<int>(i);
      row.Supported = objectLockSupported(t.Type);
      row.LockDays = t.LockDays;
      if (!row.Supported) {
        row.Message = "该存储类型不支持对象锁，备份可被直接删除";
      } else if (!t.ObjectLock) {
        row.Message = "未开启对象锁，备份在保留期内仍可被删除";
      } else if (t.LockDays > 0) {
        row.Enabled = true;
        fillSelfWORMProtectedCount(op_ctx, built, c.Storage.Prefix, t.LockDays, now, row);
      } else {
        row.Message = "已开启对象锁但未设置锁定天数，请补充天数";
      }
      status.Targets.push_back(std::move(row));
    }
  }
  cancel_op();

  // Rows that aren't enabled are left out, so days configured on a switched-off target can't raise
  // the headline figure.
  for (const auto& row : status.Targets) {
    if (!row.Enabled) continue;
    status.Enabled = true;
    status.LockDays = std::max(status.LockDays, row.LockDays);
  }
  status.Summary =
      status.Enabled
          ? fmt::format("不可变备份已开启：备份在 {} 天内不可删除、不可覆盖。", status.LockDays)
          : "尚未开启不可变备份：勒索攻击或误删可能直接清空备份。建议对支持对象锁的云存储开启。";
  if (!status.Enabled) {
    status.Warnings.push_back(
        "开启对象锁后，备份文件在锁定天数内无法被删除或覆盖，可显著降低勒索攻击抹掉备份的风险。");
  } else if (status.LockDays < kRecommendedObjectLockDays) {
    status.Warnings.push_back(fmt::format(
        "当前锁定天数只有 {} 天，建议不低于 7 天以覆盖常见的勒索攻击发现周期。", status.LockDays));
  }
  if (platform_rows) {
    status.Warnings.push_back("平台存储的对象锁由服务端存储池统一配置，客户端只显示状态。");
  }
  if (status.GuardLock) {
    status.Warnings.push_back("当前存在严重安全告警，不可变保护已临时锁定，处理告警后才能调整。");
  }
  return status;
}

// ---- Change -------------------------------------------------------------------------------------

base::Error App::SetObjectLock(int index, bool enabled, int64_t days) {
  // The checks and the edit use this one copy, so the target that was checked is the one that is
  // changed.
  const config::Config snapshot = Cfg();
  // Mode "both" goes on, since its configured targets can still be changed.
  if (base::TrimSpace(snapshot.Storage.Mode) == "platform") {
    return base::Error::New("平台存储的对象锁由服务端存储池统一配置，请在服务端开启");
  }
  if (index < 0 || static_cast<size_t>(index) >= snapshot.Storage.Targets.size()) {
    return base::Error::New("存储位置不存在");
  }
  const config::StorageTarget& target = snapshot.Storage.Targets[index];
  // Switching off skips these checks, so it works for an unsupported type and ignores the days
  // passed in.
  if (enabled) {
    if (!objectLockSupported(target.Type)) {
      return base::Error::New(
          fmt::format("存储类型 {} 不支持对象锁，无法开启不可变备份", target.Type));
    }
    if (days < 1) return base::Error::New("请设置锁定天数（建议不低于 7 天）");
    if (days > kMaxObjectLockDays) return base::Error::New("锁定天数不能超过 3650 天");
  }
  // The guard protects an existing lock only. A target without one can be switched on during an
  // alert.
  if (target.ObjectLock && wormGuardLockActive()) {
    if (!enabled) {
      return base::Error::New(
          "当前存在严重安全告警（或备份已被暂停），为避免勒索攻击抹掉备份，暂时不允许关闭不可变保护"
          "；请先处理告警");
    }
    // Keeping or lengthening stays allowed: from 30 days, 30 and 60 pass and 10 is refused.
    if (days < target.LockDays) {
      return base::Error::New(fmt::format(
          "当前存在严重安全告警（或备份已被暂停），暂时不允许缩短锁定天数（当前 {} 天）",
          target.LockDays));
    }
  }
  // Log and audit record come after this return, so a refused or failed change leaves no success
  // entry.
  if (auto err = applyObjectLock(snapshot, index, enabled, days)) return err;

  std::string detail = fmt::format("存储 {} 对象锁 {}", target.Type, enabled ? "开启" : "关闭");
  if (enabled) detail += fmt::format("，锁定 {} 天", days);
  logger::Info("%s", detail);
  RecordOperation("storage", fmt::format("target:{}", index), detail, "success");
  return {};
}

base::Error App::applyObjectLock(const config::Config& snapshot, int index, bool enabled,
                                 int64_t days) {
  if (index < 0 || static_cast<size_t>(index) >= snapshot.Storage.Targets.size()) {
    return base::Error::New("存储位置不存在");
  }
  // The edit goes into a clone because ApplyConfigEdit takes the configuration before and after
  // the change.
  config::Config edited = config::Clone(snapshot);
  edited.Storage.Targets[index].ObjectLock = enabled;
  // Switching off also clears the days, so no old number stays behind in the configuration.
  edited.Storage.Targets[index].LockDays = enabled ? days : 0;
  return ApplyConfigEdit(&snapshot, &edited);
}

}  // namespace brennix::app
