// A streaming ZIP writer: entries are written one after another, each file's local header
// first, then its deflated data; the central directory is written by Close.
//
// Conventions: names are stored as given ("/"-separated) and flagged as UTF-8 when they hold
// bytes outside ASCII; times go into the MS-DOS fields (local time) and an extended-timestamp
// field; modes are Unix modes in the upper half of the external attributes; ZIP64 records are
// used where 32 bits do not suffice (sizes, offsets, more than 65,534 entries).
//
// Errors are sticky: after the first failure every call returns it, and the archive must be
// abandoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/deflate.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/platform/files.h"

namespace brennix::archive {

// Bytes collected before the archive is written to the file. 1 MiB turns the tens of thousands
// of write calls a 4 KiB buffer makes per large archive into a few hundred (BM_ArchiveBuffer);
// beyond that, deflate and not writing sets the pace.
inline constexpr size_t kArchiveBufferSize = 1 << 20;

struct ZipOptions {
  int threads = DefaultDeflateThreads();  // deflate workers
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

// Entries are compressed on worker threads and written in the order they were added. A file
// whose whole content is at hand (AddFile, or a stream that ends within one block) travels to a
// worker together with the small files around it and is written with its CRC and sizes in its
// local header; a larger one is cut into blocks that are compressed side by side, and its CRC
// and sizes follow its data in a data descriptor (flag bit 3), so that the output is written
// strictly in sequence and never rewritten: it can stream through encryption and a digest.
//
// A file's bytes depend only on its content and attributes, never on the number of threads or
// their timing. With one thread everything runs on the calling thread. At most two pieces of
// work per thread are in flight, so memory depends on the thread count and not on the input.
// With more than one thread the archive's bytes are also handed to out on a thread of their
// own, so that what out does with them (a digest, encryption) runs beside the reading; Close
// waits for it, and a failed write surfaces in a later call (Close at the latest).
class ZipWriter {
 public:
  // Writes to out from its current position; out stays owned by the caller and must outlive the
  // writer.
  explicit ZipWriter(base::Writer& out, const ZipOptions& options = {});
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Stops the workers; what was not written yet is dropped.
  ~ZipWriter();

  // A directory entry: stored, no data.
  base::Error AddDirectory(const ZipEntryInfo& info);
  // A file entry holding data. Compression errors surface in a later call (Close at the latest).
  base::Error AddFile(const ZipEntryInfo& info, std::string data);
  // Starts a deflated file entry; follow with WriteData calls and EndFile.
  base::Error BeginFile(const ZipEntryInfo& info);
  base::Error WriteData(std::string_view data);
  // Reads in to its end straight into the entry's blocks (no copy on the way). A failure of in
  // is returned as it is and leaves the writer usable only for abandoning the archive.
  base::Error WriteDataFrom(base::Reader& in);
  base::Error EndFile();
  // Waits for the workers, writes the central directory and the end records and flushes
  // everything to out.
  base::Error Close();
  // Stops the workers and the output thread at once, for an archive being abandoned: when this
  // returns, out is no longer written to (and may go). Every later call fails.
  void Abort();

  int64_t entry_count() const;

  // Test seam, before the first entry: runs before each piece of compression work (on the
  // thread doing it); an error fails that piece as a failing compressor would.
  void SetBeforeWork(std::function<base::Error()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes dst (created or replaced) as a ZIP archive holding the file src as one deflated entry
// named entry_name, undated and with mode 0644, so that the same input always gives the same
// bytes. Streams src; memory does not grow with its size. On failure dst is removed and src is
// untouched. A new dst is readable by its owner only (it holds src in clear).
base::Error ZipSingleFile(const std::string& src, const std::string& dst,
                          const std::string& entry_name, const ZipOptions& options = {});

// The same archive of src written to out (which stays open), for callers that process the
// archive as it is made.
base::Error ZipSingleFileTo(const std::string& src, base::Writer& out,
                            const std::string& entry_name, const ZipOptions& options = {});

}  // namespace brennix::archive
