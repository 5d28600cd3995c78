// The machine settings on Windows are changed by the system's tools, whose command lines are in
// wintools.h; this file only runs them, as hidden children of the process runner (which starts
// every child with CREATE_NO_WINDOW), through the seams that tests replace.
#include <mutex>
#include <thread>

#include "internal/platform/syssettings.h"

namespace brennix::platform {
namespace {

std::mutex g_seams_mu;
SystemSeams g_seams;

SystemSeams Seams() {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  return g_seams;
}

}  // namespace

ProcessResult RunSystemTool(const Command& cmd) {
  auto seams = Seams();
  const auto ctx = base::Context::Background();
  return seams.run ? seams.run(ctx, cmd) : RunProcess(ctx, cmd);
}

void SystemSleep(std::chrono::milliseconds d) {
  auto seams = Seams();
  if (seams.sleep) {
    seams.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void SetSystemSeams(SystemSeams seams) {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  g_seams = std::move(seams);
}

}  // namespace brennix::platform
