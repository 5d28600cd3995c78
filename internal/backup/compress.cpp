#include "internal/backup/compress.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace brennix::backup {

namespace {

base::Error ZipError(const std::string& op, zip_error_t* err) {
  return base::Error::New(op + ": " + zip_error_strerror(err));
}

// zlib's default level, the speed/size balance of "zip -6".
constexpr zip_uint32_t kDeflateLevel = 6;

uint64_t LE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// libzip always writes some date; the entry's DOS date and time fields are zeroed here in the
// local header and in the central directory (the only entry of the archive). An archive whose
// records are not where expected is left as libzip wrote it: it is valid, only dated.
base::Error ClearEntryTimes(const std::string& path) {
  auto fail = [&](const char* what) { return base::Error::New("write " + path + ": " + what); };
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return base::SysError("open " + path, errno);
  struct Closer {
    std::FILE* f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  } closer{f};
  auto read_at = [&](uint64_t off, unsigned char* buf, size_t n) {
    return fseeko(f, static_cast<off_t>(off), SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
  };
  auto zero_at = [&](uint64_t off) {
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    return fseeko(f, static_cast<off_t>(off), SEEK_SET) == 0 && std::fwrite(zeros, 1, 4, f) == 4;
  };
  if (fseeko(f, 0, SEEK_END) != 0) return fail("seek");
  const uint64_t size = static_cast<uint64_t>(ftello(f));
  const uint64_t tail = std::min<uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> buf(tail);
  if (!read_at(size - tail, buf.data(), tail)) return fail("read end record");
  size_t eocd = std::string_view::npos;
  for (size_t i = tail >= 22 ? tail - 22 + 1 : 0; i-- > 0;) {
    if (LE(&buf[i], 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return base::Error();
  uint64_t cd = LE(&buf[eocd + 16], 4);
  if (cd == 0xFFFFFFFF) {
    unsigned char loc[20], rec[56];
    uint64_t loc_at = size - tail + eocd - 20;
    if (eocd + (size - tail) < 20 || !read_at(loc_at, loc, 20) || LE(loc, 4) != 0x07064b50 ||
        !read_at(LE(loc + 8, 8), rec, 56) || LE(rec, 4) != 0x06064b50) {
      return base::Error();
    }
    cd = LE(rec + 48, 8);
  }
  unsigned char sig[4];
  if (!read_at(0, sig, 4) || LE(sig, 4) != 0x04034b50) return base::Error();
  if (!read_at(cd, sig, 4) || LE(sig, 4) != 0x02014b50) return base::Error();
  if (!zero_at(10) || !zero_at(cd + 12)) return fail("clear entry time");
  if (std::fclose(f) != 0) {
    closer.f = nullptr;
    return base::SysError("close " + path, errno);
  }
  closer.f = nullptr;
  return base::Error();
}

}  // namespace

base::Error DeflateToZip(const std::string& src, const std::string& dst,
                         const std::string& entry_name) {
  int code = 0;
  zip_t* za = zip_open(dst.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    auto out = ZipError("create " + dst, &err);
    zip_error_fini(&err);
    return out;
  }
  // libzip writes a temporary file beside dst and renames it on close, so a failure before
  // that leaves no partial archive; a stale dst from an earlier try is removed as well.
  auto fail = [&](const std::string& op) {
    auto out = ZipError(op, zip_get_error(za));
    zip_discard(za);
    std::remove(dst.c_str());
    return out;
  };
  zip_source_t* source = zip_source_file(za, src.c_str(), 0, -1);
  if (source == nullptr) return fail("open " + src);
  zip_int64_t idx = zip_file_add(za, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(source);
    return fail("add " + entry_name);
  }
  auto index = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, index, ZIP_CM_DEFLATE, kDeflateLevel) != 0)
    return fail("set compression");
  if (zip_close(za) != 0) return fail("write " + dst);
  if (auto err = ClearEntryTimes(dst); err) {
    std::remove(dst.c_str());
    return err;
  }
  return base::Error();
}

}  // namespace brennix::backup
