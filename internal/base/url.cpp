/*
 * Splits and resolves web addresses with libcurl's URL parser, and decides whether an address may
 * be used. The rule runs from ValidateSecureURL through ParseURL to IsLocalHTTPURL, which judges
 * the host by its text alone. IP addresses are read here by hand into one 16-byte form, so a
 * single comparison serves an IPv4 address and its IPv4-mapped IPv6 spelling. ParseURL and
 * ResolveURL call curl::Load before touching Curl(), and the helpers that work on a handle rely on
 * that order.
 */
#include "internal/base/url.h"

#include <cstring>
#include <memory>

#include "internal/base/curl_calls.h"
#include "internal/base/strings.h"

namespace brennix::base {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// libcurl allocates the string, so it is copied and then given back through libcurl's own free. An
// absent part and an unreadable one both come out empty; with flags 0 a missing port stays empty
// instead of becoming the scheme's default.
std::string Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (Curl().url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  Curl().free(value);
  return out;
}

Error ParseError(std::string_view text, CURLUcode code) {
  return Error::New("parse \"" + std::string(text) + "\": " + Curl().url_strerror(code));
}

// Dotted decimal: four parts of 1-3 digits, each at most 255 and without a leading zero.
bool ParseIPv4(std::string_view s, unsigned char out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    unsigned value = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits > 0 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked after each digit, so a long run of digits ends here before it can overflow: "2569"
      // fails at 256.
      if (value > 255) return false;
      ++digits;
      ++i;
    }
    out[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Writes groups into buf from the left, notes where "::" stood, and at the end moves what followed
// it to the right edge. out is written only on success.
bool ParseIPv6(std::string_view s, unsigned char out[16]) {
  unsigned char buf[16] = {};
  int filled = 0;   // bytes written
  int gap_at = -1;  // where "::" stands, in bytes
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap_at = 0;
    i = 2;
    if (i == s.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // Groups add two bytes at a time, so passing this check leaves room for a whole one.
    if (filled >= 16) return false;
    // A dotted IPv4 part may end the address, in place of the last two groups.
    size_t end = s.find(':', i);
    std::string_view group = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (filled > 12) return false;
      if (!ParseIPv4(group, buf + filled)) return false;
      filled += 4;
      i = s.size();
      break;
    }
    // Four hex digits at most keep value within 16 bits; an empty group is a stray colon, as in
    // "1:::2".
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      int h = HexValue(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    buf[filled++] = static_cast<unsigned char>(value >> 8);
    buf[filled++] = static_cast<unsigned char>(value & 0xff);
    if (end == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = end + 1;
    if (i < s.size() && s[i] == ':') {
      if (gap_at >= 0) return false;  // "::" only once
      gap_at = filled;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing ":"
    }
  }
  if (gap_at < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    // For "fe80::1:2", filled is 6 and gap_at 2, so the 4 tail bytes move to offset 12 and the 10
    // bytes from offset 2 are zeroed. The ranges can overlap when the gap is short, hence memmove;
    // zeroing comes second because it wipes the tail's old place.
    const int tail = filled - gap_at;
    std::memmove(buf + 16 - tail, buf + gap_at, static_cast<size_t>(tail));
    std::memset(buf + gap_at, 0, static_cast<size_t>(16 - tail - gap_at));
  }
  std::memcpy(out, buf, 16);
  return true;
}

}  // namespace

std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view text) {
  std::array<unsigned char, 16> out{};
  unsigned char v4[4];
  if (ParseIPv4(text, v4)) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (ParseIPv6(text, out.data())) return out;
  return std::nullopt;
}

bool IsLoopbackIP(std::string_view host) {
  auto ip = ParseIP(host);
  if (!ip) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->data(), kLoopback, 16) == 0) return true;
  // An IPv4 address, also when written as IPv6 ("::ffff:127.0.0.1").
  return std::memcmp(ip->data(), kMapped, 12) == 0 && (*ip)[12] == 127;
}

Result<URL> ParseURL(std::string_view text) {
  if (auto loaded = curl::Load(); !loaded) {
    return Fail(WrapText("parse: " + loaded.error().message(), loaded.error()));
  }
  UrlHandle u(Curl().url());
  if (!u) return Fail("parse: out of memory");
  std::string owned(text);
  if (CURLUcode rc = Curl().url_set(u.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
      rc != CURLUE_OK) {
    return Fail(ParseError(text, rc));
  }
  URL out;
  out.scheme = ToLower(Part(u.get(), CURLUPART_SCHEME));
  out.host = Part(u.get(), CURLUPART_HOST);
  // libcurl takes "https:///x" as the host "x"; the address names no host at all.
  if (size_t sep = text.find("://");
      sep != std::string_view::npos && sep + 3 < text.size() && text[sep + 3] == '/') {
    out.host.clear();
  }
  // ParseIP takes no brackets, so "[::1]" must lose them here for IsLoopbackIP to recognise it.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = Part(u.get(), CURLUPART_PORT);
  return out;
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  if (auto loaded = curl::Load(); !loaded) {
    return Fail(WrapText("parse: " + loaded.error().message(), loaded.error()));
  }
  UrlHandle u(Curl().url());
  if (!u) return Fail("parse: out of memory");
  std::string owned_base(base), owned_ref(ref);
  if (CURLUcode rc = Curl().url_set(u.get(), CURLUPART_URL, owned_base.c_str(), kParseFlags);
      rc != CURLUE_OK) {
    return Fail(ParseError(base, rc));
  }
  // With a base in the handle, a relative reference is resolved against it.
  if (CURLUcode rc = Curl().url_set(u.get(), CURLUPART_URL, owned_ref.c_str(), kParseFlags);
      rc != CURLUE_OK) {
    return Fail(ParseError(ref, rc));
  }
  return Part(u.get(), CURLUPART_URL);
}

bool IsLocalHTTPURL(const URL& url) {
  if (url.scheme != "http") return false;
  return EqualFold(url.host, "localhost") || IsLoopbackIP(url.host);
}

// An empty Error means the address passes. The parser's own message is dropped in favour of the
// label's, and the scheme comparisons rely on ParseURL having lowered the case.
Error ValidateSecureURL(std::string_view address, std::string_view label) {
  const std::string name(label);
  auto url = ParseURL(TrimSpace(address));
  if (!url || url->scheme.empty() || url->host.empty()) return Error::New(name + "无效");
  if (url->scheme == "https") return {};
  if (url->scheme == "http") {
    if (IsLocalHTTPURL(*url)) return {};
    return Error::New(name + "必须使用 HTTPS");
  }
  return Error::New(name + "必须以 http:// 或 https:// 开头");
}

}  // namespace brennix::base
