// The COS request signature ("q-sign-algorithm=sha1"), as the COS backend sends it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace brennix::storage::cos {

// Lower-case hex HMAC-SHA1 of data under key (the key used as raw bytes).
std::string HmacSha1Hex(std::string_view key, std::string_view data);

// The parts of one signature, the intermediate texts kept for tests and diagnosis.
struct Signature {
  std::string key_time;        // "<start>;<end>"
  std::string sign_key;        // hex HMAC-SHA1 of the key time under the secret key
  std::string header_list;     // lower-case names joined by ";"
  std::string param_list;      // lower-case names joined by ";"
  std::string http_string;     // method, path, parameters, headers, each ending in "\n"
  std::string string_to_sign;  // "sha1\n<key time>\n<hex SHA-1 of http_string>\n"
  std::string authorization;   // the Authorization header's value
};

// Signs a request valid from start to end (Unix seconds). Names are lower-cased and sorted by
// byte value; values are trimmed and escaped as URL components with a space as "%20" (the
// service's published algorithm; "+" would not match what the service computes). The path is
// the key exactly as stored, not escaped.
Signature Sign(std::string_view secret_id, std::string_view secret_key, std::string_view method,
               std::string_view path, const std::map<std::string, std::string>& headers,
               const std::map<std::string, std::string>& params, int64_t start, int64_t end);

}  // namespace brennix::storage::cos
