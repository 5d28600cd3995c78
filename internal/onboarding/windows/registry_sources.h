// Discovery on Windows: the instance names the registry lists under
// "SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL" (the 64-bit view, then the
// 32-bit programs' WOW6432Node copy), and the SQL Server services the service manager knows
// ("MSSQLSERVER" and "MSSQL$<instance>"), each with its state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/onboarding/onboarding.h"

namespace brennix::onboarding {

// The instance a service name stands for: "MSSQLSERVER" (any case) for the default instance,
// the rest after "MSSQL$" (prefix in any case, the name's case kept), empty for other services.
std::string InstanceFromServiceName(std::string_view service);

class WindowsInstanceSources : public InstanceSources {
 public:
  // registry_base: the hive and key the SQL Server keys are looked up under, "HKLM\SOFTWARE"
  // on a real machine; tests hand a key of their own under "HKCU\...".
  explicit WindowsInstanceSources(std::string registry_base = "HKLM\\SOFTWARE")
      : registry_base_(std::move(registry_base)) {}

  std::vector<SQLInstanceCandidate> readRegistryInstances() override;
  std::vector<SQLInstanceCandidate> readServiceInstances() override;

 private:
  std::string registry_base_;
};

}  // namespace brennix::onboarding
