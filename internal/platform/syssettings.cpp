// The seams of the machine settings, the same on every system. The tools run as children of the
// process runner, which on Windows starts every child with CREATE_NO_WINDOW, so none shows.
#include "internal/platform/syssettings.h"

#include <mutex>
#include <thread>
#include <utility>

#include "internal/platform/layer_private.h"

namespace brennix::platform {
namespace {

std::mutex g_seams_mu;
SystemSeams g_seams;

}  // namespace

namespace layer {

SystemSeams CurrentSystemSeams() {
  std::lock_guard<std::mutex> lock(g_seams_mu);
  return g_seams;
}

}  // namespace layer

ProcessResult RunSystemTool(const Command& cmd) {
  auto seams = layer::CurrentSystemSeams();
  const auto ctx = base::Context::Background();
  return seams.run ? seams.run(ctx, cmd) : RunProcess(ctx, cmd);
}

void SystemSleep(std::chrono::milliseconds d) {
  auto seams = layer::CurrentSystemSeams();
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
