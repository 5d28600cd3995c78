// A server-side check of the OSS signature version 1 ("Authorization: OSS id:signature"),
// written from the service's published algorithm and proven against its worked example, so
// that the fake OSS server judges our signer independently instead of mirroring it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennix::testfake {

struct OssSignedRequest {
  std::string method;
  // The request target as received: the path, "?" and the query, still percent-encoded.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The bucket the request addresses (from its host name in virtual-hosted style).
  std::string bucket;
};

struct OssRules {
  // The secret of an AccessKey ID, or nothing for an unknown one.
  std::function<std::optional<std::string>(std::string_view access_key_id)> secret_of;
  // Unix seconds; when set, the Date header must lie within 15 minutes of it.
  std::optional<int64_t> now;
};

struct OssVerifyResult {
  bool ok = false;
  int status = 403;
  std::string code;  // SignatureDoesNotMatch, InvalidAccessKeyId, RequestTimeTooSkewed, ...
  std::string message;
  std::string access_key_id;
  // What the server computed, for diagnosing a mismatch.
  std::string canonical_resource;
  std::string string_to_sign;
  std::string signature;
};

OssVerifyResult VerifyOssSignature(const OssSignedRequest& request, const OssRules& rules);

}  // namespace brennix::testfake
