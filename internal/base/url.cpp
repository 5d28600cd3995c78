#include "internal/base/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "internal/base/strings.h"

namespace brennix::base {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::string Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

Error ParseError(std::string_view text, CURLUcode code) {
  return Error::New("parse \"" + std::string(text) + "\": " + curl_url_strerror(code));
}

bool IsLoopbackIP(const std::string& host) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  // An IPv4 address written as IPv6 ("::ffff:127.0.0.1") is the IPv4 address.
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return Fail("parse: out of memory");
  std::string owned(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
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
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = Part(u.get(), CURLUPART_PORT);
  return out;
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  UrlHandle u(curl_url());
  if (!u) return Fail("parse: out of memory");
  std::string owned_base(base), owned_ref(ref);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned_base.c_str(), kParseFlags);
      rc != CURLUE_OK) {
    return Fail(ParseError(base, rc));
  }
  // With a base in the handle, a relative reference is resolved against it.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned_ref.c_str(), kParseFlags);
      rc != CURLUE_OK) {
    return Fail(ParseError(ref, rc));
  }
  return Part(u.get(), CURLUPART_URL);
}

bool IsLocalHTTPURL(const URL& url) {
  if (url.scheme != "http") return false;
  return EqualFold(url.host, "localhost") || IsLoopbackIP(url.host);
}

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
