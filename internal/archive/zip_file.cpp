// The engine's archive: one file as the only entry of a ZIP archive.
#include "internal/archive/zip_writer.h"
#include "internal/platform/files.h"

namespace brennix::archive {
namespace {

constexpr uint32_t kEntryMode = 0100644;  // a regular file, rw-r--r--

// Streams the open file as an entry without a time and finishes the archive. The size is only a
// hint for choosing ZIP64 fields; the recorded sizes are counted from the data read.
base::Error CopyInto(platform::File& in, ZipWriter& zw, const std::string& entry_name) {
  auto size = in.Size();
  if (!size) return size.error();
  if (auto err = zw.BeginFile({entry_name, 0, kEntryMode, *size, /*dated=*/false}); err) {
    return err;
  }
  if (auto err = zw.WriteDataFrom(in); err) return err;
  if (auto err = zw.EndFile(); err) return err;
  return zw.Close();
}

}  // namespace

base::Error ZipSingleFileTo(const std::string& src, base::Writer& out,
                            const std::string& entry_name, const ZipOptions& options) {
  auto in = platform::File::Open(src);
  if (!in) return in.error();
  ZipWriter zw(out, options);
  return CopyInto(*in, zw, entry_name);
}

base::Error ZipSingleFile(const std::string& src, const std::string& dst,
                          const std::string& entry_name, const ZipOptions& options) {
  // Opened before dst is created or truncated, so a missing source leaves an existing dst
  // untouched.
  auto in = platform::File::Open(src);
  if (!in) return in.error();
  auto out = platform::File::OpenWith(
      dst, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0600);
  if (!out) return out.error();
  base::Error err;
  {
    // The writer must be gone before out is closed, since its destructor stops the threads that
    // may still be writing to out.
    ZipWriter zw(*out, options);
    err = CopyInto(*in, zw, entry_name);
  }
  if (!err) err = out->Close();
  // A failed close counts as well, so a partial archive does not stay at dst.
  if (err) {
    (void)out->Close();
    (void)platform::Remove(dst);
  }
  return err;
}

}  // namespace brennix::archive
