// AWS Signature Version 4 (header form) as the S3 and Kodo backends send it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace brennix::storage::s3 {

// A path escaped the SigV4 way, segment by segment: every byte except A-Z a-z 0-9 - _ . ~ as "%"
// and two upper-case hex digits; "/" separates segments and stays. The address is sent with the
// path exactly so, which makes the path on the wire the canonical URI.
std::string EscapePath(std::string_view path);

// RFC 3986 escaping of one query name or value: A-Z a-z 0-9 - . _ ~ unchanged, every other byte
// "%XX" (a space is "%20", "+" is "%2B").
std::string escapeMultipartQuery(std::string_view text);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// The payload hash of a request that does not sign its body.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigningRequest {
  std::string method;
  std::string canonical_uri;    // the escaped path ("/" when empty)
  std::string canonical_query;  // the query as sent (already sorted and escaped)
  // Every signed header, lower-case name to value; must hold "host", "x-amz-date" and
  // "x-amz-content-sha256".
  std::map<std::string, std::string> headers;
  std::string payload_hash;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;  // the Authorization header's value
};

// "20060102T150405Z" of t in UTC.
std::string AmzDate(const base::Time& t);

// Signs with the key chain "AWS4"+secret, date, region, service, "aws4_request". The date of
// the scope is taken from the request's x-amz-date header.
Signature SignV4(const SigningRequest& request, std::string_view access_key,
                 std::string_view secret_key, std::string_view region, std::string_view service);

}  // namespace brennix::storage::s3
