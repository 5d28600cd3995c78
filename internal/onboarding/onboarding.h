// The building blocks of the first-run wizard: which SQL Server instances this machine has, a
// backup policy recommended from the size of the data, how long a full backup takes and how much
// storage quota is left, the summary and the secret redaction of the preflight checks, and the
// conversion of the wizard's clock times into the cron texts of the configuration.
//
// Everything here is a pure function except discovery, which asks the system through
// InstanceSources. Nothing reads the configuration or keeps state. The records go to the user
// interface as JSON with camel-case keys.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::onboarding {

using base::Error;
using base::Result;

// ---- Discovery of local SQL Server instances -----------------------------------------------

// Sources of a candidate.
inline constexpr std::string_view kSourceRegistry64 = "registry64";
inline constexpr std::string_view kSourceRegistry32 = "registry32";
inline constexpr std::string_view kSourceService = "service";

// The default instance's name.
inline constexpr std::string_view kDefaultInstance = "MSSQLSERVER";

struct SQLInstanceCandidate {
  std::string Name;    // "MSSQLSERVER" for the default instance, else the named instance's name
  std::string Server;  // "localhost" for discovered instances
  // The system service that runs the instance; empty when only the registry knows it.
  std::string ServiceName;
  std::string Source;                // where it was seen first
  std::vector<std::string> Sources;  // every place it was seen, first-seen order, no duplicates
  std::string Error;                 // why it may not be usable; left out of the JSON when empty

  bool operator==(const SQLInstanceCandidate&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SQLInstanceCandidate& c);

// Where discovery looks. Neither source fails: what cannot be read adds nothing, and a problem
// with one instance's service is that candidate's Error.
class InstanceSources {
 public:
  virtual ~InstanceSources() = default;
  // The instance names the registry lists (64-bit view, then 32-bit view).
  virtual std::vector<SQLInstanceCandidate> readRegistryInstances() = 0;
  // The instances that have a system service, with the service's state.
  virtual std::vector<SQLInstanceCandidate> readServiceInstances() = 0;
};

// This machine's sources. On Linux the registry lists nothing and the service source asks
// systemd about the mssql-server unit.
InstanceSources& SystemInstanceSources();

// The instances of both sources merged; "未发现本机 SQL Server 实例" when there are none.
Result<std::vector<SQLInstanceCandidate>> DiscoverLocalSQLInstances();
Result<std::vector<SQLInstanceCandidate>> DiscoverLocalSQLInstances(InstanceSources& sources);

// Merges lists in the order given: one record per instance name (compared trimmed and without
// regard to letter case); the first record seen keeps its name and source, later ones fill the
// fields it lacks and add their sources. The default instance comes first, the others follow by
// their lower-cased names.
std::vector<SQLInstanceCandidate> MergeSQLInstanceCandidates(
    const std::vector<std::vector<SQLInstanceCandidate>>& lists);

// ---- Policy recommendation -----------------------------------------------------------------

inline constexpr std::string_view kModeDaily = "daily";
inline constexpr std::string_view kModeEvery3Days = "every_3_days";
inline constexpr std::string_view kModeWeekly = "weekly";

struct BackupPolicyRecommendation {
  std::string FullMode;  // "daily", "every_3_days" or "weekly"
  std::string FullSchedule;
  std::string FullScheduleText;
  std::vector<std::string> IncrementalSchedules;  // the differential backups' cron texts
  std::string IncrementalScheduleText;
  bool Compress = false;
  bool Encrypt = false;
  bool SkipIfUnchanged = false;
  std::string Summary;

