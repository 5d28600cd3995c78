// The backend's side of the first-run wizard: the onboarding state kept in the configuration, the
// preflight of the service, the cache directory and the storage targets, and the first-backup
// verification that completes the wizard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/engine.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/onboarding/onboarding.h"
#include "internal/storage/storage.h"
#include "nlohmann/json.hpp"

namespace brennix::app {

struct BackupRunResult;

struct OnboardingState {
  std::string Status;                 // as stored
  std::string FirstBackupVerifiedAt;  // as stored
  bool Completed = false;             // "completed" with a verification time
};

nlohmann::ordered_json ToJSON(const OnboardingState& s);

// The service name the preflight asks about.
inline constexpr const char* kOnboardingServiceName = "Brennix";
// How long one storage may take to answer the preflight's ping.
inline constexpr std::chrono::seconds kPreflightPingTimeout{8};

// The object keys each storage target listed, gathered once per verification: every run is
// uploaded before any listing starts.
struct FirstBackupListings {
  bool listed = false;
  std::map<std::string, std::set<std::string>> keys;  // by firstBackupStorageTargetKey
};

using FreeSpaceFunc = std::function<base::Result<int64_t>(const std::string& path)>;

// Backup succeeded with data, was uploaded, listed and has its checksum sidecar.
bool firstBackupReadyForReport(bool backup_succeeded, int64_t total_bytes, bool uploaded,
                               bool object_listed, bool checksum_found);
// The stored copies that count: status "success", size above 0, a key; only platform-managed
// ones when the storage mode is "platform" or "both".
std::vector<backup::BackupStorageResult> firstBackupStorageResults(
    const std::string& storage_mode, const std::vector<backup::BackupStorageResult>& results);
// Names one storage target: its role and pool when it has a pool key, else all seven values.
std::string firstBackupStorageTargetKey(const std::string& role, const std::string& pool_key,
                                        const std::string& storage_type, const std::string& bucket,
                                        const std::string& region, const std::string& endpoint,
                                        const std::string& prefix);
// A context under which a synchronous full run leaves its platform reports out.
base::Context withBackupReportSuppressed(const base::Context& ctx);
// The storage results of a run's engine result; none when it has no engine result.
std::vector<backup::BackupStorageResult> resultStorageResults(const BackupRunResult& r);
// The configured secrets that must never reach a preflight text.
std::vector<std::string> preflightSecrets(const config::Config& c);
// The cache directory check: made when missing, writable, enough free space (free_space answers
// for the directory).
onboarding::PreflightCheck onboardingCacheCheck(const config::BackupConfig& backup,
                                                const FreeSpaceFunc& free_space);
// Every storage pinged in order, each within kPreflightPingTimeout.
onboarding::PreflightCheck onboardingStorageCheck(
    const base::Context& ctx, const std::vector<std::shared_ptr<storage::Storage>>& storages,
    const std::string& storage_mode);
// The bytes free to this user on the volume of path (made absolute first).
base::Result<int64_t> availableOnboardingBytes(const std::string& path);
// The absolute form of path, or path unchanged when it cannot be made absolute.
std::string normalizeOnboardingPath(const std::string& path);

}  // namespace brennix::app
