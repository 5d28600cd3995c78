#include "internal/archive/extract.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/archive/deflate.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/winpath.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::archive {
namespace {

base::Error UnsafeEntry(std::string_view name) {
  return base::Error::New(fmt::format("unsafe zip entry: {}", name));
}

// The place of an entry: rel ("/"-separated, checked safe) below dir, with this system's
// separators, so that the paths a restore reports read as the system writes them.
std::string JoinPath(const std::string& dir, std::string rel) {
  if (rel.empty()) return dir;
  std::replace(rel.begin(), rel.end(), '/', platform::kPathSeparator);
  return platform::JoinPath(dir, rel);
}

std::string ParentDir(const std::string& path) { return platform::DirOf(path); }

// Whether two paths may name the same file, as far as their text tells: compared cleaned and,
// since some systems fold case in names, without regard to case. A false match only delays a
// move.
bool SamePath(const std::string& a, const std::string& b) {
  return base::EqualFold(platform::CleanPath(a), platform::CleanPath(b));
}

std::string ZipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

int64_t DeclaredSize(const zip_stat_t& st) {
  if ((st.valid & ZIP_STAT_SIZE) == 0) return 0;
  return static_cast<int64_t>(std::min<zip_uint64_t>(st.size, std::numeric_limits<int64_t>::max()));
}

// MS-DOS times start on 1980-01-01; libzip turns the all-zero date of an entry written without
// a time into a day in 1979, so anything earlier means the entry carries no time of its own.
bool HasEntryTime(const zip_stat_t& st) {
  if ((st.valid & ZIP_STAT_MTIME) == 0) return false;
  return static_cast<int64_t>(st.mtime) >= base::LocalDate(1980, 1, 1).Unix();
}

// The entry's modification time to the second from its extended-timestamp field (the "UT" extra
// field of the central directory, which the archive writer gives every entry), in place of the
// MS-DOS time libzip reports, which counts in steps of two seconds.
void TakeExactTime(zip_t* za, zip_uint64_t index, zip_stat_t& st) {
  constexpr zip_uint16_t kExtTimeExtraId = 0x5455;
  zip_uint16_t length = 0;
  const zip_uint8_t* data =
      zip_file_extra_field_get_by_id(za, index, kExtTimeExtraId, 0, &length, ZIP_FL_CENTRAL);
  if (data == nullptr || length < 5 || (data[0] & 1) == 0) return;
  const uint32_t t = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                     static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  st.mtime = static_cast<time_t>(t);
  st.valid |= ZIP_STAT_MTIME;
}

// Copies one file entry into a new temporary file beside target. The entry must give exactly
// the bytes its headers declare: a checksum only covers what was written, so an entry that
// inflates past its size would otherwise fill the volume behind the free-space check.
base::Result<platform::TempFile> ExtractEntry(zip_t* za, zip_uint64_t index,
                                              const std::string& name, int64_t declared,
                                              const std::string& target) {
  std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za, index, 0));
  if (!zf) return base::Fail(fmt::format("open zip entry {}: {}", name, zip_strerror(za)));
  auto out = platform::CreateTempFile(ParentDir(target), "." + platform::BaseOf(target) + ".",
                                      ".tmp", 0644);
  if (!out) return base::Fail(out.error());
  std::array<char, 256 * 1024> buf;
  int64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0) {
      return base::Fail(fmt::format("read zip entry {}: {}", name, zip_file_strerror(zf.get())));
    }
    if (n == 0) break;
    if (n > declared - total) {
      return base::Fail(
          fmt::format("zip entry {} holds more data than its declared {} bytes", name, declared));
    }
    total += n;
    if (auto err = out->Write(std::string_view(buf.data(), static_cast<size_t>(n))); err) {
      return base::Fail(err);
    }
  }
  if (total < declared) {
    return base::Fail(
        fmt::format("zip entry {} ends after {} of its declared {} bytes", name, total, declared));
  }
  if (auto err = out->Close(); err) return base::Fail(err);
  int code = zip_fclose(zf.release());
  if (code != 0) {
    return base::Fail(fmt::format("close zip entry {}: {}", name, ZipErrorText(code)));
  }
  return std::move(*out);
}

// Moves a completed entry into place and gives it the entry's time.
base::Error Place(platform::TempFile& file, const std::string& target, const zip_stat_t& st) {
  if (auto err = platform::Rename(file.path(), target); err) return err;
  file.Release();
  // A time that cannot be set leaves the file as written; the contents are what count.
  if (HasEntryTime(st)) (void)platform::SetFileTimes(target, static_cast<int64_t>(st.mtime));
  return base::Error();
}

}  // namespace

std::string NoSpaceError::Message() const {
  return fmt::format("not enough free space to unpack: {} bytes needed, {} available", need_,
                     available_);
}

