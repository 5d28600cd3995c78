/*
 * Builds a signature in a chain: the time window hashed under the secret gives a sign key, the
 * canonical request text is hashed into a second text, and that text is signed with the sign key.
 * Headers and parameters go through one canonicalization that writes the name list and the signed
 * pairs from the same sorted map, so the two agree in order. No clock is read and no state is
 * kept, so equal arguments give equal signatures.
 */
#include "internal/storage/cos/sign.h"

#include <vector>

#include "internal/base/strings.h"
#include "pkg/hash/hash.h"

namespace brennix::storage::cos {

namespace {

std::string Sha1Hex(std::string_view data) { return base::HexEncode(hash::Sha1(data)); }

struct Canonical {
  std::string list;   // names joined by ";"
  std::string pairs;  // name=value joined by "&"
};

Canonical Canonicalize(const std::map<std::string, std::string>& in) {
  // Lower-casing may reorder names (and a map sorts the mixed-case ones differently).
  std::map<std::string, std::string> lowered;
  for (const auto& [k, v] : in) {
    // Names that differ only in case fall into one entry and the last visited wins: "A"=1 and
    // "a"=2 leave a=2.
    lowered[base::ToLower(k)] = base::EscapeRFC3986(base::TrimSpace(v));
  }
  Canonical c;
  for (const auto& [k, v] : lowered) {
    if (!c.list.empty()) {
      c.list += ';';
      c.pairs += '&';
    }
    c.list += k;
    c.pairs += k + "=" + v;
  }
  return c;
}

}  // namespace

std::string HmacSha1Hex(std::string_view key, std::string_view data) {
  return base::HexEncode(hash::HmacSha1(key, data));
}

Signature Sign(std::string_view secret_id, std::string_view secret_key, std::string_view method,
               std::string_view path, const std::map<std::string, std::string>& headers,
               const std::map<std::string, std::string>& params, int64_t start, int64_t end) {
  Signature s;
  s.key_time = std::to_string(start) + ";" + std::to_string(end);
  s.sign_key = HmacSha1Hex(secret_key, s.key_time);
  Canonical h = Canonicalize(headers);
  Canonical p = Canonicalize(params);
  s.header_list = h.list;
  s.param_list = p.list;
  // An empty set still contributes its line end, so the field positions never shift.
  s.http_string =
      base::ToLower(method) + "\n" + std::string(path) + "\n" + p.pairs + "\n" + h.pairs + "\n";
  s.string_to_sign = "sha1\n" + s.key_time + "\n" + Sha1Hex(s.http_string) + "\n";
  // The sign key's hex text, not its bytes, is the key of the last step.
  std::string signature = HmacSha1Hex(s.sign_key, s.string_to_sign);
  s.authorization = "q-sign-algorithm=sha1&q-ak=" + std::string(secret_id) +
                    "&q-sign-time=" + s.key_time + "&q-key-time=" + s.key_time +
                    "&q-header-list=" + s.header_list + "&q-url-param-list=" + s.param_list +
                    "&q-signature=" + signature;
  return s;
}

}  // namespace brennix::storage::cos
