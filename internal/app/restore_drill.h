// Restore drills: the light drill downloads and checks the newest managed backups of every
// storage; every drill (light or deep) becomes one entry of the drill history,
// restore-drills/history.json under the data directory (newest first, at most 60 entries), from
// which the summary with its recommendation and the CSV or JSON drill report are made. All
// drills share one lock (App::acquireDrillLock), held for a whole drill.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::app {

struct RestoreDrillSampleEntry {
  std::string Key;
  int64_t Size = 0;
  std::string Status;  // "passed" or "failed"
  bool ChecksumVerified = false;
  std::string Error;
};

struct RestoreDrillEntry {
  std::string ID;
  std::string Mode;  // "light" or "deep"
  std::string StorageType;
  std::string Status;  // "passed", "failed" or "skipped"
  std::string Message;
  int SampleCount = 0;
  int PassedCount = 0;
  int FailedCount = 0;
  int64_t TotalBytes = 0;
  std::string StartedAt;
  std::string CompletedAt;
  std::string Trigger;  // "manual" or "schedule"
  std::vector<RestoreDrillSampleEntry> Results;
  std::string BackupVersion;
};

struct RestoreDrillSummary {
  bool Enabled = false;
  std::string Schedule;
  int SampleSize = 1;
  std::optional<RestoreDrillEntry> LastRun;
  std::vector<RestoreDrillEntry> History;
  std::string RecommendedMsg;
};

inline constexpr size_t kMaxDrillHistory = 60;

nlohmann::ordered_json ToJSON(const RestoreDrillSampleEntry& sample);
nlohmann::ordered_json ToJSON(const RestoreDrillEntry& entry);
nlohmann::ordered_json ToJSON(const RestoreDrillSummary& summary);

// The history file's contents; an error when they are not a list of entries.
base::Error DecodeDrillHistory(const std::string& data, std::vector<RestoreDrillEntry>& out);

// The recommendation sentence of a summary at the local instant now.
std::string drillRecommendation(const RestoreDrillSummary& summary, base::Time now);

// One CSV line without its line end: fields holding a comma, a double quote, CR or LF are
// quoted with inner quotes doubled.
std::string csvJoin(const std::vector<std::string>& fields);

// The CSV drill report: byte order mark, header, one CRLF-ended line per entry; owner-only, and
// written whole or not at all.
[[nodiscard]] base::Error writeDrillReportCSV(const std::string& path,
                                              const std::vector<RestoreDrillEntry>& entries);

}  // namespace brennix::app
