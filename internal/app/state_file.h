// State files under the data directory (alert centre, run history, catalogue, pending deletions,
// drill history...), which the desktop process and the service may both change.
//
// A read-modify-write holds a StateLock: the caller's process-wide mutex of that file, then the
// byte lock of "<path>.lock", so neither a thread nor the other process can slip a change in
// between. Reads are lenient: a file whose contents do not decode is logged, moved aside to
// "<path>.broken-<local time>" and counts as empty, so the next save never overwrites it
// silently. Writes replace the whole file in one step: after a crash a reader finds the old file
// or the whole new one. Line logs are appended one line per write to a file opened for
// appending, each append holding the byte lock of "<path>.lock", so that records of several
// threads and processes never mix.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logger/logger.h"
#include "internal/platform/env.h"
#include "internal/platform/filelock.h"
#include "internal/platform/files.h"

namespace brennix::app {

// Directories made for state files.
inline constexpr platform::FileMode kStateDirMode = 0755;

// Both locks of one state file, released together (the file lock first) on destruction.
class StateLock {
 public:
  StateLock(StateLock&&) noexcept = default;
  StateLock& operator=(StateLock&&) noexcept = default;

 private:
  friend class StateFile;
  StateLock(std::unique_lock<std::mutex> process, platform::FileLock file)
      : process_(std::move(process)), file_(std::move(file)) {}

  // Declared first so that it is released last.
  std::unique_lock<std::mutex> process_;
  platform::FileLock file_;
};

// Checks a file's bytes and takes what it needs from them; an error means the contents are not
// a valid state of this file.
using StateDecoder = std::function<base::Error(const std::string& data)>;

struct StateFileOptions {
  // The line logged (with the decoder's error for %v) when the contents do not decode.
  std::string parse_log_format = "状态文件解析失败: %v";
  logger::Level parse_log_level = logger::Level::kWarn;
  // Stamps the name of a file moved aside; the system clock when null.
  const base::Clock* clock = nullptr;
  // Makes the final move of Write; the real system when null.
  platform::Env* env = nullptr;
};

class StateFile {
 public:
  // mu is the process-wide lock of this file; it must outlive the StateFile and its locks.
  StateFile(std::string path, platform::FileMode mode, std::mutex& mu,
            StateFileOptions options = {});

  const std::string& path() const { return path_; }

  // Creates the file's directory when missing, then takes the process mutex and the byte lock.
  base::Result<StateLock> Lock() const;

  // Reads the file under its lock and hands the bytes to decode. True when decode accepted them;
  // false for a missing file (decode is not called) or for contents decode refused, which are
  // then logged and moved aside. Any other failure to read is returned, and the file stays.
  base::Result<bool> Read(const StateLock& held, const StateDecoder& decode) const;

  // Replaces the file with data, written whole with exactly the file's mode; creates the
  // directory when missing.
  [[nodiscard]] base::Error Write(std::string_view data) const;

 private:
  base::Error SetAside(const base::Error& reason) const;

  std::string path_;
  platform::FileMode mode_;
  std::mutex& mu_;
  StateFileOptions options_;
};

// Two-space indented JSON with one line feed at the end; invalid UTF-8 is replaced.
std::string EncodeStateJSON(const nlohmann::json& value);
std::string EncodeStateJSON(const nlohmann::ordered_json& value);

// Appends line and a line feed in one write to path, opened for appending (created with mode,
// its directory with kStateDirMode), under the byte lock of "<path>.lock", so that records of
// several threads and processes never mix. When the file ends in a torn line (no line feed), a
// line feed goes first so that line stays apart.
[[nodiscard]] base::Error AppendLine(const std::string& path, std::string_view line,
                                     platform::FileMode mode);

}  // namespace brennix::app
