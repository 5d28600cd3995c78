// Unpacking of ZIP archives for restores. Reading stays on libzip (ZIP64, every compression
// method a backup may carry); what an entry may write is decided here: its name must stay inside
// the destination, its data may not run past the size the archive declares, and nothing half
// written is ever left under an entry's name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::archive {

// Headroom an unpacked archive must leave on the destination's volume.
inline constexpr int64_t kUnpackHeadroomBytes = 256LL * 1024 * 1024;

// The path, relative to the destination and "/"-separated, at which an archive entry may be
// written: "." and repeated "/" removed, a directory's trailing "/" dropped. Refused (error
// "unsafe zip entry: <name>") are names that are empty, absolute ("/x"), start with a drive or
// a server ("C:x"), hold a backslash, or hold a ".." element: on one system or another each of
// them can land outside the destination. A name that is only "." elements gives "".
base::Result<std::string> SafeZipEntryPath(std::string_view name);

// Free bytes on the volume of a directory; the unpacking probes it before writing.
using AvailableBytesFunc = std::function<base::Result<int64_t>(const std::string& dir)>;

// The refusal when the declared sizes of the entries plus kUnpackHeadroomBytes do not fit
// into the free bytes of the destination's volume.
class NoSpaceError : public base::ErrorNode {
 public:
  NoSpaceError(int64_t need, int64_t available) : need_(need), available_(available) {}
  std::string Message() const override;
  int64_t need() const { return need_; }  // the declared sizes, without the headroom
  int64_t available() const { return available_; }

 private:
  int64_t need_;
  int64_t available_;
};

struct Unpacked {
  std::string first_file;  // the first file entry written, in archive order
  int files = 0;
};

// Unpacks the ZIP archive at path into the directory it lies in: names are checked and
// directories made in archive order, then files are written by up to threads threads (0: one
// per usable CPU), each under a temporary name and moved into place once complete. An unsafe
// name ends the unpacking before any entry from it onwards is written. Once every
// entry is unpacked and the archive closed, archive_done runs (a caller that drops the archive
// deletes it there); only then does an entry named like the archive take its place, so that
// the entry is never lost with it. On failure the archive stays, and so do the entries
// completed before the failure. A failing or blind (0 bytes) probe does not stop the unpacking.
base::Result<Unpacked> UnpackArchive(const std::string& path, const AvailableBytesFunc& available,
                                     const std::function<void()>& archive_done = nullptr,
                                     int threads = 0);

}  // namespace brennix::archive
