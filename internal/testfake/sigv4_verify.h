// A server-side check of AWS Signature Version 4 (header form), written from the published
// description and proven against AWS's own examples, so that the fake servers judge our signer
// independently instead of mirroring it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennix::testfake {

struct SigV4Request {
  std::string method;
  // The request target as received: the path, "?" and the query, still percent-encoded.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SigV4Rules {
  std::string service = "s3";
  std::string region = "us-east-1";
  // S3 form: the path is decoded and encoded once, without normalisation, and the payload hash
  // is the x-amz-content-sha256 header. Otherwise (other services, AWS's generic test suite):
  // the path is normalised and encoded once more as it stands, the hash is of the body.
  bool s3 = true;
  // The secret of an access key id, or nothing for an unknown key.
  std::function<std::optional<std::string>(std::string_view access_key)> secret_of;
};

struct SigV4Result {
  bool ok = false;
  int status = 403;  // when not ok: 400 or 403
  std::string code;  // S3 error code: SignatureDoesNotMatch, InvalidAccessKeyId, ...
  std::string message;
  std::string access_key;
  // What the server computed, for diagnosing a mismatch.
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

SigV4Result VerifySigV4(const SigV4Request& request, const SigV4Rules& rules);

// Lower-case hex SHA-256 (exposed for the fake's payload check).
std::string Sha256Hex(std::string_view data);

// Percent-decoding of a URL component; plus_is_space for query parts.
std::string UrlDecode(std::string_view text, bool plus_is_space);

}  // namespace brennix::testfake
