// Small in-memory sources for backend tests: a stream that tells its length, one that breaks part
// way, a multipart source over a string, and reproducible pseudo-random contents.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/reader_length.h"
#include "internal/storage/storage.h"

namespace brennix::storagetest {

// A string stream that tells its remaining length, as the engine's file readers do.
class SizedReader : public base::Reader, public base::LengthTeller {
 public:
  explicit SizedReader(std::string data) : data_(std::move(data)) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, base::Error()};
  }
  int64_t RemainingLength() const override { return static_cast<int64_t>(data_.size() - pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Gives the first `good` bytes of data, then fails with "reader broke".
class BrokenReader : public base::Reader {
 public:
  BrokenReader(std::string data, size_t good) : data_(std::move(data)), good_(good) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ >= good_) return {0, base::Error::New("reader broke")};
    size_t n = std::min(buf.size(), good_ - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, base::Error()};
  }

 private:
  std::string data_;
  size_t good_;
  size_t pos_ = 0;
};

// A multipart source over a string.
class StringSource : public storage::MultipartReader {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::IoResult ReadAt(std::span<char> buf, int64_t offset) override {
    return base::StringReader(data_).ReadAt(buf, offset);
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
};

// n bytes of a linear congruential sequence started at seed: the same bytes every run, and
// different seeds give different contents.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace brennix::storagetest
