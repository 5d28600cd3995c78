// The managed backup name grammar and the object-key layout.
//
// A stored backup lives under "<prefix>/<YYYYMMDD>/<file name>" (no prefix part when the prefix
// is empty). Only keys that follow this grammar are ours: retention, deletion, drills and
// listings never touch anything else under the prefix (sidecars, part files, foreign objects).
//
// All functions are pure and never fail; times are local.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

// Whether key is a managed backup under prefix (both normalised: trimmed, "\" read as "/", "/"
// removed at both ends; the prefix is compared case-sensitively).
bool IsManagedBackupFile(std::string_view prefix, std::string_view key);

// The key as listings give it: white space around it trimmed, "\" read as "/", "/" removed at
// both ends.
std::string NormalizeKey(std::string_view key);

// Local midnight of the key's date directory; the zero time when there is none.
base::Time managedBackupDate(std::string_view prefix, std::string_view key);

// The age of a listed backup: its ModTime, else the date of its date directory.
base::Time backupFileTime(std::string_view prefix, const storage::StorageFile& file);

// The rightmost YYYYMMDD_HHMMSS stamp in the key's base name, as local time; zero when none.
base::Time BackupKeyTimestamp(std::string_view key);

// The SQL Server backup identity of a key: database part (plus NUL and source tag when the name
// carries one) and kind "full", "differential" or "log".
struct SQLBackupIdentity {
  std::string identity;
  std::string kind;
  bool ok = false;
};
SQLBackupIdentity sqlBackupIdentity(std::string_view key);

// The source tag ("s" + 16 hex digits) of a full or differential name, or empty text.
std::string SQLBackupSourceTag(std::string_view key);

// 0, 1 or 2: how well a full backup suits a differential backup of database.
int SQLFullBackupMatchPriority(std::string_view full_name, std::string_view diff_key,
                               std::string_view database);

// The key of the full backup on which the differential depends, or empty text.
std::string LatestCompatibleSQLFull(const std::vector<storage::StorageFile>& files,
                                    std::string_view diff_key, std::string_view database);

// "<prefix>/<YYYYMMDD>/<name>" for the local date of now; the prefix is used unchanged.
std::string MakeStorageKey(std::string_view prefix, const base::Time& now, std::string_view name);

// The text after the last "/" once "\" is read as "/" (path.Base rules: trailing separators
// ignored, "." for empty text).
std::string KeyBaseName(std::string_view key);

}  // namespace brennix::backup
