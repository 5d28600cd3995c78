#include "internal/backup/names.h"

#include <array>

#include "internal/base/strings.h"

namespace brennix::backup {

namespace {

using base::HasPrefix;
using base::HasSuffix;

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int Num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int DaysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// YYYYMMDD, a real calendar date.
bool ParseDate8(std::string_view s, Civil* out) {
  if (s.size() != 8 || !AllDigits(s)) return false;
  Civil c;
  c.year = Num(s.substr(0, 4));
  c.month = Num(s.substr(4, 2));
  c.day = Num(s.substr(6, 2));
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.year, c.month)) return false;
  *out = c;
  return true;
}

// YYYYMMDD_HHMMSS, a real date and time of day.
bool ParseStamp(std::string_view s, Civil* out) {
  if (s.size() != 15 || s[8] != '_' || !AllDigits(s.substr(9))) return false;
  Civil c;
  if (!ParseDate8(s.substr(0, 8), &c)) return false;
  c.hour = Num(s.substr(9, 2));
  c.minute = Num(s.substr(11, 2));
  c.second = Num(s.substr(13, 2));
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  *out = c;
  return true;
}

bool IsManagedName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return false;
  }
  std::string lower = base::ToLower(name);
  static constexpr std::array<std::string_view, 13> kSuffixes = {
      ".bak", ".bak.zip", ".bak.enc", ".bak.zip.enc", ".zip",     ".zip.enc",    ".enc",
      ".gz",  ".tar",     ".trn",     ".trn.zip",     ".trn.enc", ".trn.zip.enc"};
  bool suffix_ok = false;
  for (auto s : kSuffixes) {
    if (HasSuffix(lower, s)) {
      suffix_ok = true;
      break;
    }
  }
  if (!suffix_ok) return false;
  for (std::string_view marker : {"_full_", "_diff_", "_incremental_", "_filecopy_", "_log_"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  Civil c;
  return name.size() > 16 && ParseStamp(name.substr(0, 15), &c) && name[15] == '_';
}

std::string TagFromRemainder(std::string_view rest) {
  auto pos = rest.find('_');
  if (pos == std::string_view::npos || pos == 0) return "";
  std::string t = base::ToLower(rest.substr(0, pos));
  if (t.size() != 17 || t[0] != 's') return "";
  for (size_t i = 1; i < t.size(); ++i) {
    char c = t[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return t;
}

}  // namespace

std::string NormalizeKey(std::string_view key) {
  return base::Trim(base::ReplaceAll(base::TrimSpace(key), "\\", "/"), "/");
}

std::string KeyBaseName(std::string_view key) {
  std::string s = base::ReplaceAll(key, "\\", "/");
  if (s.empty()) return ".";
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return "/";
  auto pos = s.rfind('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

bool IsManagedBackupFile(std::string_view prefix, std::string_view key) {
  std::string k = NormalizeKey(key);
  std::string p = NormalizeKey(prefix);
  if (k.empty()) return false;
  if (!p.empty()) {
    if (!HasPrefix(k, p + "/")) return false;
    k = k.substr(p.size() + 1);
  }
  auto parts = base::Split(k, "/");
  if (parts.size() != 2) return false;
  Civil c;
  if (!ParseDate8(parts[0], &c)) return false;
  return IsManagedName(parts[1]);
}

base::Time managedBackupDate(std::string_view prefix, std::string_view key) {
  std::string k = NormalizeKey(key);
  std::string p = NormalizeKey(prefix);
  if (!p.empty() && HasPrefix(k, p + "/")) k = k.substr(p.size() + 1);
  std::string_view dir = k;
  if (auto pos = dir.find('/'); pos != std::string_view::npos) dir = dir.substr(0, pos);
  Civil c;
  if (!ParseDate8(dir, &c)) return base::Time();
  return base::LocalDate(c.year, c.month, c.day);
}

base::Time backupFileTime(std::string_view prefix, const storage::StorageFile& file) {
  if (!file.ModTime.IsZero()) return file.ModTime;
  return managedBackupDate(prefix, file.Key);
}

base::Time BackupKeyTimestamp(std::string_view key) {
  std::string name = KeyBaseName(key);
  if (name.size() < 15) return base::Time();
  for (size_t start = name.size() - 15 + 1; start-- > 0;) {
    Civil c;
    if (ParseStamp(std::string_view(name).substr(start, 15), &c)) {
      return base::LocalDate(c.year, c.month, c.day, c.hour, c.minute, c.second);
    }
  }
  return base::Time();
}

SQLBackupIdentity sqlBackupIdentity(std::string_view key) {
  std::string name = base::ToLower(KeyBaseName(key));
  std::string stem = base::TrimSuffix(base::TrimSuffix(name, ".enc"), ".zip");
  if (!HasSuffix(stem, ".bak") && !HasSuffix(stem, ".trn") && !HasSuffix(name, ".zip") &&
      !HasSuffix(name, ".zip.enc")) {
    return {};
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMarkers = {{
      {"_full_", "full"},
      {"_log_", "log"},
      {"_diff_", "differential"},
      {"_incremental_", "differential"},
  }};
  for (const auto& [marker, kind] : kMarkers) {
    auto pos = stem.rfind(marker);
    if (pos == std::string::npos || pos == 0) continue;
    std::string identity = stem.substr(0, pos);
    std::string tag = TagFromRemainder(std::string_view(stem).substr(pos + marker.size()));
    if (!tag.empty()) {
      identity.push_back('\0');
      identity += tag;
    }
    return {identity, std::string(kind), true};
  }
  return {};
}

std::string SQLBackupSourceTag(std::string_view key) {
  std::string name = base::ToLower(KeyBaseName(key));
  for (std::string_view marker : {"_full_", "_diff_", "_incremental_"}) {
    auto pos = name.rfind(marker);
    if (pos == std::string::npos || pos == 0) continue;
    return TagFromRemainder(std::string_view(name).substr(pos + marker.size()));
  }
  return "";
}

int SQLFullBackupMatchPriority(std::string_view full_name, std::string_view diff_key,
                               std::string_view database) {
  std::string f = base::ToLower(KeyBaseName(full_name));
  std::string db = base::ReplaceAll(base::ReplaceAll(database, "\\", "_"), "/", "_");
  std::string p = base::ToLower(db) + "_full_";
  if (!HasPrefix(f, p)) return 0;
  std::string t = SQLBackupSourceTag(diff_key);
  bool full_untagged = SQLBackupSourceTag(f).empty();
  if (!t.empty()) {
    if (HasPrefix(f, p + t + "_")) return 2;
    return full_untagged ? 1 : 0;
  }
  return full_untagged ? 2 : 0;
}

std::string LatestCompatibleSQLFull(const std::vector<storage::StorageFile>& files,
                                    std::string_view diff_key, std::string_view database) {
  base::Time d = BackupKeyTimestamp(diff_key);
  const storage::StorageFile* best = nullptr;
  int best_priority = 0;
  base::Time best_time;
  for (const auto& file : files) {
    // The engine appends these suffixes itself, so they are matched as written.
    std::string name = base::TrimSuffix(base::TrimSuffix(KeyBaseName(file.Key), ".enc"), ".zip");
    int priority = SQLFullBackupMatchPriority(name, diff_key, database);
    if (priority == 0 || !HasSuffix(base::ToLower(name), ".bak")) continue;
    base::Time s = BackupKeyTimestamp(file.Key);
    if (!s.IsZero() && !d.IsZero() && s.After(d)) continue;
    base::Time t = s.IsZero() ? file.ModTime : s;
    if (best == nullptr || priority > best_priority ||
        (priority == best_priority && t.After(best_time))) {
      best = &file;
      best_priority = priority;
      best_time = t;
    }
  }
  return best ? best->Key : "";
}

std::string MakeStorageKey(std::string_view prefix, const base::Time& now, std::string_view name) {
  std::string date = base::FormatLocal(now, "20060102");
  std::string key;
  if (!prefix.empty()) {
    key.append(prefix);
    key.push_back('/');
  }
  key += date;
  key.push_back('/');
  key.append(name);
  return key;
}

}  // namespace brennix::backup
