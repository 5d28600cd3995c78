// The backup page's list: every managed backup of every storage, newest first, with the storage
// it was listed from, how it was taken, its display kind, size and time in China Standard Time.
#include "internal/desktop/backups.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/backup/names.h"
#include "internal/backup/sidecar.h"
#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/logger/logger.h"
#include "internal/storage/metadata.h"

namespace brennix::desktop {

namespace {

using namespace std::chrono_literals;

// GetBackupList passes this for each storage, and collectBackupList falls back to it when its
// caller gives less than 1 ns. Storages are listed one after another, so the whole list can take
// several times this long.
constexpr auto kListTimeout = 5s;
constexpr int kBeijingOffsetSeconds = 8 * 3600;

std::string LastElement(const std::string& key) {
  // A key without a slash is returned whole, and one that ends in a slash gives an empty name:
  // "a/b.zip" gives "b.zip", "a/" gives "".
  const size_t slash = key.find_last_of('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// The configured target a storage was built from: its own position in storage.targets when it
// carries one (-1 for platform pools and the fallback), else the storage's position. The backend
// orders its storages by priority, so the two positions differ whenever priorities do.
int TargetIndexOf(const storage::Storage* s, int index) {
  // A null s is allowed: dynamic_cast of a null pointer yields null, so the storage's position is
  // returned. storageDisplayName relies on this for a position out of range.
  if (auto* carrier = dynamic_cast<const storage::MetadataCarrier*>(s)) {
    return carrier->StorageMeta().TargetIndex;
  }
  return index;
}

// The label of the storage at position index, built from target (-1: none) of one copy of the
// configuration.
std::string StorageDisplayNameIn(const config::Config& c, int index, int target,
                                 const std::string& type) {
  const std::string label = storageTypeDisplayLabel(type);
  const auto& targets = c.Storage.Targets;
  // The sign is tested before the cast, because -1 as size_t would be a huge number. A target out
  // of range gets the short label at the end.
  if (target >= 0 && static_cast<size_t>(target) < targets.size()) {
    const auto& t = targets[static_cast<size_t>(target)];
    // The first non-empty of path, bucket and endpoint tells storages of one type apart. The
    // number is the storage's position plus one, not the target's: a local storage at index 0 with
    // path /data gives "本地存储 #1 · /data".
    const std::string& value =
        !t.Path.empty() ? t.Path : (!t.Bucket.empty() ? t.Bucket : t.Endpoint);
    if (!value.empty()) return fmt::format("{} #{} · {}", label, index + 1, value);
  }
  return fmt::format("{} #{}", label, index + 1);
}

}  // namespace

// The list is taken by value, so emptying an entry drops only this copy's share of the storage and
// leaves the caller's list as it was.
std::vector<std::shared_ptr<storage::Storage>> distinctStorages(
    const config::Config& c, const std::string& config_path,
    std::vector<std::shared_ptr<storage::Storage>> storages) {
  const auto& targets = c.Storage.Targets;
  std::vector<std::string> seen;
  for (size_t i = 0; i < storages.size(); ++i) {
    if (!storages[i]) continue;
    // The fallback is -1 here, not i: a storage that carries no target position must not be
    // compared by the folder of whatever target happens to stand at its place in the list. Such a
    // storage stays listed.
    const int target = TargetIndexOf(storages[i].get(), -1);
    if (target < 0 || static_cast<size_t>(target) >= targets.size()) continue;
    const auto& t = targets[static_cast<size_t>(target)];
    std::string key = targetFolderKey(t.Type, t.Path, config_path);
    // An empty key gives nothing to compare, so these storages stay too; recording it would make
    // all of them count as one folder.
    if (key.empty()) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      // Emptied rather than erased: StorageIndex and the labels are made from the position in this
      // list, which erasing would shift for every later storage.
      storages[i].reset();
    } else {
      seen.push_back(std::move(key));
    }
  }
  return storages;
}

// The words are compared exactly, so a type in another letter case comes back unchanged like an
// unknown one.
std::string storageTypeDisplayLabel(const std::string& type) {
  if (type == "local") return "本地存储";
  if (type == "webdav") return "WebDAV 网盘";
  if (type == "cos") return "腾讯云 COS";
  if (type == "oss") return "阿里云 OSS";
  if (type == "kodo") return "七牛云 Kodo";
  if (type == "s3") return "AWS S3";
  if (type == "smb") return "SMB 网络共享";
  return type;
}

// Works on the lower-cased name alone, without opening the file. "Shop_FULL_1.bak.zip.enc" has the
// stem "shop_full_1.bak" and gives "SQL 全量 / 压缩 / 加密".
std::string backupDisplayType(const std::string& name) {
  const std::string lower = base::ToLower(name);
  const bool encrypted = base::HasSuffix(lower, ".enc");
  const bool compressed = base::Contains(lower, ".zip");
  // ".enc" must come off first because it is the outer suffix: on "a.bak.zip.enc" a first cut of
  // ".zip" would find nothing, and the ".bak" test below would then fail.
  const std::string stem = base::TrimSuffix(base::TrimSuffix(lower, ".enc"), ".zip");
  const bool bak = base::HasSuffix(stem, ".bak");

  std::string kind;
  // The order of these tests decides the kind. "_full_" without ".bak" means a directory backup,
  // so the later "_full_" test is reached only by names whose stem ends in ".bak". Moving that one
  // up would turn directories into SQL backups.
  if (base::Contains(stem, "_full_") && !bak) {
    kind = "文件目录 / 完整";
  } else if (base::Contains(stem, "_diff_") || base::Contains(stem, "_incremental_")) {
    kind = "SQL 差异";
  } else if (base::Contains(stem, "_full_")) {
    kind = "SQL 全量";
  } else if (base::Contains(stem, "_filecopy_")) {
    kind = "文件副本";
  } else if (bak) {
    kind = "SQL 备份";
  } else {
    kind = "文件备份";
  }
  if (compressed) kind += " / 压缩";
  if (encrypted) kind += " / 加密";
  return kind;
}

int beijingLocation() { return kBeijingOffsetSeconds; }

std::string formatBeijingDateTime(const base::Time& t) {
  // The zero time gives an empty text, which collectBackupList's descending text order puts last.
  if (t.IsZero()) return "";
  return t.In(beijingLocation()).Format(kViewTimeLayout);
}

std::string normalizeBackupViewSource(const std::string& source) {
  std::string s = base::ToLower(base::TrimSpace(source));
  if (s == "auto" || s == "manual") return s;
  return "";
}

std::optional<BackupView> backupViewFromStorageFile(const std::string& prefix,
                                                    const storage::StorageFile& file, int index,
                                                    const std::string& label,
                                                    const std::string& type,
                                                    const std::string& source) {
  // Sidecars and foreign objects may share the prefix, so a caller must expect no row for a key it
  // passes.
  if (!backup::IsManagedBackupFile(prefix, file.Key)) return std::nullopt;
  BackupView v;
  v.Name = LastElement(file.Key);
  v.Type = backupDisplayType(v.Name);
  v.BackupSource = normalizeBackupViewSource(source);
  v.SourceName = label;
  v.StorageType = type;
  v.StorageIndex = index;
  // A megabyte is 1048576 bytes here: 1572864 bytes give "1.5 MB", and a file below about 52 KB
  // shows as "0.0 MB".
  v.Size = fmt::format("{:.1f} MB", static_cast<double>(file.Size) / 1048576.0);
  v.Time = formatBeijingDateTime(file.ModTime);
  v.Key = file.Key;
  return v;
}

BackupListResult collectBackupList(const std::string& prefix,
                                   const std::vector<std::shared_ptr<storage::Storage>>& storages,
                                   std::chrono::nanoseconds list_timeout,
                                   const StorageLabelFunc& label, const BackupSourceFunc& source,
                                   const NotLockedFunc& not_locked) {
  if (list_timeout < 1ns) list_timeout = kListTimeout;
  BackupListResult out;
  for (size_t i = 0; i < storages.size(); ++i) {
    const auto& s = storages[i];
    // Empty entries are what distinctStorages leaves for repeated folders. The loop still counts
    // them, so index stays the position in the full list.
    if (!s) continue;
    const int index = static_cast<int>(i);
    const std::string type = s->Type();
    // Each storage gets a fresh context, so the time one uses up is not taken from the next.
    auto [list_ctx, cancel] = base::WithTimeout(base::Context::Background(), list_timeout);
    storage::ListResult listed = s->List(list_ctx, prefix);
    // Called right after the listing, ahead of the branches below, so the context is released on
    // the error path as well.
    cancel();
    // The same label for every object of one storage: worked out once.
    std::string name = label ? label(index, type) : "";
    // A failed listing adds no rows, even if it returned some files, and the loop goes on with the
    // next storage.
    if (listed.err) {
      // Without a usable label the type word names the storage, so the error text never starts
      // with a bare colon.
      if (base::TrimSpace(name).empty()) name = type;
      std::string reason = base::TrimSpace(listed.err.message());
      // The text is searched as well as the error itself, so a timeout that arrives only as a
      // message also gets the short reason.
      if (base::Is(listed.err, base::DeadlineExceeded) ||
          base::Contains(base::ToLower(reason), "deadline exceeded")) {
        reason = "列举超时";
      }
      out.Errors.push_back(fmt::format("{}: {}", name, reason));
      logger::Warn("备份列表列举失败 [%s]: %v", type, listed.err);
      continue;
    }
    // Holds every key of the listing, not just the managed ones, and is filled before the first
    // row is built, so a sidecar is found wherever it stands in the listing.
    std::set<std::string> keys;
    for (const auto& f : listed.files) keys.insert(f.Key);
    for (const auto& f : listed.files) {
      // Tested before source is asked, which spares a lookup for objects that give no row;
      // backupViewFromStorageFile repeats the test for its other callers.
      if (!backup::IsManagedBackupFile(prefix, f.Key)) continue;
      const std::string how = source ? source(f.Key) : "";
      if (auto row = backupViewFromStorageFile(prefix, f, index, name, type, how)) {
        row->SidecarMissing = !keys.contains(f.Key + std::string(backup::kSidecarSuffix));
        if (not_locked) row->NotLocked = not_locked(f.Key);
        out.Items.push_back(std::move(*row));
      }
    }
  }
  // Newest first; "2006-01-02 15:04:05" texts order as their times, and empty ones come last.
  std::stable_sort(out.Items.begin(), out.Items.end(),
                   [](const BackupView& a, const BackupView& b) { return a.Time > b.Time; });
  // The sort was stable, so rows with the same second stay in storage order and, within a storage,
  // in listing order.
  return out;
}

// ---- Bound methods ------------------------------------------------------------------------------

std::string App::storageDisplayName(int index, const std::string& type) {
  const app::StorageList storages = backend->Storages();
  // An index outside the list gives null, and TargetIndexOf then returns the index itself as the
  // target.
  const storage::Storage* s =
      index >= 0 && static_cast<size_t>(index) < storages.size() ? storages[index].get() : nullptr;
  return StorageDisplayNameIn(cfg(), index, TargetIndexOf(s, index), type);
}

BackupListResult App::GetBackupList() {
  // One copy of the configuration serves the folder comparison, the prefix and the labels, so a
  // change made meanwhile cannot mix two configurations in one list.
  const config::Config c = cfg();
  const app::StorageList storages = distinctStorages(c, cfgPath, backend->Storages());
  return collectBackupList(
      c.Storage.Prefix, storages, kListTimeout,
      [&c, &storages](int index, const std::string& type) {
        // The index needs no check: collectBackupList asks for labels only at positions of this
        // same list that are not empty. The references stay valid because it calls this before it
        // returns.
        return StorageDisplayNameIn(c, index, TargetIndexOf(storages[index].get(), index), type);
      },
      [this](const std::string& key) { return backend->BackupSourceForKey(key); },
      [not_locked = backend->NotLockedBackups()](const std::string& key) {
        // The map is fetched once, when the lambda is created, and then searched for every row. A
        // key that is absent from it gives an empty reason.
        auto it = not_locked.find(app::normalizeBackupKey(key));
        return it == not_locked.end() ? std::string() : it->second;
      });
}

// Drops the error texts, so a storage that could not be listed is simply absent from these rows.
std::vector<BackupView> App::GetBackups() { return GetBackupList().Items; }

void bindBackups(shell::Binder<App>& b) {
  b.Bind("GetBackupList", &App::GetBackupList);
  b.Bind("GetBackups", &App::GetBackups);
}

}  // namespace brennix::desktop
