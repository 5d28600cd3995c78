// GBK decoding with the system's own code page 936 table.
#include "internal/platform/gbk.h"

#include "internal/platform/windows/win.h"

namespace brennix::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsGBKLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IsGBKTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

// One character (one or two bytes) through the code page; false when it has no mapping.
bool DecodeOne(std::string_view bytes, std::wstring& out) {
  wchar_t w[2];
  const int n = ::MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(),
                                      static_cast<int>(bytes.size()), w, 2);
  if (n <= 0) return false;
  out.append(w, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string DecodeGBK(std::string_view bytes) {
  // Character by character, so that a bad sequence costs one U+FFFD and no more: the same
  // outcome as the Linux decoder (a lead byte with an impossible trail byte replaces the lead
  // byte only).
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  std::wstring wide;
  auto flush = [&] {
    out += win::Narrow(wide);
    wide.clear();
  };
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      wide += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    if (c == 0x80) {
      wide += L'\u20AC';  // code page 936 has the euro sign there
      ++i;
      continue;
    }
    if (IsGBKLead(c) && i + 1 < bytes.size() && IsGBKTrail(static_cast<unsigned char>(bytes[i + 1]))) {
      if (!DecodeOne(bytes.substr(i, 2), wide)) {
        flush();
        out += kReplacement;
      }
      i += 2;
      continue;
    }
    flush();
    out += kReplacement;
    ++i;
  }
  flush();
  return out;
}

}  // namespace brennix::platform
