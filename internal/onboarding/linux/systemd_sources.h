// Discovery on Linux: there is no registry of instance names, and SQL Server runs as the systemd
// unit mssql-server (one default instance per machine). The unit's state comes from
// `systemctl show`, whose output is read by a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/onboarding/onboarding.h"
#include "internal/platform/process.h"

namespace brennix::onboarding {

// The unit that runs SQL Server on Linux, and its name without the suffix.
inline constexpr std::string_view kSqlServerUnit = "mssql-server.service";
inline constexpr std::string_view kSqlServerServiceName = "mssql-server";

// The properties that `systemctl show` prints for one unit ("Key=value" lines).
struct UnitState {
  std::string LoadState;    // "loaded", "not-found", "masked", "error", "bad-setting"...
  std::string LoadError;    // why it could not be loaded
  std::string ActiveState;  // "active", "activating", "inactive", "failed"...
  std::string SubState;     // "running", "dead"...
};

UnitState ParseUnitState(std::string_view output);

// The candidates a finished `systemctl show` of the SQL Server unit yields: none when systemctl
// could not run or reach systemd, or when there is no such unit; otherwise the default instance,
// with an error when its unit cannot be loaded, its state is missing, or it is not running.
std::vector<SQLInstanceCandidate> ServiceInstancesFromSystemctl(const platform::ProcessResult& run);

class SystemdInstanceSources : public InstanceSources {
 public:
  // systemctl: the program asked (a path, or a name looked up on the search path).
  explicit SystemdInstanceSources(std::string systemctl = "systemctl")
      : systemctl_(std::move(systemctl)) {}

  // Nothing: Linux keeps no registry of instance names.
  std::vector<SQLInstanceCandidate> readRegistryInstances() override { return {}; }
  std::vector<SQLInstanceCandidate> readServiceInstances() override;

 private:
  std::string systemctl_;
};

}  // namespace brennix::onboarding
