// The rules of the directory source that need no disk: filters, temporary files, archive
// names, skip accounting, sizes for log lines, the cache free-space check and path comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brennix::datasource::file {

// Trimmed, lower-cased, empty entries and repeats dropped, bare words turned into extensions
// ("BAK" -> ".bak"); first-occurrence order kept.
std::vector<std::string> normalizeFilterList(const std::vector<std::string>& list);

// Shell-style name pattern: "*" any run of characters other than "\", "?" one such character,
// "[...]" a class with ranges and "^" for negation. A malformed pattern matches nothing.
bool matchPattern(std::string_view pattern, std::string_view name);

// From the last "." of the last path element ("/" or "\" separated) to its end; "" when none.
std::string fileExt(std::string_view path);

// The include test on the last element of relPath.
bool matchExtension(const std::vector<std::string>& include, std::string_view relPath);
// The exclude test: a wildcard pattern against the file name or the whole relative path, a
// bare extension against the extension. False for an empty list.
bool matchExclude(const std::vector<std::string>& exclude, std::string_view relPath);

// Office lock files, Explorer's thumbnail and folder files, partial downloads and temp files.
bool isTemporaryFile(std::string_view relPath);

// A name element safe for archive names.
std::string safeArchivePart(std::string_view s);
// Six hexadecimal digits that tell configured directories apart in archive names.
std::string pathTag(std::string_view dir);
// "<source>_<directory>_<path tag>": what the names of a configured directory's archives carry
// before "_full_".
std::string ArchiveNameStem(std::string_view source, std::string_view dir);
// name, or name + "-2", "-3"... (after ".zip"), the first not yet in names (compared ignoring
// case); the chosen name is added to names.
std::string uniqueArchiveName(std::set<std::string>& names, const std::string& name);

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB".
std::string formatSize(int64_t bytes);

// The Chinese reason shown to people for a file that could not be read.
std::string skipReason(const base::Error& err);

inline constexpr const char* kTemporaryOnlyReason = "系统临时文件不参与备份";

// Skip accounting of one archive.
struct skipCounter {
  int total = 0;   // skipped files, temporary files included
  int system = 0;  // temporary files
  std::vector<std::string> samples;
  std::map<std::string, int> reasons;  // reason -> files (temporary files not entered)
  std::string first;

  void addFile(const std::string& path, const base::Error& err);
  void addSystem(const std::string& path);
  void addSample(const std::string& path);
  std::string reasonSummary() const;
  std::string firstReason() const;
  // Adds the skips counted by later, as if they had been counted here after the present ones.
  void merge(const skipCounter& later);
};

// Free bytes of the volume holding a path.
using SpaceProbe = std::function<base::Result<int64_t>(const std::string&)>;

// Stops packing before the cache volume runs full; probes once per 64 MiB of file data.
struct cacheSpaceGuard {
  static constexpr int64_t kReserve = 256ll << 20;
  static constexpr int64_t kProbeEvery = 64ll << 20;

  std::string dir;
  int64_t written = 0;
  int64_t reserve = kReserve;
  SpaceProbe probe;

  // size: bytes of the file just added. A failing probe is ignored.
  base::Error check(int64_t size);
};

// Lexical cleaning of a local path: repeated separators, "." and ".." elements resolved.
std::string cleanPath(std::string_view path);
// Joined to the working directory when relative, then cleaned; unchanged when that fails.
std::string absPath(std::string_view path);
// Both made absolute and cleaned, then compared as the local file system names them.
bool samePath(std::string_view a, std::string_view b);
// target is base or lies below it.
bool pathWithin(std::string_view base, std::string_view target);

}  // namespace brennix::datasource::file
