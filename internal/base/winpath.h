// Windows path rules, on every operating system: the configuration, restore targets and archive
// entries carry Windows paths, and we must judge them the same way wherever we run.
//
// These follow Go's path/filepath on Windows: "\" and "/" both separate; a path may start with
// a volume name ("C:", "\\server\share", "\\?\C:", "\\.\UNC\server\share"); results use "\".
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::base::winpath {

// Returned (wrapped with the path) by ConfinedJoin when a path would leave its base.
extern const Error ErrUnsafePath;  // "unsafe path"

inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the leading volume name ("C:" is 2, `\\host\share\x` is 12, none is 0).
size_t VolumeNameLen(std::string_view path);
// The leading volume name with "/" turned into "\".
std::string VolumeName(std::string_view path);

// `C:\x` and `\\host\share\x` are absolute; `C:x` (relative to the drive's current directory)
// and `\x` (relative to the current drive) are not.
bool IsAbs(std::string_view path);

// The shortest equivalent path by lexical processing: separators become "\", "." and repeated
// separators go, ".." removes the element before it where there is one; the volume is kept.
// "" gives ".", and a result never turns a relative path into one with a volume.
std::string Clean(std::string_view path);

// Joins non-empty elements with "\" and cleans the result ("" when all are empty). A drive
// alone stays drive-relative: Join("C:", "x") is "C:x".
std::string JoinList(std::span<const std::string_view> elems);
template <typename... T>
std::string Join(const T&... elems) {
  const std::array<std::string_view, sizeof...(T)> list{std::string_view(elems)...};
  return JoinList(list);
}

// A path to target that is relative to base (both cleaned first; names compare ignoring case).
// Fails with "Rel: can't make <target> relative to <base>" when there is none: different
// volumes, one rooted and the other not, or base climbing above target with "..".
Result<std::string> Rel(std::string_view base, std::string_view target);

std::string Base(std::string_view path);  // last element; "." for "", "\" for only separators
std::string Dir(std::string_view path);   // all but the last element, cleaned
std::string Ext(std::string_view path);   // from the last "." of the last element, or ""
std::string FromSlash(std::string_view path);
std::string ToSlash(std::string_view path);

// The verbatim ("\\?\") form of an absolute path, which the system takes beyond MAX_PATH. The
// system does not normalise a verbatim path, so it is cleaned first ("/" becomes "\", "." and
// ".." go). A share becomes "\\?\UNC\server\share\..."; a path already in one of the system's
// namespaces ("\\?\", "\\.\", "\??\"), and a path that is not absolute, come back as they are.
std::string LongPathForm(std::string_view path);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (superscript digits too), CONIN$, CONOUT$, with any
// extension and trailing spaces, in any case: names Windows turns into devices.
bool IsReservedName(std::string_view name);

// True for a non-empty relative path that stays inside the directory it is joined to: not
// absolute, not rooted ("\x"), no colon at all ("C:x", alternate data streams), no reserved
// device name, and no ".." that climbs out (Go's filepath.IsLocal on Windows).
bool IsLocal(std::string_view path);

// base joined with rel when rel IsLocal; otherwise ErrUnsafePath.
Result<std::string> ConfinedJoin(std::string_view base, std::string_view rel);

}  // namespace brennix::base::winpath
