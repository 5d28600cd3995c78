// Delayed deletion: the parked list, the request, the cancellation, the due pass and its hourly
// processor.
//
// Lock order: the pending-deletion locks (process mutex, then the file's byte lock) come before mu
// and the audit lock; nothing holding those takes the pending-deletion locks.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/app/app.h"
#include "internal/app/state_file.h"
#include "internal/backup/names.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"

namespace brennix::app {

namespace {

using nlohmann::ordered_json;

// The layout is written as a sample of the reference time, so its digits mark positions and must
// not be changed as if they were a date. It is used for the end of an object lock in the refusal
// and in the due pass's log.
constexpr std::string_view kLockEndLayout = "2006-01-02 15:04:05";

// A stored time as the pages show times: "2026-03-17 10:00:00" for "2026-03-17T10:00:00+08:00"
// (the local time the text carries, without the "T" and the offset); other texts unchanged.
std::string ShownTime(const std::string& stored) {
  // 19 is the length of "2026-03-17T10:00:00", and testing it first keeps the look at position 10
  // inside the text. The value is cut, not converted, so the shown hour is that of the stored
  // offset.
  if (stored.size() < 19 || stored[10] != 'T' || !base::ParseRFC3339(stored)) return stored;
  std::string shown = stored.substr(0, 19);
  shown[10] = ' ';
  return shown;
}

// Each call builds a new StateFile over the same path and mutex. The exclusion lies in the mutex
// and the file's lock, not in the object, so a lock taken through one instance covers reads and
// writes through another.
StateFile PendingFile(const std::string& path, std::mutex& mu) {
  StateFileOptions options;
  options.parse_log_format = "待删除清单解析失败: %v";
  options.parse_log_level = logger::Level::kDebug;
  return StateFile(path, kPendingDeletionsFileMode, mu, options);
}

// A missing or null field leaves out as it was, which is empty for a new entry. A value of another
// type is an error instead of being converted, and it makes the whole list fail to decode.
base::Error TextField(const nlohmann::json& entry, const char* name, std::string& out) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Error::New(std::string("字段 ") + name + " 不是文本");
  out = it->get<std::string>();
  return {};
}

}  // namespace

// ---- The file -----------------------------------------------------------------------------------

ordered_json ToJSON(const PendingDeletion& e) {
  // The key and both times are written even when empty, the other fields only when they hold
  // something. DecodePendingDeletions reads an absent field as empty, so leaving them out loses
  // nothing.
  ordered_json j = ordered_json::object();
  j["key"] = e.Key;
  j["requestedAt"] = e.RequestedAt;
  j["deleteAfter"] = e.DeleteAfter;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  if (!e.Operator.empty()) j["operator"] = e.Operator;
  if (!e.DependentDiffs.empty()) j["dependentDiffs"] = e.DependentDiffs;
  return j;
}

ordered_json ToJSON(const DeleteProtectionStatus& s) {
  ordered_json j = ordered_json::object();
  j["enabled"] = s.Enabled;
  j["retainDays"] = s.RetainDays;
  // null and an empty array differ here: null means there was no list to show, because the file
  // does not exist or could not be read, while an empty array is a list without entries.
  if (s.Pending) {
    j["pending"] = ordered_json::array();
    for (const auto& e : *s.Pending) j["pending"].push_back(ToJSON(e));
  } else {
    j["pending"] = nullptr;
  }
  j["pendingCount"] = s.PendingCount;
  j["protectionMsg"] = s.ProtectionMsg;
  return j;
}

int NormalizeDeleteRetainDays(int64_t days) {
  // Zero and negative values mean the default, not the shortest period. The cast comes after both
  // limits, so a large 64-bit number becomes the maximum instead of wrapping to some other count.
  if (days <= 0) return kDefaultDeleteRetainDays;
  if (days > kMaxDeleteRetainDays) return kMaxDeleteRetainDays;
  return static_cast<int>(days);
}

std::string EncodePendingDeletions(std::vector<PendingDeletion> entries) {
  // Compares the stored texts, which follow time order as long as they carry the same offset. The
  // order is for whoever reads the list: ProcessPendingDeletions parses each entry's time and does
  // not rely on it. Entries with equal texts keep their relative order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.DeleteAfter < b.DeleteAfter; });
  ordered_json doc = ordered_json::array();
  for (const auto& e : entries) doc.push_back(ToJSON(e));
  return EncodeStateJSON(doc);
}

