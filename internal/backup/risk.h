// Restore risk assessment: the facts a restore preview gathered, turned into risk items in a
// fixed order (overwrite, dependencies, space, permission, health, checksum), each with a level,
// a blocking flag, a confirmation flag and a message for the user, summed into one verdict.
// Pure functions; no input or output of their own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/health.h"

namespace brennix::backup {

// "low", "medium", "high", "critical"; any other text ranks as "low".
using RestoreRiskLevel = std::string;
inline constexpr const char* RestoreRiskLow = "low";
inline constexpr const char* RestoreRiskMedium = "medium";
inline constexpr const char* RestoreRiskHigh = "high";
inline constexpr const char* RestoreRiskCritical = "critical";

using RestoreRiskCode = std::string;
inline constexpr const char* RiskOverwriteDatabase = "overwrite_database";
inline constexpr const char* RiskOverwriteDirectory = "overwrite_directory";
inline constexpr const char* RiskDependencyMissing = "dependency_missing";
inline constexpr const char* RiskDependencyRequired = "dependency_required";
inline constexpr const char* RiskInsufficientSpace = "insufficient_space";
inline constexpr const char* RiskPermissionDenied = "permission_denied";
inline constexpr const char* RiskChecksumUnverified = "checksum_unverified";
inline constexpr const char* RiskHealthUnchecked = "health_unchecked";
inline constexpr const char* RiskHealthAbnormal = "health_abnormal";
inline constexpr const char* RiskTargetDirUnusable = "target_dir_unusable";

struct RestoreRiskItem {
  RestoreRiskCode Code;
  RestoreRiskLevel Level;
  bool Blocking = false;              // the restore must not start
  bool RequiresConfirmation = false;  // the user must confirm
  std::string Message;

  bool operator==(const RestoreRiskItem&) const = default;
};

struct RestoreRiskInput {
  std::string Mode;  // "database", "file", "auto" or empty
  std::string BackupKey;
  std::string BackupName;  // the restored file's name, when known
  std::string TargetDir;
  // Why TargetDir cannot be used on this machine (a relative path, a drive it does not have);
  // empty when it can.
  std::string TargetDirError;
  bool TargetDirExists = false;
  bool TargetDirHasFiles = false;
  std::string TargetDatabase;
  bool DatabaseExists = false;
  std::string BackupType;
  std::vector<BackupDependency> Dependencies;
  std::vector<std::string> MissingDependencies;  // only whether it is empty matters
  int64_t RequiredBytes = 0;
  int64_t AvailableBytes = 0;
  bool SpaceChecked = false;
  bool WritableChecked = false;
  bool Writable = false;
  std::string WritableError;
  std::string HealthStatus;  // a BackupHealthStatus, or empty when no check was made
  std::vector<std::string> HealthIssues;
  bool ChecksumVerified = false;
};

struct RestoreRiskAssessment {
  RestoreRiskLevel Level = RestoreRiskLow;
  bool Blocking = false;
  bool RequiresConfirmation = false;
  std::vector<RestoreRiskItem> Items;
  std::vector<std::string> Messages;
};

inline constexpr const char* kNoRestoreRisk = "未发现会阻断恢复的风险。";

RestoreRiskAssessment EvaluateRestoreRisk(const RestoreRiskInput& input);

// Steps of the assessment.
int restoreRiskRank(std::string_view level);
std::string normalizedRestoreMode(std::string_view mode, std::string_view backupName,
                                  std::string_view backupKey);
std::string restoredBackupRiskName(std::string_view name);
bool isDifferentialRestore(const RestoreRiskInput& input);
std::string restoreHealthMessage(std::string_view status, const std::vector<std::string>& issues);
std::string formatRestoreBytes(int64_t n);

// Keys "level", "blocking", "requiresConfirmation", "items" (objects with "code", "level",
// "blocking", "requiresConfirmation", "message"), "messages"; lists are never null.
nlohmann::ordered_json ToJSON(const RestoreRiskItem& item);
nlohmann::ordered_json ToJSON(const RestoreRiskAssessment& assessment);

}  // namespace brennix::backup