  bool operator==(const BackupPolicyRecommendation&) const = default;
};

void to_json(nlohmann::ordered_json& j, const BackupPolicyRecommendation& r);

// size_bytes: the data to back up; full_duration: how long a full backup took (0 or less when
// not measured); remaining_quota_mb: the storage quota left, negative when there is no figure.
BackupPolicyRecommendation RecommendPolicy(int64_t size_bytes, base::Duration full_duration,
                                           int64_t remaining_quota_mb);

// ---- Preflight -----------------------------------------------------------------------------

using PreflightStatus = std::string;
inline constexpr std::string_view PreflightPass = "pass";
inline constexpr std::string_view PreflightWarning = "warning";
inline constexpr std::string_view PreflightFail = "fail";

struct PreflightCheck {
  std::string Code;  // short identifier of the check
  std::string Name;  // display name
  PreflightStatus Status;
  std::string Summary;
  std::string Detail;  // left out of the JSON when empty
  std::string Action;  // what the user should do; left out of the JSON when empty

  bool operator==(const PreflightCheck&) const = default;
};

struct PreflightSummary {
  PreflightStatus Status;
  bool CanContinue = false;
  int PassCount = 0;
  int WarningCount = 0;
  int FailCount = 0;
  std::vector<PreflightCheck> Checks;

  bool operator==(const PreflightSummary&) const = default;
};

void to_json(nlohmann::ordered_json& j, const PreflightCheck& c);
void to_json(nlohmann::ordered_json& j, const PreflightSummary& s);

// Counts the checks and gives the overall status; a check with a status other than pass,
// warning or fail counts, and is returned, as a failure. No checks at all is a failure too.
PreflightSummary SummarizePreflight(const std::vector<PreflightCheck>& checks);

// Every occurrence of each secret that is not blank replaced by "[已隐藏]".
std::string RedactPreflightText(std::string_view text, const std::vector<std::string>& secrets);

// ---- First-backup verification -------------------------------------------------------------

// Stages of the first-backup verification in the order they are judged, and the stage of a
// verification that passed them all.
inline constexpr std::string_view kStageBackup = "backup";
inline constexpr std::string_view kStageUpload = "upload";
inline constexpr std::string_view kStageObjectList = "object_list";
inline constexpr std::string_view kStageChecksum = "checksum";
inline constexpr std::string_view kStageReport = "report";
inline constexpr std::string_view kStageComplete = "complete";

struct VerificationResult {
  bool Success = false;
  std::string Stage;
  std::string Message;

  bool operator==(const VerificationResult&) const = default;
};

void to_json(nlohmann::ordered_json& j, const VerificationResult& r);

// The first stage that did not pass, in stage order; "complete" when all did. A backup counts only
// when it succeeded with more than 0 bytes.
VerificationResult VerifyFirstBackup(bool backup_succeeded, int64_t total_bytes, bool uploaded,
                                     bool object_listed, bool checksum_found, bool reported);

// ---- Schedules -----------------------------------------------------------------------------

struct EditableSchedule {
  std::string FullMode;
  std::string FullTime;  // "HH:MM"
  std::string FullSchedule;
  std::string FullScheduleText;
  std::vector<std::string> DifferentialTimes;     // "HH:MM", ascending, distinct
  std::vector<std::string> IncrementalSchedules;  // one cron text per differential time
  std::string IncrementalScheduleText;

  bool operator==(const EditableSchedule&) const = default;
};

void to_json(nlohmann::ordered_json& j, const EditableSchedule& s);

// The schedule of the wizard's choices: the full-backup mode ("daily", "weekly",
// "every_3_days", in any case and with blanks around), the full backup's clock time and the
// differential backups' clock times. The first invalid input fails the whole call.
Result<EditableSchedule> BuildSchedule(std::string_view full_mode, std::string_view full_time,
                                       const std::vector<std::string>& differential_times);

// A 24-hour clock time of exactly two digits, a colon and two digits, blanks around allowed.
Result<std::string> normalizeClockTime(std::string_view text);

// The full backup's cron text and display text for a mode and a normalised clock time.
Result<std::tuple<std::string, std::string>> fullScheduleForMode(std::string_view mode,
                                                                 std::string_view clock);

// "HH:MM" (normalised) as a daily cron text: "07:05" gives "5 7 * * *".
std::string dailyCron(std::string_view clock);

}  // namespace brennix::onboarding
