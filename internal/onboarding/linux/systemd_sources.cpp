#include "internal/onboarding/linux/systemd_sources.h"

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/strings.h"

namespace brennix::onboarding {

namespace {

// systemctl answers at once when systemd is there; a hung bus must not hold the wizard.
constexpr std::chrono::seconds kQueryTimeout{15};

// Why a unit could not be loaded. systemd prints the bus error's name and then its text in
// double quotes: org.freedesktop.systemd1.BadUnitSetting "Unit x.service has a bad ...".
std::string LoadFailure(const UnitState& unit) {
  std::string text = unit.LoadError;
  size_t open = text.find('"');
  size_t close = text.rfind('"');
  if (open != std::string::npos && close > open) text = text.substr(open + 1, close - open - 1);
  text = base::TrimSpace(text);
  if (text.empty()) return "load state " + unit.LoadState;
  return text;
}

}  // namespace

UnitState ParseUnitState(std::string_view output) {
  UnitState state;
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string line = base::TrimRight(raw, "\r");
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = base::TrimSpace(std::string_view(line).substr(eq + 1));
    if (key == "LoadState") {
      state.LoadState = value;
    } else if (key == "LoadError") {
      state.LoadError = value;
    } else if (key == "ActiveState") {
      state.ActiveState = value;
    } else if (key == "SubState") {
      state.SubState = value;
    }
  }
  return state;
}

std::vector<SQLInstanceCandidate> ServiceInstancesFromSystemctl(
    const platform::ProcessResult& run) {
  // No systemctl, or no systemd to ask: like a service manager that cannot be reached.
  if (run.err) return {};
  UnitState unit = ParseUnitState(run.output);
  if (unit.LoadState.empty() || unit.LoadState == "not-found") return {};

  SQLInstanceCandidate c;
  c.Name = std::string(kDefaultInstance);
  c.Server = "localhost";
  c.ServiceName = std::string(kSqlServerServiceName);
  c.Source = std::string(kSourceService);
  if (unit.LoadState != "loaded" && unit.LoadState != "masked") {
    c.Error = "无法打开 Windows 服务: " + LoadFailure(unit);
  } else if (unit.ActiveState.empty()) {
    c.Error = "无法读取 Windows 服务状态: systemctl printed no ActiveState";
  } else if (unit.ActiveState != "active" && unit.ActiveState != "reloading" &&
             unit.ActiveState != "activating") {
    // Running (active, reloading) and starting (activating) count as usable.
    c.Error = "Windows 服务未运行";
  }
  return {c};
}

std::vector<SQLInstanceCandidate> SystemdInstanceSources::readServiceInstances() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kQueryTimeout);
  platform::Command cmd;
  cmd.program = systemctl_;
  cmd.args = {"show", "--no-pager", "--property=LoadState,LoadError,ActiveState,SubState",
              std::string(kSqlServerUnit)};
  platform::ProcessResult run = platform::RunProcess(ctx, cmd);
  cancel();
  return ServiceInstancesFromSystemctl(run);
}

InstanceSources& SystemInstanceSources() {
  static SystemdInstanceSources sources;
  return sources;
}

}  // namespace brennix::onboarding
