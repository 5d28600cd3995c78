#include "internal/base/strings.h"

#include <fmt/format.h>

#include <algorithm>

namespace brennix::base {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The lower-case representative of r under simple case folding, for the scripts we meet in
// names and paths; other code points fold to themselves.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0xB5) return 0x3BC;  // micro sign folds with Greek mu
  if (r < 0x100) return r;
  if (r < 0x180) {
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149) return r;  // no simple fold
    if (r == 0x178) return 0xFF;
    if (r == 0x17F) return 's';  // long s
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
    return r | 1;  // U+0100..U+0177: even upper, odd lower
  }
  if (r >= 0x386 && r <= 0x3CE) {
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 37;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 63;
    if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
    if (r == 0x3C2) return 0x3C3;  // final sigma
    return r;
  }
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF)) return r | 1;
  if (r == 0x1E9E) return 0xDF;  // capital sharp s
  if (r == 0x212A) return 'k';   // Kelvin sign
  if (r == 0x212B) return 0xE5;  // Angstrom sign
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

bool InCutset(const std::vector<char32_t>& cutset, char32_t r) {
  return std::find(cutset.begin(), cutset.end(), r) != cutset.end();
}

size_t TrimLeftLen(std::string_view s, const std::vector<char32_t>& cutset) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (!InCutset(cutset, d.rune)) break;
    i += d.size;
  }
  return i;
}

size_t TrimRightLen(std::string_view s, const std::vector<char32_t>& cutset) {
  size_t end = s.size();
  while (end > 0) {
    DecodedRune d = DecodeLastRune(s.substr(0, end));
    if (!InCutset(cutset, d.rune)) break;
    end -= d.size;
  }
  return end;
}

// Go's InvalidByteError text: "encoding/hex: invalid byte: U+0067 'g'".
Error InvalidHexByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if ((c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD)) {
    text += " '";
    AppendRune(text, c);
    text += "'";
  }
  return Error::New(std::move(text));
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Base64Error(size_t pos) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", pos));
}

enum class EscapeMode { kPathSegment, kPath, kQueryComponent, kUnreserved, kUnreservedSlash };

bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath:
          return c == '?';
        case EscapeMode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::kUnreservedSlash:
          return c != '/';
        default:
          return true;
      }
    default:
      return true;
  }
}

std::string Escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        std::string quoted;
        for (unsigned char b : bad) {
          if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') {
            quoted += (b == '"' || b == '\\') ? std::string("\\") + static_cast<char>(b)
                                              : fmt::format("\\x{:02x}", b);
          } else {
            quoted += static_cast<char>(b);
          }
        }
        return Fail("invalid URL escape \"" + quoted + "\"");
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- UTF-8 --------------------------------------------------------------------------------

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  if (InRange(b0, 0xC2, 0xDF)) {
    n = 2, r = b0 & 0x1F;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    n = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (InRange(b0, 0xF0, 0xF4)) {
    n = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!InRange(b, i == 1 ? lo : 0x80, i == 1 ? hi : 0xBF)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(s[end - 1]), 1};
  }
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t cut = max_bytes;
  // Only a sequence that starts in the last three bytes before the cut can straddle it.
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    const size_t p = cut - back;
    if ((static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) continue;
    DecodedRune d = DecodeRune(s.substr(p));
    if (d.size > back) cut = p;
    break;
  }
  return std::string(s.substr(0, cut));
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// ---- Go's strings package -----------------------------------------------------------------

std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return std::string(s);
}

std::string Trim(std::string_view s, std::string_view cutset) {
  const std::vector<char32_t> set = Runes(cutset);
  s.remove_prefix(TrimLeftLen(s, set));
  return std::string(s.substr(0, TrimRightLen(s, set)));
}

std::string TrimLeft(std::string_view s, std::string_view cutset) {
  return std::string(s.substr(TrimLeftLen(s, Runes(cutset))));
}

std::string TrimRight(std::string_view s, std::string_view cutset) {
  return std::string(s.substr(0, TrimRightLen(s, Runes(cutset))));
}

std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a), rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune != rb.rune && FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    while (!s.empty()) {
      DecodedRune d = DecodeRune(s);
      out.emplace_back(s.substr(0, d.size));
      s.remove_prefix(d.size);
    }
    return out;
  }
  for (;;) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  std::string out;
  if (old_text.empty()) {
    out.append(new_text);
    while (!s.empty()) {
      DecodedRune d = DecodeRune(s);
      out.append(s.substr(0, d.size));
      out.append(new_text);
      s.remove_prefix(d.size);
    }
    return out;
  }
  for (;;) {
    size_t i = s.find(old_text);
    if (i == std::string_view::npos) break;
    out.append(s.substr(0, i));
    out.append(new_text);
    s.remove_prefix(i + old_text.size());
  }
  out.append(s);
  return out;
}

// ---- Encodings ----------------------------------------------------------------------------

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[i])));
    if (lo < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[i + 1])));
    out += static_cast<char>(hi * 16 + lo);
  }
  if (i < text.size()) {
    // A bad character is the earlier problem, so it is reported before the odd length.
    if (HexValue(text[i]) < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[i])));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Keep each character's position in the input for the error text.
  std::vector<std::pair<char, size_t>> in;
  in.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') in.emplace_back(text[i], i);
  }
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t k = 0;
  while (k < in.size()) {
    const size_t group = k;
    uint32_t v = 0;
    int n = 0;  // data characters in this group
    for (; n < 4; ++n) {
      if (k == in.size()) return Fail(Base64Error(in[group].second));  // group cut short
      const auto [c, pos] = in[k++];
      const int x = Base64Value(c);
      if (x >= 0) {
        v = (v << 6) | static_cast<uint32_t>(x);
        continue;
      }
      if (c != '=' || n < 2) return Fail(Base64Error(pos));
      if (n == 2) {  // "==" expected
        if (k == in.size()) return Fail(Base64Error(text.size()));
        if (in[k].first != '=') return Fail(Base64Error(in[k].second));
        ++k;
      }
      if (k < in.size()) return Fail(Base64Error(in[k].second));  // data after the padding
      break;
    }
    if (n == 4) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8);
      out += static_cast<char>(v);
      continue;
    }
    // Padded group: the bits below the last whole byte must be zero.
    const uint32_t spare = n == 2 ? (v & 0xF) : (v & 0x3);
    if (spare != 0) return Fail(Base64Error(in[group + n - 1].second));
    v <<= 6 * (4 - n);
    out += static_cast<char>(v >> 16);
    if (n == 3) out += static_cast<char>(v >> 8);
  }
  return out;
}

// ---- URL escaping -------------------------------------------------------------------------

std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }
std::string EscapeURLPath(std::string_view s) { return Escape(s, EscapeMode::kPath); }
std::string EscapeRFC3986(std::string_view s, bool keep_slash) {
  return Escape(s, keep_slash ? EscapeMode::kUnreservedSlash : EscapeMode::kUnreserved);
}
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

}  // namespace brennix::base
