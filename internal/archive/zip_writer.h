// A streaming ZIP writer over an open file: entries are written one after another, each file's
// local header first, then its deflated data; the central directory is written by Close.
//
// Conventions: names are stored as given ("/"-separated) and flagged as UTF-8 when they hold
// bytes outside ASCII; times go into the MS-DOS fields (local time) and an extended-timestamp
// field; modes are Unix modes in the upper half of the external attributes; ZIP64 records are
// used where 32 bits do not suffice (sizes, offsets, more than 65,534 entries).
//
// The output must be a regular file: a local header is completed in place (CRC and sizes) once
// its data is written. Errors are sticky: after the first failure every call returns it, and the
// archive must be abandoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/deflate.h"
#include "internal/base/error.h"
#include "internal/platform/files.h"

namespace brennix::archive {

// Bytes collected before the archive is written to the file. 1 MiB turns the tens of thousands
// of write calls a 4 KiB buffer makes per large archive into a few hundred (BM_ArchiveBuffer);
// beyond that, deflate and not writing sets the pace.
inline constexpr size_t kArchiveBufferSize = 1 << 20;

struct ZipOptions {
  int threads = DefaultDeflateThreads();  // deflate workers (see Deflater)
  size_t buffer_size = kArchiveBufferSize;
};

struct ZipEntryInfo {
  std::string name;       // "/"-separated; a directory's ends with "/"
  int64_t mtime_sec = 0;  // seconds since 1970-01-01 UTC
  uint32_t mode = 0;      // Unix st_mode: type and permission bits
  int64_t size_hint = 0;  // expected uncompressed size (decides ZIP64 in the local header)
  // False leaves the MS-DOS date and time zero and writes no extended-timestamp field, so that
  // the entry's bytes do not depend on when it was written.
  bool dated = true;
};

class ZipWriter {
 public:
  // Writes from the file's offset 0 onwards; the file stays owned by the caller.
  explicit ZipWriter(platform::File& file, const ZipOptions& options = {});
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // A directory entry: stored, no data.
  base::Error AddDirectory(const ZipEntryInfo& info);
  // Starts a deflated file entry; follow with WriteData calls and EndFile.
  base::Error BeginFile(const ZipEntryInfo& info);
  base::Error WriteData(std::string_view data);
  base::Error EndFile();
  // Writes the central directory and the end records and flushes everything to the file. The
  // file is not closed.
  base::Error Close();

  int64_t entry_count() const { return static_cast<int64_t>(entries_.size()); }

 private:
  struct Entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    bool has_unix_time = false;
    uint32_t unix_time = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
    uint32_t external_attrs = 0;
  };

  base::Error StartEntry(const ZipEntryInfo& info, uint16_t method, bool is_dir);
  base::Error Append(std::string_view data);
  base::Error PatchAt(uint64_t offset, std::string_view data);
  base::Error Flush();
  base::Error Fail(base::Error err);

  platform::File& file_;
  Deflater deflater_;
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t flushed_ = 0;  // file offset of buf_[0]
  base::Error err_;
  std::vector<Entry> entries_;
  bool in_file_ = false;
  bool local_zip64_ = false;
  uint64_t local_extra_zip64_at_ = 0;  // file offset of the local ZIP64 field's data
  bool closed_ = false;
};

// Writes dst (created or replaced) as a ZIP archive holding the file src as one deflated entry
// named entry_name, undated and with mode 0644, so that the same input always gives the same
// bytes. Streams src; memory does not grow with its size. On failure dst is removed and src is
// untouched.
base::Error ZipSingleFile(const std::string& src, const std::string& dst,
                          const std::string& entry_name, const ZipOptions& options = {});

}  // namespace brennix::archive
