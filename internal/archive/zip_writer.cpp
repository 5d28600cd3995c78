#include "internal/archive/zip_writer.h"

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace brennix::archive {
namespace {

using base::Error;

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kExtTimeExtraId = 0x5455;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // ZIP64
constexpr uint16_t kCreatorUnix = 3;
constexpr uint16_t kFlagUTF8 = 0x800;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;
// Deflate can grow incompressible data slightly; files this close to 4 GiB get ZIP64 sizes in
// their local header already, since the header cannot grow once data follows it.
constexpr uint64_t kLocalZip64From = kMax32 - (16u << 20);
constexpr uint32_t kMsdosDir = 0x10;
constexpr uint32_t kMsdosReadOnly = 0x01;

void Put16(std::string& b, uint64_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& b, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool NeedsUTF8Flag(std::string_view name) {
  bool non_ascii = std::any_of(name.begin(), name.end(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return non_ascii && base::IsValidUTF8(name);
}

// MS-DOS date and time fields in local time, clamped to the range they can hold.
void DosDateTime(int64_t unix_sec, uint16_t* dos_date, uint16_t* dos_time) {
  base::CivilTime c = base::Time::FromUnix(unix_sec).Civil();
  if (c.year < 1980) {
    c = base::CivilTime{};
    c.year = 1980;
  } else if (c.year > 2107) {
    c = base::CivilTime{};
    c.year = 2107;
    c.month = 12;
    c.day = 31;
    c.hour = 23;
    c.minute = 59;
    c.second = 58;
  }
  *dos_date = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
  *dos_time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
}

}  // namespace

ZipWriter::ZipWriter(platform::File& file, const ZipOptions& options)
    : file_(file), deflater_(options.threads), buf_(std::max<size_t>(options.buffer_size, 512)) {}

ZipWriter::~ZipWriter() = default;

Error ZipWriter::Fail(Error err) {
  if (!err_) err_ = err;
  return err_;
}

Error ZipWriter::Flush() {
  if (used_ == 0) return {};
  if (auto err = file_.Write(std::span<const char>(buf_.data(), used_)).err; err) return Fail(err);
  flushed_ += used_;
  used_ = 0;
  return {};
}

Error ZipWriter::Append(std::string_view data) {
  if (err_) return err_;
  if (used_ + data.size() > buf_.size()) {
    if (auto err = Flush(); err) return err;
    if (data.size() >= buf_.size()) {
      if (auto err = file_.Write(std::span<const char>(data)).err; err) return Fail(err);
      flushed_ += data.size();
      return {};
    }
  }
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

Error ZipWriter::PatchAt(uint64_t offset, std::string_view data) {
  if (err_) return err_;
  // The part already in the file is rewritten in place, the part still buffered in memory.
  if (offset < flushed_) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), flushed_ - offset));
    if (auto err =
            file_.WriteAt(std::span<const char>(data.data(), n), static_cast<int64_t>(offset));
        err)
      return Fail(err);
    data.remove_prefix(n);
    offset += n;
  }
  if (!data.empty()) std::memcpy(buf_.data() + (offset - flushed_), data.data(), data.size());
  return {};
}

Error ZipWriter::StartEntry(const ZipEntryInfo& info, uint16_t method, bool is_dir) {
  if (err_) return err_;
  if (closed_ || in_file_) return Fail(Error::New("zip: entry started out of order"));
  if (info.name.empty() || info.name.size() > kMax16) {
    return Error::New("zip: invalid entry name length");  // not sticky: nothing was written
  }
  Entry e;
  e.name = info.name;
  e.method = method;
  e.flags = NeedsUTF8Flag(info.name) ? kFlagUTF8 : 0;
  if (info.dated) DosDateTime(info.mtime_sec, &e.dos_date, &e.dos_time);
  e.has_unix_time = info.dated && info.mtime_sec >= 0 && info.mtime_sec <= 0x7FFFFFFF;
  e.unix_time = static_cast<uint32_t>(e.has_unix_time ? info.mtime_sec : 0);
  e.offset = flushed_ + used_;
  e.external_attrs =
      (info.mode << 16) | (is_dir ? kMsdosDir : 0) | ((info.mode & 0200) == 0 ? kMsdosReadOnly : 0);
  e.crc = 0;
  e.compressed = 0;
  e.uncompressed = 0;

  local_zip64_ =
      !is_dir && info.size_hint >= 0 && static_cast<uint64_t>(info.size_hint) >= kLocalZip64From;
  std::string extra;
  if (local_zip64_) {
    Put16(extra, kZip64ExtraId);
    Put16(extra, 16);
    Put64(extra, 0);
    Put64(extra, 0);
  }
  if (e.has_unix_time) {
    Put16(extra, kExtTimeExtraId);
    Put16(extra, 5);
    extra.push_back(1);  // modification time present
    Put32(extra, e.unix_time);
  }
  std::string h;
  h.reserve(30 + e.name.size() + extra.size());
  Put32(h, kLocalHeaderSig);
  Put16(h, local_zip64_ ? kVersion45 : kVersion20);
  Put16(h, e.flags);
  Put16(h, method);
  Put16(h, e.dos_time);
  Put16(h, e.dos_date);
  Put32(h, 0);  // CRC, completed by EndFile
  Put32(h, local_zip64_ ? kMax32 : 0);
  Put32(h, local_zip64_ ? kMax32 : 0);
  Put16(h, e.name.size());
  Put16(h, extra.size());
  h += e.name;
  local_extra_zip64_at_ = e.offset + 30 + e.name.size() + 4;
  h += extra;
  if (auto err = Append(h); err) return err;
  entries_.push_back(std::move(e));
  return {};
}

Error ZipWriter::AddDirectory(const ZipEntryInfo& info) {
  return StartEntry(info, kMethodStore, true);
}

Error ZipWriter::BeginFile(const ZipEntryInfo& info) {
  if (err_) return err_;
  deflater_.Reset();
  if (auto err = StartEntry(info, kMethodDeflate, false); err) return err;
  in_file_ = true;
  return {};
}

Error ZipWriter::WriteData(std::string_view data) {
  if (err_) return err_;
  if (!in_file_) return Fail(Error::New("zip: data written outside a file entry"));
  entries_.back().uncompressed += data.size();
  auto err = deflater_.Write(data, [this](std::string_view out) {
    entries_.back().compressed += out.size();
    return Append(out);
  });
  if (err) return Fail(err);
  return {};
}

Error ZipWriter::EndFile() {
  if (err_) return err_;
  if (!in_file_) return Fail(Error::New("zip: no file entry to end"));
  auto err = deflater_.Finish([this](std::string_view out) {
    entries_.back().compressed += out.size();
    return Append(out);
  });
  if (err) return Fail(err);
  in_file_ = false;
  Entry& e = entries_.back();
  e.crc = deflater_.crc32();
  std::string patch;
  if (local_zip64_) {
    Put32(patch, e.crc);
    if (auto perr = PatchAt(e.offset + 14, patch); perr) return perr;
    patch.clear();
    Put64(patch, e.uncompressed);
    Put64(patch, e.compressed);
    return PatchAt(local_extra_zip64_at_, patch);
  }
  if (e.uncompressed >= kMax32 || e.compressed >= kMax32) {
    return Fail(Error::New("zip: " + e.name + " grew past 4 GiB while it was archived"));
  }
  Put32(patch, e.crc);
  Put32(patch, e.compressed);
  Put32(patch, e.uncompressed);
  return PatchAt(e.offset + 14, patch);
}

Error ZipWriter::Close() {
  if (err_) return err_;
  if (closed_) return {};
  if (in_file_) return Fail(Error::New("zip: close inside a file entry"));
  closed_ = true;
  const uint64_t cd_offset = flushed_ + used_;
  std::string h;
  for (const Entry& e : entries_) {
    const bool big_sizes = e.uncompressed >= kMax32 || e.compressed >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    std::string extra;
    if (big_sizes || big_offset) {
      std::string z;
      if (big_sizes) {
        Put64(z, e.uncompressed);
        Put64(z, e.compressed);
      }
      if (big_offset) Put64(z, e.offset);
      Put16(extra, kZip64ExtraId);
      Put16(extra, z.size());
      extra += z;
    }
    if (e.has_unix_time) {
      Put16(extra, kExtTimeExtraId);
      Put16(extra, 5);
      extra.push_back(1);
      Put32(extra, e.unix_time);
    }
    const uint16_t version = (big_sizes || big_offset) ? kVersion45 : kVersion20;
    h.clear();
    Put32(h, kCentralHeaderSig);
    Put16(h, (kCreatorUnix << 8) | version);
    Put16(h, version);
    Put16(h, e.flags);
    Put16(h, e.method);
    Put16(h, e.dos_time);
    Put16(h, e.dos_date);
    Put32(h, e.crc);
    Put32(h, big_sizes ? kMax32 : e.compressed);
    Put32(h, big_sizes ? kMax32 : e.uncompressed);
    Put16(h, e.name.size());
    Put16(h, extra.size());
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk
    Put16(h, 0);  // internal attributes
    Put32(h, e.external_attrs);
    Put32(h, big_offset ? kMax32 : e.offset);
    h += e.name;
    h += extra;
    if (auto err = Append(h); err) return err;
  }
  const uint64_t cd_end = flushed_ + used_;
  const uint64_t cd_size = cd_end - cd_offset;
  const uint64_t count = entries_.size();
  h.clear();
  if (count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32) {
    Put32(h, kZip64EndSig);
    Put64(h, 44);  // size of the rest of this record
    Put16(h, (kCreatorUnix << 8) | kVersion45);
    Put16(h, kVersion45);
    Put32(h, 0);
    Put32(h, 0);
    Put64(h, count);
    Put64(h, count);
    Put64(h, cd_size);
    Put64(h, cd_offset);
    Put32(h, kZip64LocatorSig);
    Put32(h, 0);
    Put64(h, cd_end);
    Put32(h, 1);
  }
  Put32(h, kEndSig);
  Put16(h, 0);
  Put16(h, 0);
  Put16(h, std::min(count, kMax16));
  Put16(h, std::min(count, kMax16));
  Put32(h, std::min(cd_size, kMax32));
  Put32(h, std::min(cd_offset, kMax32));
  Put16(h, 0);
  if (auto err = Append(h); err) return err;
  return Flush();
}

}  // namespace brennix::archive
