#include "internal/archive/deflate.h"

#include <zlib.h>

#include <string>
#include <vector>

namespace brennix::archive {
namespace {

using base::Error;

constexpr size_t kOutChunk = 256 * 1024;

Error ZlibError(const char* op, int code, const z_stream& zs) {
  std::string text = std::string("deflate ") + op + ": ";
  text += zs.msg != nullptr ? zs.msg : ("zlib error " + std::to_string(code));
  return Error::New(text);
}

class ZlibDeflater : public Deflater {
 public:
  ZlibDeflater() : out_(kOutChunk) {}
  ~ZlibDeflater() override {
    if (ready_) deflateEnd(&zs_);
  }

  Error Init() {
    int rc =
        deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return ZlibError("init", rc, zs_);
    ready_ = true;
    return {};
  }

  Error Reset() override {
    int rc = deflateReset(&zs_);
    if (rc != Z_OK) return ZlibError("reset", rc, zs_);
    return {};
  }

  Error Write(std::string_view data, const DeflateSink& sink) override {
    // zlib counts input in 32-bit units; feed very large pieces in slices.
    while (!data.empty()) {
      size_t n = std::min<size_t>(data.size(), 1u << 30);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs_.avail_in = static_cast<uInt>(n);
      do {
        if (auto err = Pump(Z_NO_FLUSH, sink); err) return err;
      } while (zs_.avail_in > 0);
      data.remove_prefix(n);
    }
    return {};
  }

  Error Finish(const DeflateSink& sink) override {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&zs_, Z_FINISH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return ZlibError("finish", rc, zs_);
      }
      size_t produced = out_.size() - zs_.avail_out;
      if (produced > 0) {
        if (auto err = sink(std::string_view(out_.data(), produced)); err) return err;
      }
      if (rc == Z_STREAM_END) return {};
    }
  }

 private:
  Error Pump(int flush, const DeflateSink& sink) {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&zs_, flush);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError("write", rc, zs_);
    size_t produced = out_.size() - zs_.avail_out;
    if (produced > 0) return sink(std::string_view(out_.data(), produced));
    return {};
  }

  z_stream zs_{};
  bool ready_ = false;
  std::vector<char> out_;
};

}  // namespace

base::Result<std::unique_ptr<Deflater>> NewDeflater() {
  auto d = std::make_unique<ZlibDeflater>();
  if (auto err = d->Init(); err) return base::Fail(err);
  return std::unique_ptr<Deflater>(std::move(d));
}

}  // namespace brennix::archive
