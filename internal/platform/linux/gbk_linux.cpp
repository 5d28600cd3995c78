// GBK decoding over glibc's iconv (its GBK table is Microsoft's code page 936, euro sign
// included).
#include <iconv.h>

#include <cerrno>

#include "internal/platform/gbk.h"

namespace brennix::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsGBKTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

// How many bytes a sequence iconv refused covers: a lead byte with a trail byte in the valid
// range is one unmapped character; otherwise only the lead byte is bad.
size_t BadSequenceLength(std::string_view rest) {
  auto c0 = static_cast<unsigned char>(rest[0]);
  if (c0 >= 0x81 && c0 <= 0xFE && rest.size() >= 2 &&
      IsGBKTrail(static_cast<unsigned char>(rest[1]))) {
    return 2;
  }
  return 1;
}

}  // namespace

std::string DecodeGBK(std::string_view bytes) {
  bool ascii = true;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(bytes);

  // A descriptor per call: iconv_t is not safe to share between threads.
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter installed: keep the ASCII and mark everything else as undecodable.
    std::string out;
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
      } else {
        out += kReplacement;
      }
    }
    return out;
  }

  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  std::string_view rest = bytes;
  char buf[4096];
  while (!rest.empty()) {
    char* in = const_cast<char*>(rest.data());
    size_t in_left = rest.size();
    char* outp = buf;
    size_t out_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
    out.append(buf, static_cast<size_t>(outp - buf));
    rest.remove_prefix(rest.size() - in_left);
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ: an invalid sequence; EINVAL: a lead byte cut off at the end.
    out += kReplacement;
    rest.remove_prefix(errno == EILSEQ ? BadSequenceLength(rest) : rest.size());
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

}  // namespace brennix::platform