// All or nothing: one malformed entry fails the whole file. Skipping it instead would let the next
// save write the list back without it, and the parked deletion would vanish unnoticed.
base::Result<std::vector<PendingDeletion>> DecodePendingDeletions(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return base::Fail(base::Wrap("不是有效的 JSON", parsed.error()));
  const nlohmann::json& doc = *parsed;
  // A file holding null reads as no entries, as an empty array does.
  if (doc.is_null()) return std::vector<PendingDeletion>{};
  if (!doc.is_array()) return base::Fail("不是 JSON 数组");
  std::vector<PendingDeletion> entries;
  for (const auto& item : doc) {
    if (!item.is_object()) return base::Fail("条目不是 JSON 对象");
    PendingDeletion e;
    // The pointers lead into e, so each text lands in its own field. Other fields in the file are
    // ignored and drop out at the next save.
    for (auto [name, out] : {std::pair{"key", &e.Key},
                             {"requestedAt", &e.RequestedAt},
                             {"deleteAfter", &e.DeleteAfter},
                             {"reason", &e.Reason},
                             {"operator", &e.Operator}}) {
      if (auto err = TextField(item, name, *out)) return base::Fail(err);
    }
    if (auto it = item.find("dependentDiffs"); it != item.end() && !it->is_null()) {
      if (!it->is_array()) return base::Fail("字段 dependentDiffs 不是列表");
      for (const auto& d : *it) {
        if (!d.is_string()) return base::Fail("字段 dependentDiffs 不是文本列表");
        e.DependentDiffs.push_back(d.get<std::string>());
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string App::pendingDeletionPath() const {
  // A blank data directory gives an empty path, which lockPendingDeletions, savePendingDeletions
  // and CancelPendingDeletion test for before they use the file.
  const std::string dir = base::TrimSpace(currentDataDir());
  if (dir.empty()) return "";
  return platform::JoinPath(dir, kPendingDeletionsFile);
}

// The caller keeps the returned lock through its whole read, change and write. Releasing it
// between load and save would let another request's entry be overwritten.
base::Result<StateLock> App::lockPendingDeletions() const {
  const std::string path = pendingDeletionPath();
  if (path.empty()) return base::Fail("数据目录未配置，无法保存待删除清单");
  return PendingFile(path, pending_mu_).Lock();
}

base::Result<std::optional<std::vector<PendingDeletion>>> App::loadPendingDeletions(
    const StateLock& held) const {
  // Gives three outcomes: an error when the file cannot be read or decoded, no value when the read
  // succeeds without content being handed to the callback, and otherwise the list, possibly empty.
  // Callers that write must stop at the error, while no value may be treated as an empty list.
  std::optional<std::vector<PendingDeletion>> entries;
  auto read = PendingFile(pendingDeletionPath(), pending_mu_)
                  .Read(held, [&](const std::string& data) -> base::Error {
                    auto decoded = DecodePendingDeletions(data);
                    if (!decoded) return decoded.error();
                    entries = std::move(*decoded);
                    return {};
                  });
  if (!read) return base::Fail(read.error());
  return entries;
}

// The lock is not used inside; the parameter makes a caller show that it holds one. The entries
// replace the whole file, so they must be the complete list and not just the changed part.
base::Error App::savePendingDeletions(const StateLock& /*held*/,
                                      std::vector<PendingDeletion> entries) {
  const std::string path = pendingDeletionPath();
  if (path.empty()) return base::Error::New("数据目录未配置，无法保存待删除清单");
  return PendingFile(path, pending_mu_).Write(EncodePendingDeletions(std::move(entries)));
}

// ---- Settings -----------------------------------------------------------------------------------

bool App::DeleteProtectionEnabled() const { return Cfg().Backup.DeleteProtection; }

// The limits are applied on reading as well, so a configured 0 acts as the default and an
// oversized number as the maximum.
int App::DeleteRetainDays() const {
  return NormalizeDeleteRetainDays(Cfg().Backup.DeleteRetainDays);
}

// Edits a clone and hands over the snapshot it was made from along with it. Parked entries are not
// touched here: their DeleteAfter was fixed at the request, so a new retention period applies to
// later requests.
base::Error App::SetDeleteProtection(bool enabled, int64_t retain_days) {
  const config::Config snapshot = Cfg();
  config::Config edited = config::Clone(snapshot);
  edited.Backup.DeleteProtection = enabled;
  edited.Backup.DeleteRetainDays = NormalizeDeleteRetainDays(retain_days);
  return ApplyConfigEdit(&snapshot, &edited);
}

// For display: a failed lock or read gives an empty list. Code that goes on to save must use
// loadPendingDeletions itself, where a failure can be told from an empty list.
std::vector<PendingDeletion> App::ListPendingDeletions() {
  auto held = lockPendingDeletions();
  if (!held) return {};
  auto entries = loadPendingDeletions(*held);
  if (!entries) {
    logger::Debug("读取待删除清单失败: %v", entries.error());
    return {};
  }
  return entries->value_or(std::vector<PendingDeletion>{});
}

DeleteProtectionStatus App::GetDeleteProtectionStatus() {
  DeleteProtectionStatus status;
  // The lock ends with this block, before the configuration is read. If either step fails, Pending
  // stays without a value and the count is 0, but the settings and the message are still filled
  // in.
  if (auto held = lockPendingDeletions()) {
    if (auto entries = loadPendingDeletions(*held)) status.Pending = std::move(*entries);
  }
  status.PendingCount = status.Pending ? static_cast<int>(status.Pending->size()) : 0;
  const config::Config c = Cfg();
  status.Enabled = c.Backup.DeleteProtection;
  status.RetainDays = NormalizeDeleteRetainDays(c.Backup.DeleteRetainDays);
  status.ProtectionMsg =
      status.Enabled
          ? fmt::format("删除保护已开启：删除请求会保留 {} 天，期间可撤销。", status.RetainDays)
          : "删除保护未开启：删除请求会立即生效，建议开启以避免误删。";
  return status;
}

// ---- Deletion -----------------------------------------------------------------------------------

base::Error App::deleteBackupObject(const std::string& key) {
  // Shared by immediate deletion and the due pass, so the check also covers keys read back from
  // the pending file, and a prefix that was changed after the key was parked.
  if (!backup::IsManagedBackupFile(Cfg().Storage.Prefix, key)) {
    return base::Error::New("拒绝删除非受管备份文件: " + key);
  }
  // Its own deadline: a caller's ending context must not cut a deletion half way.
  auto [op_ctx, cancel_op] = base::WithTimeout(base::Context::Background(), kDeletionTimeout);
  // DeleteBackup reports just success or failure, which is why the error below sends the user to
  // the log for the cause.
  const bool ok = DeleteBackup(op_ctx, key);
  cancel_op();
  if (!ok) return base::Error::New("删除失败，请查看日志");
  return {};
}

// Returns the new entry without an error when the deletion was parked, and an empty entry without
// an error when the backup was deleted at once. For a key already parked it returns the existing
// entry together with an error, so the caller has to look at both parts.
std::pair<PendingDeletion, base::Error> App::RequestDeleteBackup(
    const std::string& raw_key, const std::vector<std::string>& dependent_diffs) {
  const std::string key = base::TrimSpace(raw_key);
  if (key.empty()) return {{}, base::Error::New("备份文件不能为空")};

  // Comes before the protection setting is looked at, so a locked backup is neither deleted at
  // once nor parked. A zero time means there is no lock.
  if (base::Time until = backupLockedUntil(key); !until.IsZero()) {
    return {{},
            base::Error::New(
                fmt::format("该备份受不可变保护，锁定至 {}，无法删除；如需调整请先确认对象锁设置",
                            base::FormatLocal(until, kLockEndLayout)))};
  }

  // One copy serves the whole request, so the protection switch, the prefix and the retention days
  // belong to the same state of the settings even if they are edited meanwhile.
  const config::Config c = Cfg();
  if (!c.Backup.DeleteProtection) {
    if (auto err = deleteBackupObject(key)) {
      RecordOperation("delete", key, "删除备份失败: " + err.message(), "failed");
      return {{}, err};
    }
    RecordOperation("delete", key, "删除备份（未启用删除保护，立即删除）", "success");
    return {{}, {}};
  }

  // Parking a key the due pass can never delete would only fail every hour from then on.
  if (!backup::IsManagedBackupFile(c.Storage.Prefix, key)) {
    return {{}, base::Error::New("拒绝删除非受管备份文件: " + key)};
  }

  const int days = NormalizeDeleteRetainDays(c.Backup.DeleteRetainDays);
  const base::Time now = trustedNow().Local();
  PendingDeletion entry;
  entry.Key = key;
  entry.RequestedAt = now.FormatRFC3339();
  // Counts in calendar days: with 7 days, a request at 2026-03-10T10:00:00+08:00 is due at
  // 2026-03-17T10:00:00+08:00. The start comes from trustedNow, the same source the due pass
  // compares against.
  entry.DeleteAfter = now.AddDate(0, 0, days).FormatRFC3339();
  entry.Operator = currentOperator();
  entry.DependentDiffs = dependent_diffs;

  {
    // Held from the load to the save, so two requests cannot both miss each other's entry. The
    // block ends before the log line and the audit record, which do not need the lock.
    auto held = lockPendingDeletions();
    if (!held) return {{}, base::Wrap("登记待删除失败", held.error())};
    auto loaded = loadPendingDeletions(*held);
    // A file that exists but cannot be read must not be replaced by a list without its entries.
    if (!loaded) return {{}, base::Wrap("登记待删除失败", loaded.error())};
    std::vector<PendingDeletion> entries = loaded->value_or(std::vector<PendingDeletion>{});
    // A second request for the same key does not move the date. The caller gets the first entry,
    // with the date that still applies.
    for (const auto& e : entries) {
      if (e.Key == key) {
        return {e, base::Error::New("该备份已在待删除清单中，将于 " + ShownTime(e.DeleteAfter) +
                                    " 自动删除")};
      }
    }
    // Added as a copy, because the log, the audit text and the return value below still use entry
    // after the list has been moved away.
    entries.push_back(entry);
    if (auto err = savePendingDeletions(*held, std::move(entries))) {
      return {{}, base::Wrap("登记待删除失败", err)};
    }
  }

  logger::Warn("备份已登记延迟删除: %s（%s 后自动删除）", key, entry.DeleteAfter);
  std::string detail =
      fmt::format("登记延迟删除，{} 后自动删除（保留 {} 天）", ShownTime(entry.DeleteAfter), days);
  // The dependent backups are stored with the entry and counted in the audit text, but they get no
  // entries of their own in the list.
  if (!dependent_diffs.empty()) {
    detail += fmt::format("；同时提示 {} 个依赖该全量备份的差异备份", dependent_diffs.size());
  }
  RecordOperation("delete", key, detail, "success");
  return {entry, {}};
}

base::Error App::CancelPendingDeletion(const std::string& raw_key) {
  const std::string key = base::TrimSpace(raw_key);
  if (key.empty()) return base::Error::New("备份文件不能为空");
  // One answer for three cases: no data directory, no list yet, and a list without this key. To
  // the user they mean the same, while lock and read failures are reported as errors of their own.
  const base::Error not_listed = base::Error::New("该备份不在待删除清单中");
  if (pendingDeletionPath().empty()) return not_listed;
  {
    auto held = lockPendingDeletions();
    if (!held) return base::Wrap("撤销删除失败", held.error());
    auto loaded = loadPendingDeletions(*held);
    if (!loaded) return base::Wrap("撤销删除失败", loaded.error());
    if (!*loaded) return not_listed;
    std::vector<PendingDeletion> kept;
    for (auto& e : **loaded) {
      if (e.Key != key) kept.push_back(std::move(e));
    }
    // Moving entries out does not change the size of the loaded list, so equal sizes mean that no
    // key matched. The function then returns without rewriting the file.
    if (kept.size() == (*loaded)->size()) return not_listed;
    if (auto err = savePendingDeletions(*held, std::move(kept))) {
      return base::Wrap("撤销删除失败", err);
    }
  }
  logger::Info("已撤销延迟删除: %s", key);
  RecordOperation("delete", key, "撤销延迟删除，备份保留", "success");
  return {};
}

// Returns the keys deleted in this pass. The context is not used: deleteBackupObject sets its own
// time limit for each object.
std::vector<std::string> App::ProcessPendingDeletions(const base::Context& /*op_ctx*/) {
  std::vector<std::string> deleted;
  // Held from the first read to the final write: a request or cancellation arriving meanwhile
  // waits and then works on the list as this pass left it.
  auto held = lockPendingDeletions();
  if (!held) return deleted;
  auto loaded = loadPendingDeletions(*held);
  if (!loaded) {
    logger::Debug("读取待删除清单失败: %v", loaded.error());
    return deleted;
  }
  if (!*loaded || (*loaded)->empty()) return deleted;

  const base::Time now = trustedNow();
  std::vector<PendingDeletion> kept;
  std::vector<PendingDeletion> due;
  for (auto& e : **loaded) {
    auto after = base::ParseRFC3339(e.DeleteAfter);
    // An entry whose time equals now is due. One whose time cannot be parsed is kept, so a damaged
    // date leaves the backup in place instead of deleting it early.
    if (after && !after->After(now)) {
      due.push_back(std::move(e));
    } else {
      kept.push_back(std::move(e));
    }
  }
  // With nothing due the file is left alone, so most passes over a waiting list do not write.
  if (due.empty()) return deleted;

  for (auto& e : due) {
    // Asked again although the request already checked it, because a lock may have been set or
    // extended while the entry was waiting.
    if (base::Time until = backupLockedUntil(e.Key); !until.IsZero()) {
      logger::Warn("备份 %s 仍处于不可变保护期（至 %s），本轮跳过删除", e.Key,
                   base::FormatLocal(until, kLockEndLayout));
      // Moves the entry to the end of the lock. An entry due on 17 March with a lock until 20
      // March is then passed over by the hourly passes until the 20th, instead of being logged as
      // skipped every hour.
      e.DeleteAfter = until.Local().FormatRFC3339();
      kept.push_back(std::move(e));
      continue;
    }
    // A failed entry keeps its old DeleteAfter, so it is due again at the next pass, and each
    // attempt leaves its own audit record.
    if (auto err = deleteBackupObject(e.Key)) {
      logger::Warn("到期删除备份失败 %s: %v", e.Key, err);
      RecordOperation("delete", e.Key, "到期删除失败: " + err.message(), "failed");
      kept.push_back(std::move(e));
      continue;
    }
    deleted.push_back(e.Key);
    logger::Info("已按保留期删除备份: %s", e.Key);
    RecordOperation("delete", e.Key, "保留期结束，自动删除备份", "success");
  }

  // One write after all deletions, holding the entries that were not due, were locked or failed.
  // If it fails, the keys just deleted may still be in the file, and the next pass would take them
  // up again.
  if (auto err = savePendingDeletions(*held, std::move(kept))) {
    logger::Warn("更新待删除清单失败: %v", err);
  }
  return deleted;
}

// ---- The processor ------------------------------------------------------------------------------

void App::startPendingDeletionProcessor() {
  // The loop below sleeps a full interval before its first pass. This separate run handles what
  // came due while the program was not running.
  wg.Go([this] { ProcessPendingDeletions(base::Context::Background()); });
  wg.Go([this] {
    std::stop_source ended;
    // Turns the end of the App's context into a stop request, which wakes the sleep and ends the
    // loop. Declared after ended, it is destroyed first, so the callback cannot reach a stop
    // source that is gone.
    auto on_done = ctx.OnDone([&ended] { ended.request_stop(); });
    base::Time next = localClock().Now() + kPendingDeletionInterval;
    while (sleeper().SleepUntil(next, ended.get_token())) {
      // Given a background context, so that a shutdown arriving during a pass does not leave the
      // list half processed; the loop notices the end at its next sleep.
      ProcessPendingDeletions(base::Context::Background());
      // A ticker drops the ticks it missed rather than firing them all at once.
      next = next + kPendingDeletionInterval;
      // With a one-hour interval, a pass that started at 10:00 and ended at 12:30 has 11:00 as its
      // next time, which is already past. The next pass is then set to 13:30, an hour from now.
      if (const base::Time now = localClock().Now(); !next.After(now)) {
        next = now + kPendingDeletionInterval;
      }
    }
  });
}

}  // namespace brennix::app
