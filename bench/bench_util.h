// Small helpers shared by the benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/logger/logger.h"

namespace brennix::bench {

// A kB figure from /proc/self/status ("VmRSS", "VmHWM").
inline int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

// Resets the kernel's high-water mark of resident memory (VmHWM) to the current size.
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process logger writing into dir while it lives, with its console echo sent to /dev/null.
class QuietLogger {
 public:
  explicit QuietLogger(const std::string& dir) {
    std::fflush(stdout);
    saved_stdout_ = ::dup(1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::close(devnull);
    (void)logger::Init(dir, logger::Level::kInfo);
  }
  ~QuietLogger() {
    logger::Close();
    std::fflush(stdout);
    ::dup2(saved_stdout_, 1);
    ::close(saved_stdout_);
  }
  QuietLogger(const QuietLogger&) = delete;
  QuietLogger& operator=(const QuietLogger&) = delete;

 private:
  int saved_stdout_ = -1;
};

}  // namespace brennix::bench
