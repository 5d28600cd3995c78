// A stand-in for the program an update replaces: writes "started <args> restarted=<mark>" to the
// file named by its first argument, then, given "--wait <file>", stays running until that file
// exists (at most a minute), the way the old program runs on while its file is replaced, and then
// adds " ended".
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/updater/updater.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
