// A stand-in for the program an update replaces: writes "started <args> restarted=<mark>" to the
// file named by its first argument, then, given "--wait <file>", stays running until that file
// exists (at most a minute), the way the old program runs on while its file is replaced, and then
// adds " ended".
//
// Started as the service ("--service"), it runs until the service manager stops it, adding
// "service size=<size of the executable it was started from>" to "service.txt" beside itself when
// it starts and "stopped" when it ends.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/platform/files.h"
#include "internal/service/service.h"
#include "internal/updater/updater.h"

namespace {

int RunAsService() {
  using namespace brennix;
  auto exe = platform::ExecutablePath();
  if (!exe) return 2;
  auto info = platform::Stat(*exe);
  const std::string log = platform::JoinPath(platform::DirOf(*exe), "service.txt");
  service::Service svc("Brennix", [&](const base::Context& ctx) -> base::Error {
    std::ofstream(log, std::ios::app | std::ios::binary)
        << "service size=" << (info ? info->size : -1) << "\n";
    while (!ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(log, std::ios::app | std::ios::binary) << "stopped\n";
    return ctx.Err();
  });
  return service::RunService("Brennix", svc) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string(argv[1]) == "--service") return RunAsService();
  std::string line = "started";
  std::string wait_for;
  for (int i = 2; i < argc; ++i) {
    line += std::string(" ") + argv[i];
    if (std::string(argv[i]) == "--wait" && i + 1 < argc) wait_for = argv[i + 1];
  }
  const char* mark = std::getenv(brennix::updater::kRestartedByUpdateEnv);
  line += std::string(" restarted=") + (mark != nullptr ? mark : "");
  // Windows refuses to replace a file while a reader has it open (the test polls it): try again.
  auto write = [&](const std::string& text) {
    { std::ofstream(argv[1] + std::string(".tmp")) << text; }
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      std::filesystem::rename(argv[1] + std::string(".tmp"), argv[1], ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::exit(3);
  };
  write(line);
  if (wait_for.empty()) return 0;
  for (int i = 0; i < 600 && !std::filesystem::exists(wait_for); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  write(line + " ended");
  return 0;
}