base::Result<std::string> SafeZipEntryPath(std::string_view name) {
  // Judged by the rules of every system we may restore on: a backslash separates and a drive
  // or server name escapes on Windows, a leading "/" everywhere.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      base::winpath::VolumeNameLen(name) > 0) {
    return base::Fail(UnsafeEntry(name));
  }
  std::vector<std::string> kept;
  for (const auto& element : base::Split(name, "/")) {
    if (element == "..") return base::Fail(UnsafeEntry(name));
    if (element.empty() || element == ".") continue;
    kept.push_back(element);
  }
  return base::Join(kept, "/");
}

base::Result<Unpacked> UnpackArchive(const std::string& path, const AvailableBytesFunc& available,
                                     const std::function<void()>& archive_done, int threads) {
  if (threads <= 0) threads = DefaultDeflateThreads();
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) return base::Fail(fmt::format("open zip {}: {}", path, ZipErrorText(code)));
  const std::string dir = ParentDir(path);

  zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  std::vector<zip_stat_t> stats(static_cast<size_t>(std::max<zip_int64_t>(entries, 0)));
  int64_t sum = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t& st = stats[static_cast<size_t>(i)];
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return base::Fail(fmt::format("read zip {}: {}", path, zip_strerror(za.get())));
    }
    TakeExactTime(za.get(), static_cast<zip_uint64_t>(i), st);
    std::string_view name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    if (base::HasSuffix(name, "/")) continue;
    sum = SaturatingAdd(sum, DeclaredSize(st));
  }

  // The declared sizes are what the unpacking may write at most: ExtractEntry holds each entry
  // to its own.
  if (sum > 0 && available) {
    auto free_bytes = available(dir);
    if (free_bytes && *free_bytes > 0 && *free_bytes < SaturatingAdd(sum, kUnpackHeadroomBytes)) {
      return base::Fail(base::Error::Make<NoSpaceError>(sum, *free_bytes));
    }
  }

  // Names are judged first: an unsafe entry ends the unpacking there, and only the entries
  // before it are written.
  struct FileTask {
    zip_uint64_t index;
    std::string name;
    std::string target;
    const zip_stat_t* st;
  };
  std::vector<FileTask> tasks;
  base::Error refused;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const zip_stat_t& st = stats[static_cast<size_t>(i)];
    std::string name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    auto rel = SafeZipEntryPath(name);
    if (!rel) {
      refused = rel.error();
      break;
    }
    std::string target = JoinPath(dir, *rel);
    if (base::HasSuffix(name, "/")) {
      if (auto err = platform::MkdirAll(target, 0755); err) return base::Fail(err);
      if (HasEntryTime(st)) (void)platform::SetFileTimes(target, static_cast<int64_t>(st.mtime));
      continue;
    }
    if (rel->empty()) {
      refused = UnsafeEntry(name);
      break;
    }
    if (auto err = platform::MkdirAll(ParentDir(target), 0755); err) return base::Fail(err);
    tasks.push_back({static_cast<zip_uint64_t>(i), std::move(name), std::move(target), &st});
  }

  // Files are written by several threads, each reading through its own handle of the archive.
  // An entry that takes the archive's own name waits until the archive is closed, and then
  // replaces it.
  struct Deferred {
    platform::TempFile file;
    std::string target;
    const zip_stat_t* st;
  };
  std::vector<Deferred> deferred;
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  size_t failed_at = tasks.size();
  base::Error failure;
  auto fail = [&](size_t at, base::Error err) {
    std::lock_guard lock(mu);
    if (at < failed_at) {
      failed_at = at;
      failure = std::move(err);
    }
    stop = true;
  };
  auto work = [&](zip_t* handle) {
    std::unique_ptr<zip_t, ZipDiscard> own;
    if (handle == nullptr) {
      int code = 0;
      own.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
      if (!own) {
        fail(0, base::Error::New(fmt::format("open zip {}: {}", path, ZipErrorText(code))));
        return;
      }
      handle = own.get();
    }
    for (size_t k = next++; k < tasks.size() && !stop; k = next++) {
      const FileTask& t = tasks[k];
      auto file = ExtractEntry(handle, t.index, t.name, DeclaredSize(*t.st), t.target);
      if (!file) {
        fail(k, file.error());
        return;
      }
      if (SamePath(t.target, path)) {
        std::lock_guard lock(mu);
        deferred.push_back({std::move(*file), t.target, t.st});
      } else if (auto err = Place(*file, t.target, *t.st); err) {
        fail(k, err);
        return;
      }
    }
  };
  const int helpers =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), tasks.size())) -
      1;
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < helpers; ++i) pool.emplace_back([&] { work(nullptr); });
    work(za.get());
  }
  if (failure) return base::Fail(failure);
  if (refused) return base::Fail(refused);

  Unpacked out;
  out.files = static_cast<int>(tasks.size());
  if (!tasks.empty()) out.first_file = tasks.front().target;
  if (out.files == 0) return base::Fail("zip archive is empty");

  if (zip_close(za.get()) != 0) {
    return base::Fail(fmt::format("close zip {}: {}", path, zip_strerror(za.get())));
  }
  (void)za.release();
  if (archive_done) archive_done();
  for (auto& d : deferred) {
    if (auto err = Place(d.file, d.target, *d.st); err) return base::Fail(err);
  }
  return out;
}

}  // namespace brennix::archive
