// The records of the backup list (backups.cpp): every stored backup of every storage in one list,
// newest first, with its display kind, size, time in China Standard Time and storage label.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/shell/json_codec.h"
#include "internal/storage/storage.h"

namespace brennix::config {
struct Config;
}

namespace brennix::desktop {

struct BackupView {
  std::string Name;
  std::string Type;
  std::string BackupSource;  // "auto", "manual" or empty
  std::string SourceName;    // the label of the storage it was listed from
  std::string StorageType;
  int StorageIndex = 0;
  std::string Size;  // "%.1f MB"
  std::string Time;  // China Standard Time, "2006-01-02 15:04:05"; empty without a time
  std::string Key;
  // No SHA-256 sidecar beside it on its storage: it cannot be checked until a run sends one.
  bool SidecarMissing = false;
  // Why its target's object lock is not on it; empty when it is, or when none was asked.
  std::string NotLocked;

  static auto JSONFields() {
    using V = BackupView;
    return std::tuple{shell::Field("name", &V::Name),
                      shell::Field("type", &V::Type),
                      shell::Field("backupSource", &V::BackupSource),
                      shell::Field("sourceName", &V::SourceName),
                      shell::Field("storageType", &V::StorageType),
                      shell::Field("storageIndex", &V::StorageIndex),
                      shell::Field("size", &V::Size),
                      shell::Field("time", &V::Time),
                      shell::Field("key", &V::Key),
                      shell::Field("sidecarMissing", &V::SidecarMissing),
                      shell::Field("notLocked", &V::NotLocked)};
  }
};

struct BackupListResult {
  std::vector<BackupView> Items;
  std::vector<std::string> Errors;  // "<storage label>: <reason>", one per storage not listed

  static auto JSONFields() {
    using V = BackupListResult;
    return std::tuple{shell::Field("items", &V::Items), shell::Field("errors", &V::Errors)};
  }
};

// The storages with each one that writes to the folder of an earlier one (two configured targets
// on one folder) left empty, positions kept: its backups are listed and counted once.
std::vector<std::shared_ptr<storage::Storage>> distinctStorages(
    const config::Config& c, const std::string& config_path,
    std::vector<std::shared_ptr<storage::Storage>> storages);

// (storage position, type word) -> label; object key -> "auto", "manual" or anything else.
using StorageLabelFunc = std::function<std::string(int index, const std::string& type)>;
using BackupSourceFunc = std::function<std::string(const std::string& key)>;
// Object key -> why it is not locked, or empty.
using NotLockedFunc = std::function<std::string(const std::string& key)>;

// Lists each storage under prefix (each within list_timeout; below 1 ns: 5 s) and builds the rows
// of the managed backups, newest first; a storage that cannot be listed gives one error text. A
// row whose sidecar is not in its storage's listing is marked SidecarMissing.
BackupListResult collectBackupList(const std::string& prefix,
                                   const std::vector<std::shared_ptr<storage::Storage>>& storages,
                                   std::chrono::nanoseconds list_timeout,
                                   const StorageLabelFunc& label, const BackupSourceFunc& source,
                                   const NotLockedFunc& not_locked = nullptr);
// The row of one listed object; none unless it is a managed backup under prefix.
std::optional<BackupView> backupViewFromStorageFile(const std::string& prefix,
                                                    const storage::StorageFile& file, int index,
                                                    const std::string& label,
                                                    const std::string& type,
                                                    const std::string& source);
// "本地存储", "WebDAV 网盘", ... for a storage type word; the word itself when unknown.
std::string storageTypeDisplayLabel(const std::string& type);
// The display kind of a backup file name ("SQL 全量 / 压缩 / 加密", "文件目录 / 完整", ...).
std::string backupDisplayType(const std::string& name);
// China Standard Time, a fixed +08:00 whatever the machine's zone (the zone's offset has been
// fixed since 1991), in seconds east of UTC.
int beijingLocation();
// "2006-01-02 15:04:05" in China Standard Time; empty for the zero time.
std::string formatBeijingDateTime(const base::Time& t);
// "auto" or "manual" (trimmed, any case); anything else gives empty.
std::string normalizeBackupViewSource(const std::string& source);

}  // namespace brennix::desktop
