// The deep restore drill: the newest full SQL Server backup of any storage restored into a
// temporary database on the first configured SQL Server instance (on this machine), checked and
// dropped; the newest archive of any storage unpacked into a temporary folder and removed. Its
// outcome is one "deep" entry of the drill history. The App's methods are declared in app.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::app {

// One backup chosen for the drill.
struct drillDeepCandidate {
  std::string Key;  // as listed, trimmed
  std::string StorageType;
  std::string DatabaseName;  // SQL candidates only
  int64_t Size = 0;
  base::Time ModifiedAt;
  bool IsSQL = false;
};

// The newest SQL candidate and the newest file candidate found, each possibly none.
struct DeepDrillCandidates {
  std::optional<drillDeepCandidate> sql;
  std::optional<drillDeepCandidate> file;
};

// The candidate a listed object makes, by its whole key lower-cased: a full database backup
// (".bak" or ".bak.enc" with "_full_"), an archive (".zip" or ".zip.enc", a compressed database
// backup included), or none (sidecars and everything else).
std::optional<drillDeepCandidate> classifyDeepDrillObject(const storage::StorageFile& file,
                                                          const std::string& storage_type);

// The newer of the two: the new one when nothing is held, when it was modified later, or at the
// same time with the greater key.
drillDeepCandidate newerDeepCandidate(const std::optional<drillDeepCandidate>& held,
                                      const drillDeepCandidate& candidate);

// "BrennixDrill_<name>_<YYYYMMDD_HHMMSS>" at the local time now: the name trimmed, each character
// other than ASCII letters, digits and "_" made "_", outer "_" removed, "db" when nothing is
// left, cut to 40 characters. Only ASCII letters, digits and "_".
std::string drillDatabaseName(std::string_view name, base::Time now);

}  // namespace brennix::app
