// What the ransomware guard judges a path or a file by: ransomware suffixes, uncommon
// extensions, directories never looked at, the leading bytes each kind of file must have, and
// content that looks encrypted. Everything here is a pure function of the path, the file's
// first bytes and the tables, except the registered extensions, which are read once from the
// system.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brennix::guard {

// The extension of a path: from the last "." of its last element ("\" and "/" both separate),
// dot included, lower-cased; empty when the name has no dot.
std::string extensionOf(std::string_view path);

// The last element of a path ("\" and "/" both separate).
std::string_view fileNameOf(std::string_view path);

extern const std::array<std::string_view, 24> ransomwareSuffixes;
// The signature and entropy checks apply to these only.
extern const std::array<std::string_view, 12> inspectedExtensions;
// Directory names that are neither watched nor scanned, anywhere in a path, in any case.
extern const std::array<std::string_view, 17> skippedDirectories;
// Extensions and dotfile names that never count as uncommon.
extern const std::array<std::string_view, 205> knownExtensions;

// A kind of file known by its leading bytes.
struct Signature {
  std::string_view extension;
  std::string_view bytes;
};

// The leading bytes of common formats; also names the real type of a file whose bytes do not
// fit its extension. Where several extensions share their bytes the generic one comes first.
extern const std::array<Signature, 16> fileSignatures;
// ".mdf" and ".ndf" data files.
extern const std::array<Signature, 2> databaseSignatures;
// The starts a ".bak" file may have: SQL Server writes its backups in the Microsoft Tape
// Format, whose media begin with the "TAPE" descriptor block.
extern const std::array<std::string_view, 2> backupSignatures;

bool isRansomwareExt(std::string_view extension);
bool isInspectedExt(std::string_view extension);
bool isKnownExt(std::string_view extension);
// The extension looks random: not a known or registered one, and shaped like generated text.
bool isUnknownExt(std::string_view path);
// AppleDouble files ("._x") and anything in a "__MACOSX" folder.
bool isMacMetadataPath(std::string_view path);
// A segment of the path is one of skippedDirectories.
bool isGuardSkippedPath(std::string_view path);

enum class HeaderResult {
  kNone,             // fits, or nothing to compare
  kKnownMismatch,    // the bytes belong to another known type
  kUnknownMismatch,  // the bytes belong to no known type
};

struct HeaderFinding {
  HeaderResult result = HeaderResult::kNone;
  std::string detected;  // the extension the bytes belong to, for kKnownMismatch
};

// Compares a file's leading bytes with what its extension expects. A file that cannot be read,
// or is shorter than the expected bytes, gives no finding.
HeaderFinding inspectHeader(const std::string& path);

// Up to n leading bytes of a file; an error only when nothing could be read.
base::Result<std::string> readHeader(const std::string& path, size_t n);

// True when the file passes: not an inspected extension, smaller than 64 KiB, unreadable, or
// its first 64 KiB below 7.2 bits of entropy per byte.
bool checkEntropy(const std::string& path);
inline constexpr int64_t kEntropySampleBytes = 65536;
inline constexpr double kEntropyLimit = 7.2;

// Shannon entropy in bits per byte of the first n bytes; fails when fewer than 256 bytes could
// be read.
base::Result<double> calcEntropy(const std::string& path, size_t n);
// The same over bytes in memory (any length).
double entropyOf(std::string_view data);

// Extensions registered with the system as file types ("" when none). Read once per process
// on first use; a failed read leaves the set empty for good.
bool isRegisteredSystemExt(std::string_view extension);
void loadRegisteredExts();

// Where the registered extensions come from; the platform's table by default. Replacing it
// forgets what was read, so the next use reads again. For tests.
using RegisteredExtsSource = std::function<base::Result<std::vector<std::string>>()>;
void setRegisteredExtsSource(RegisteredExtsSource source);

}  // namespace brennix::guard
