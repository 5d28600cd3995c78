#include "internal/archive/deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/cpu.h"

namespace brennix::archive {
namespace {

using base::Error;

constexpr size_t kHistory = 32 * 1024;  // deflate's window
// Below this a block goes straight to zlib: the probe would cost more than it could save.
constexpr size_t kProbeFrom = 4096;
constexpr size_t kStoredMax = 65535;  // largest stored block

Error ZlibError(const char* op, int code, const z_stream& zs) {
  std::string text = std::string("deflate ") + op + ": ";
  text += zs.msg != nullptr ? zs.msg : ("zlib error " + std::to_string(code));
  return Error::New(text);
}

// Deflate's stored blocks holding in; the final one is marked last when the stream ends here.
// Starts and ends on a byte boundary, as every block of ours does.
void AppendStored(std::string_view in, bool last, std::string& out) {
  do {
    const size_t n = std::min(in.size(), kStoredMax);
    const bool final_piece = n == in.size();
    out.push_back(static_cast<char>(last && final_piece ? 1 : 0));
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(in.data(), n);
    in.remove_prefix(n);
  } while (!in.empty());
}

// What compresses one block: a zlib stream and an ISA-L probe, reused block after block.
class Compressor {
 public:
  Compressor() : isal_level_(ISAL_DEF_LVL1_DEFAULT) {}
  ~Compressor() {
    if (zlib_ready_) deflateEnd(&zs_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Compresses in, primed with history, into out (replaced).
  Error Compress(std::string_view history, std::string_view in, bool last, std::string& out) {
    out.clear();
    if (in.size() >= kProbeFrom && !Shrinks(history, in, last)) {
      AppendStored(in, last, out);
      return {};
    }
    return Deflate(history, in, last, out);
  }

 private:
  // Whether ISA-L's fastest level saves at least 1 % of the block.
  bool Shrinks(std::string_view history, std::string_view in, bool last) {
    const size_t limit = in.size() - in.size() / 100;
    probe_.resize(limit);
    isal_zstream s;
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = isal_level_.data();
    s.level_buf_size = static_cast<uint32_t>(isal_level_.size());
    if (!history.empty()) {
      isal_deflate_set_dict(&s, reinterpret_cast<uint8_t*>(const_cast<char*>(history.data())),
                            static_cast<uint32_t>(history.size()));
    }
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uint32_t>(in.size());
    s.next_out = probe_.data();
    s.avail_out = static_cast<uint32_t>(probe_.size());
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    // Output that does not fit below the limit means no saving worth having.
    if (isal_deflate(&s) != COMP_OK) return true;  // zlib decides on its own
    return s.avail_in == 0 && s.avail_out > 0 &&
           (last ? s.internal_state.state == ZSTATE_END : true);
  }

  Error Deflate(std::string_view history, std::string_view in, bool last, std::string& out) {
    if (!zlib_ready_) {
      int rc =
          deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) return ZlibError("init", rc, zs_);
      zlib_ready_ = true;
    } else if (int rc = deflateReset(&zs_); rc != Z_OK) {
      return ZlibError("reset", rc, zs_);
    }
    if (!history.empty()) {
      int rc = deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(history.data()),
                                    static_cast<uInt>(history.size()));
      if (rc != Z_OK) return ZlibError("dictionary", rc, zs_);
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    size_t produced = 0;
    out.resize(deflateBound(&zs_, in.size()) + 64);
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs_.avail_out = static_cast<uInt>(out.size() - produced);
      int rc = deflate(&zs_, flush);
      produced = out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError("write", rc, zs_);
      // A flush is complete once it leaves room in the output.
      if (!last && zs_.avail_in == 0 && zs_.avail_out > 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(produced);
    return {};
  }

  z_stream zs_{};
  bool zlib_ready_ = false;
  std::vector<uint8_t> isal_level_;
  std::vector<uint8_t> probe_;
};

}  // namespace

int DefaultDeflateThreads() { return std::max(1, platform::UsableCPUCount()); }

struct BlockCompressor::Impl {
  Compressor c;
};

BlockCompressor::BlockCompressor() : impl_(std::make_unique<Impl>()) {}
BlockCompressor::~BlockCompressor() = default;

Error BlockCompressor::Compress(std::string_view history, std::string_view in, bool last,
                                std::string& out) {
  return impl_->c.Compress(history, in, last, out);
}

uint32_t Crc32(uint32_t crc, std::string_view data) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

uint32_t Crc32Combine(uint32_t crc_a, uint32_t crc_b, int64_t len_b) {
  return static_cast<uint32_t>(crc32_combine(crc_a, crc_b, static_cast<z_off_t>(len_b)));
}

}  // namespace brennix::archive
