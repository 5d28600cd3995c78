// The process-wide log: logs/brennix.log under the data directory, echoed to standard output.
//
// Any thread may log. The desktop process and the service may share one data directory, so every
// line is written under a byte lock of logs/brennix.log.lock; the log rotates at 5 MiB into a
// single archive, brennix.log.old. Logging never fails its caller: a failed file write is
// reported on the console and the line still goes there.
//
// Formats are printf-style as in Go: %v (and %w), %s and %d print any value's plain text; flags,
// width and precision work as in printf ("%.2f MB", "%-8s", "%05d", "%x"); %% is a percent sign.
// base::Error arguments print their message.
//
//   logger::Info("[GUARD] 检测到可疑变更: %s", path);
//   logger::Warn("定时恢复演练执行失败: %v", err);
#pragma once

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::logger {

// The lowest level written is chosen at Init; other values are written as "UNKNOWN".
enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN", "ERROR", or "UNKNOWN" for any other value.
std::string_view String(Level level);

// Creates <data_dir>/logs, prepares the log and bounds the archive, then installs the process
// logger (replacing an earlier one). On error no logger is installed.
base::Error Init(const std::string& data_dir, Level level);

// Removes the process logger; later log calls write nothing anywhere.
void Close();

// The clock that stamps lines; nullptr restores the system clock. For tests.
void SetClock(const base::Clock* clock);

namespace detail {

// True when a line of this level would be written now. A hint only: checked again under the lock.
bool Enabled(Level level);

// Writes one formatted message (cut, stamped, written under the locks, echoed).
void Write(Level level, std::string message);
// Writes messages in their order as Write would, under one taking of the locks.
void WriteAll(std::span<std::pair<Level, std::string>> messages);

// Turns a printf-style format into an fmt one with numbered fields ("%s: %.2f" becomes
// "{0}: {1:.2f}"). %v, %w, %s and %d print any argument's plain text, as Go's fmt does for them.
std::string ToFmt(std::string_view format);

template <typename T>
decltype(auto) Arg(const T& v) {
  if constexpr (std::is_same_v<T, base::Error>) {
    return v.message();
  } else {
    return (v);
  }
}

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  try {
    std::tuple<decltype(Arg(args))...> held(Arg(args)...);
    return std::apply(
        [&](const auto&... a) { return fmt::vformat(ToFmt(format), fmt::make_format_args(a...)); },
        held);
  } catch (const std::exception& e) {
    // A bad format must not cost the caller its line, nor throw into it.
    return std::string(format) + " [format error: " + e.what() + "]";
  }
}

}  // namespace detail

template <typename... Args>
void log(Level level, std::string_view format, const Args&... args) {
  if (!detail::Enabled(level)) return;
  detail::Write(level, detail::Format(format, args...));
}

template <typename... Args>
void Debug(std::string_view format, const Args&... args) {
  log(Level::kDebug, format, args...);
}
template <typename... Args>
void Info(std::string_view format, const Args&... args) {
  log(Level::kInfo, format, args...);
}
template <typename... Args>
void Warn(std::string_view format, const Args&... args) {
  log(Level::kWarn, format, args...);
}
template <typename... Args>
void Error(std::string_view format, const Args&... args) {
  log(Level::kError, format, args...);
}

// Lines written in the order given by a thread of their own, for a loop that logs every item of
// a long task (a line per archived file) and should not wait for each line's locked file write.
// Formatting happens on the caller's thread. Flush, and the destructor, wait until every line
// handed over is written; log nothing directly between lines handed over and that wait, or the
// order is lost.
class Deferred {
 public:
  Deferred();
  ~Deferred();
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  template <typename... Args>
  void Info(std::string_view format, const Args&... args) {
    if (detail::Enabled(Level::kInfo)) Put(Level::kInfo, detail::Format(format, args...));
  }
  template <typename... Args>
  void Warn(std::string_view format, const Args&... args) {
    if (detail::Enabled(Level::kWarn)) Put(Level::kWarn, detail::Format(format, args...));
  }
  void Flush();

 private:
  struct Impl;
  void Put(Level level, std::string message);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennix::logger
