// Byte streams in Go's shape: a read or write reports how many bytes moved *and* an error, since
// a short count beside an error is normal (a transfer broken midway, a cancelled wait).
//
// End of stream is the ErrEOF sentinel; a Read may return bytes together with ErrEOF.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::base {

struct IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns n > 0 or an error (ErrEOF at the end); never (0, ok)
  // for a non-empty buffer.
  virtual IoResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or returns an error with the count written before it.
  virtual IoResult Write(std::span<const char> buf) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads at an absolute offset without moving any position; a short count comes with an error
  // (ErrEOF past the end). Safe to call from several threads when the source is.
  virtual IoResult ReadAt(std::span<char> buf, int64_t offset) = 0;
};

struct CopyResult {
  int64_t n = 0;
  Error err;
};

// Copies src into dst until src ends (ErrEOF is success) or either side fails.
inline CopyResult Copy(Writer& dst, Reader& src, size_t buffer_size = 256 * 1024) {
  std::string buf(buffer_size, '\0');
  CopyResult out;
  for (;;) {
    auto [n, rerr] = src.Read(std::span<char>(buf.data(), buf.size()));
    if (n > 0) {
      auto [w, werr] = dst.Write(std::span<const char>(buf.data(), n));
      out.n += static_cast<int64_t>(w);
      if (werr) {
        out.err = werr;
        return out;
      }
    }
    if (rerr) {
      if (!Is(rerr, ErrEOF)) out.err = rerr;
      return out;
    }
  }
}

// Fills buf completely; ErrUnexpectedEOF when the stream ends part way, ErrEOF when it ends
// before the first byte.
inline IoResult ReadFull(Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = src.Read(buf.subspan(got));
    got += n;
    if (err) {
      if (got == buf.size()) break;
      if (Is(err, ErrEOF)) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, err};
    }
  }
  return {got, Error()};
}

// Reads a string (owned copy) sequentially or at offsets.
class StringReader : public Reader, public ReaderAt {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  IoResult Read(std::span<char> buf) override {
    auto r = ReadAt(buf, pos_);
    pos_ += static_cast<int64_t>(r.n);
    if (r.n > 0 && Is(r.err, ErrEOF)) r.err = Error();
    return r;
  }
  IoResult ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset < 0) return {0, Error::New("negative offset")};
    if (static_cast<uint64_t>(offset) >= data_.size()) return {0, buf.empty() ? Error() : ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), data_.data() + offset, n);
    return {n, n < buf.size() ? ErrEOF : Error()};
  }
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// Collects everything written into a string.
class StringWriter : public Writer {
 public:
  IoResult Write(std::span<const char> buf) override {
    data_.append(buf.data(), buf.size());
    return {buf.size(), Error()};
  }
  const std::string& str() const { return data_; }
  std::string& str() { return data_; }

 private:
  std::string data_;
};

// The window [offset, offset+length) of a ReaderAt, readable sequentially or at offsets relative
// to the window. It keeps its own position and never moves the source's.
class SectionReader : public Reader, public ReaderAt {
 public:
  SectionReader(ReaderAt& src, int64_t offset, int64_t length)
      : src_(src), base_(offset), limit_(offset + length), pos_(offset) {}

  IoResult Read(std::span<char> buf) override {
    if (pos_ >= limit_) return {0, buf.empty() ? Error() : ErrEOF};
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit_ - pos_));
    auto r = src_.ReadAt(buf.first(want), pos_);
    pos_ += static_cast<int64_t>(r.n);
    // The source reached its end early only if it gave fewer bytes than the window promised.
    if (r.n == want && Is(r.err, ErrEOF)) r.err = Error();
    if (!r.err && r.n == 0 && want > 0) r.err = ErrUnexpectedEOF;
    return r;
  }

  IoResult ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset < 0 || offset >= Size()) return {0, ErrEOF};
    int64_t at = base_ + offset;
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit_ - at));
    auto r = src_.ReadAt(buf.first(want), at);
    if (r.n == want && want < buf.size() && !r.err) r.err = ErrEOF;
    return r;
  }

  // The window's length.
  int64_t Size() const { return limit_ - base_; }
  // Rewinds the sequential position to the window's start (for a retried send).
  void Rewind() { pos_ = base_; }

 private:
  ReaderAt& src_;
  int64_t base_;
  int64_t limit_;
  int64_t pos_;
};

}  // namespace brennix::base
