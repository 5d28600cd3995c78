// The operation audit log: one JSON line per state-changing operation in monthly files
// audit/operations-YYYYMM.jsonl under the data directory, only ever appended to (one write per
// record, so the desktop process and the service never mix their lines). Listing reads the newest
// records first; exports write the newest 1000 as CSV or JSON; month files older than the
// retention are removed once per run.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "nlohmann/json.hpp"

namespace brennix::app {

struct AuditEntry {
  std::string Time;
  std::string Action;
  std::string Target;
  std::string Detail;
  std::string Result;
  std::string Operator;
  std::string MachineID;
};

struct AuditExportResult {
  std::string Path;
  int64_t Count = 0;
  std::string Format;
  std::string Message;
};

inline constexpr int kAuditListDefault = 200;
inline constexpr int kAuditListMax = 1000;
inline constexpr int kAuditLinesExamined = 20000;
inline constexpr size_t kAuditMaxLine = 1 << 20;
inline constexpr int kAuditRetentionMonths = 24;

nlohmann::ordered_json ToJSON(const AuditEntry& entry);
nlohmann::ordered_json ToJSON(const AuditExportResult& result);

// Trims text and, when it is still longer than limit bytes, keeps what fits in limit bytes
// without splitting a character and appends "…".
std::string truncateAuditField(std::string_view text, size_t limit);

// The account the process runs as: USERDOMAIN\USERNAME, or USERNAME alone without a domain; where
// USERNAME is not set (Linux) USER, then LOGNAME; "unknown" when none is set.
std::string currentOperator();

std::string bandwidthAuditText(int64_t mbps);
std::string backupWindowAuditText(const config::BackupConfig& backup);
// The page's label of an action ("backup" is 备份执行); other actions unchanged.
std::string AuditActionLabel(std::string_view action);
std::string auditResultLabel(std::string_view result);

// "audit" in the data directory; empty when no data directory is configured.
std::string AuditDirOf(std::string_view data_dir);
// The month file of a record stamped t (in t's own zone).
std::string auditFilePath(const std::string& dir, base::Time t);

// The record of one operation at the trusted instant now; nothing when the action is blank.
std::optional<AuditEntry> NewAuditEntry(base::Time now, std::string_view action,
                                        std::string_view target, std::string_view detail,
                                        std::string_view result, std::string machine_id);
// Appends entry to the month file (auditFilePath) under mu; failures are logged at debug level
// only.
void AppendAuditEntry(const std::string& file_path, const AuditEntry& entry, std::mutex& mu);

// A limit from 1 to 1000 stays; anything else is 200.
int NormalizeAuditLimit(int limit);
// The newest records of the month files in dir, newest first, that the action filter admits
// (blank admits all; otherwise equal ignoring case). At most kAuditLinesExamined lines are read.
base::Result<std::vector<AuditEntry>> readAuditEntries(const std::string& dir,
                                                       std::string_view filter, int limit);
// The records of one month file, newest first, until wanted are found; examined counts the lines
// looked at across files. A line over 1 MiB makes the whole file fail.
base::Result<std::vector<AuditEntry>> readAuditFile(const std::string& path,
                                                    std::string_view filter, size_t wanted,
                                                    int& examined);

// The CSV export: byte order mark, header, one row per record; owner-only.
[[nodiscard]] base::Error writeAuditCSV(const std::string& path,
                                        const std::vector<AuditEntry>& records);
// Where an export goes: path itself; default_name in the home's Documents folder when path is
// blank; default_name inside path when path names a directory. The folder is created, a failure
// to create it wrapped in dir_error.
base::Result<std::string> ResolveExportPath(std::string_view path, const std::string& default_name,
                                            const char* dir_error);
// Writes records (already the newest first) to path in format ("csv" or "json"; blank is csv).
// A blank path, or one naming a directory, gets "Brennix-操作审计-<local time>.<format>" in the
// home's Documents folder or in that directory; local_now stamps that name.
base::Result<AuditExportResult> ExportAuditRecords(const std::vector<AuditEntry>& records,
                                                   std::string_view path, std::string_view format,
                                                   base::Time local_now);

// The changes of one configuration edit that the audit names, in a fixed order.
std::vector<std::string> ConfigChangeAuditTexts(const config::Config& before,
                                                const config::Config& after);

// Removes the month files in dir older than months (24 when 0 or less) before local_now's month.
void PruneAuditDir(const std::string& dir, int months, base::Time local_now);

}  // namespace brennix::app
