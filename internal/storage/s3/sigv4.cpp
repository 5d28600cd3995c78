#include "internal/storage/s3/sigv4.h"

#include <fmt/format.h>

#include <cctype>

#include "internal/base/strings.h"
#include "pkg/hash/hash.h"

namespace brennix::storage::s3 {

using hash::HmacSha256;

std::string EscapePath(std::string_view path) { return base::EscapeRFC3986(path, true); }

std::string escapeMultipartQuery(std::string_view text) { return base::EscapeRFC3986(text); }

std::string Sha256Hex(std::string_view data) { return base::HexEncode(hash::Sha256(data)); }

std::string AmzDate(const base::Time& t) { return t.UTC().Format("20060102T150405Z"); }

Signature SignV4(const SigningRequest& request, std::string_view access_key,
                 std::string_view secret_key, std::string_view region, std::string_view service) {
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : request.headers) {
    std::string_view v = value;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    canonical_headers += fmt::format("{}:{}\n", name, v);
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  Signature sig;
  sig.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method,
                  request.canonical_uri.empty() ? "/" : request.canonical_uri,
                  request.canonical_query, canonical_headers, signed_headers, request.payload_hash);

  auto date_it = request.headers.find("x-amz-date");
  std::string amz_date = date_it == request.headers.end() ? "" : date_it->second;
  std::string day = amz_date.substr(0, 8);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  sig.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                                   Sha256Hex(sig.canonical_request));

  std::string key = HmacSha256(std::string("AWS4") + std::string(secret_key), day);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  std::string mac = HmacSha256(key, sig.string_to_sign);
  sig.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key,
                  scope, signed_headers, base::HexEncode(mac));
  return sig;
}

}  // namespace brennix::storage::s3
