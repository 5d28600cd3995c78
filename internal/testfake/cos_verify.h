// A server-side check of the COS request signature ("q-sign-algorithm=sha1"), written from the
// service's published algorithm and proven against its own worked examples, so that the fake
// COS server judges our signer independently instead of mirroring it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennix::testfake {

struct CosSignedRequest {
  std::string method;
  // The request target as received: the path, "?" and the query, still percent-encoded.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct CosRules {
  // The secret of a SecretId, or nothing for an unknown one.
  std::function<std::optional<std::string>(std::string_view secret_id)> secret_of;
  // Unix seconds; when set, the signature's time range must contain it.
  std::optional<int64_t> now;
  // Refuse a request whose query holds a parameter the signature does not list (the service
  // would let it through unchecked; the program signs every parameter).
  bool all_params_signed = true;
};

struct CosVerifyResult {
  bool ok = false;
  int status = 403;
  std::string code;  // SignatureDoesNotMatch, InvalidAccessKeyId, AccessDenied
  std::string message;
  std::string secret_id;
  // What the server computed, for diagnosing a mismatch.
  std::string sign_key;
  std::string http_string;
  std::string string_to_sign;
  std::string signature;
};

CosVerifyResult VerifyCosSignature(const CosSignedRequest& request, const CosRules& rules);

}  // namespace brennix::testfake
