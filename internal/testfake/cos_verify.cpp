/*
 * Recomputes a COS request signature from the request as received and compares it with the one in
 * the Authorization header. VerifyCosSignature splits that header into fields, looks up the
 * secret, checks the time range if a clock is given, then rebuilds the canonical request from the
 * decoded path and the listed parameters and headers. The first check that fails decides the error
 * code, so the order of the checks is part of the behaviour that tests see.
 */
#include "internal/testfake/cos_verify.h"

#include <algorithm>
#include <map>

#include "internal/testfake/digest.h"
#include "internal/testfake/sigv4_verify.h"  // UrlDecode

namespace brennix::testfake {

namespace {

using digest::Lower;
using digest::Trim;

// The service's UrlEncode: a space becomes "%20" too.
std::string Encode(std::string_view s) { return digest::UriEncode(s); }

// Splits at ";", keeping empty items: "date;host" gives two names and "date;" gives "date" and an
// empty name. An empty string gives no names, so an empty list signs nothing.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (size_t p = 0;;) {
    size_t q = s.find(';', p);
    out.push_back(s.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  return out;
}

// "name=value&name=value" with names lower-cased and both sides encoded, sorted by name.
std::string Canonical(std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& [k, v] : pairs) {
    k = Encode(Lower(k));
    v = Encode(v);
  }
  // Sorting follows the encoding, so the order is that of the encoded names, with the value
  // breaking ties between equal names.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Takes the result by value and returns it with the refusal filled in, so whatever was computed
// before the failure stays available to the caller.
CosVerifyResult Refuse(CosVerifyResult r, int status, std::string code, std::string message) {
  r.ok = false;
  r.status = status;
  r.code = std::move(code);
  r.message = std::move(message);
  return r;
}

}  // namespace

CosVerifyResult VerifyCosSignature(const CosSignedRequest& request, const CosRules& rules) {
  CosVerifyResult r;
  std::optional<std::string> auth;
  // Header names match in any case; if the header is repeated, the last one counts.
  for (const auto& [k, v] : request.headers) {
    if (Lower(k) == "authorization") auth = v;
  }
  if (!auth) return Refuse(r, 403, "AccessDenied", "Access Denied.");

  std::map<std::string, std::string> fields;
  // The bound is inclusive, and setting q to the size at the last part makes p pass the end, which
  // stops the loop.
  for (size_t p = 0; p <= auth->size();) {
    size_t q = auth->find('&', p);
    if (q == std::string::npos) q = auth->size();
    std::string part = auth->substr(p, q - p);
    size_t eq = part.find('=');
    // Splits at the first "=", so a value may itself contain "=". A part without "=" is dropped,
    // and a repeated field keeps its last value.
    if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
    p = q + 1;
  }
  for (const char* required : {"q-sign-algorithm", "q-ak", "q-sign-time", "q-key-time",
                               "q-header-list", "q-url-param-list", "q-signature"}) {
    if (!fields.count(required)) {
      return Refuse(r, 403, "AccessDenied", std::string("Authorization lacks ") + required);
    }
  }
  if (fields["q-sign-algorithm"] != "sha1") {
    return Refuse(r, 403, "AccessDenied", "unsupported q-sign-algorithm");
  }
  r.secret_id = fields["q-ak"];
  // Without a lookup function, no id is known and the request is refused below.
  auto secret = rules.secret_of ? rules.secret_of(r.secret_id) : std::nullopt;
  if (!secret)
    return Refuse(r, 403, "InvalidAccessKeyId",
                  "The access key Id format you provided is invalid.");

  if (rules.now) {
    const std::string& t = fields["q-sign-time"];
    size_t semi = t.find(';');
    // Both ends of the range are inclusive: for "1557989151;1557996351", 1557996351 passes and
    // 1557996352 is refused. Without a ";" both ends become 0, so a present-day clock refuses the
    // request.
    int64_t start = semi == std::string::npos ? 0 : std::atoll(t.substr(0, semi).c_str());
    int64_t end = semi == std::string::npos ? 0 : std::atoll(t.substr(semi + 1).c_str());
    if (*rules.now < start || *rules.now > end) {
      return Refuse(r, 403, "AccessDenied", "Request has expired");
    }
  }

  std::string_view target = request.target;
  size_t qpos = target.find('?');
  // The signature covers the decoded path. Without a "?" qpos is npos and the whole target is the
  // path.
  std::string path = UrlDecode(target.substr(0, qpos), false);
  std::vector<std::pair<std::string, std::string>> query;  // decoded, names lower-cased
  if (qpos != std::string_view::npos) {
    std::string_view raw = target.substr(qpos + 1);
    for (size_t p = 0; p < raw.size();) {
      size_t q = raw.find('&', p);
      if (q == std::string_view::npos) q = raw.size();
      std::string_view part = raw.substr(p, q - p);
      if (!part.empty()) {
        size_t eq = part.find('=');
        // A parameter without "=" gets an empty value. Decoding here and encoding again in
        // Canonical brings different spellings of the same value to one form.
        query.emplace_back(
            Lower(UrlDecode(part.substr(0, eq), true)),
            eq == std::string_view::npos ? "" : UrlDecode(part.substr(eq + 1), true));
      }
      p = q + 1;
    }
  }

  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> param_names = SplitList(fields["q-url-param-list"]);
  for (const auto& name : param_names) {
    // A repeated parameter contributes its first value; a listed name that the query lacks is
    // signed with an empty value.
    auto it = std::find_if(query.begin(), query.end(),
                           [&](const auto& p) { return p.first == Lower(name); });
    params.emplace_back(name, it == query.end() ? "" : it->second);
  }
  if (rules.all_params_signed) {
    for (const auto& [name, value] : query) {
      // Query names are already lower-cased but the listed names are compared as written, so the
      // list must be in lower case to match.
      if (std::find(param_names.begin(), param_names.end(), name) == param_names.end()) {
        return Refuse(r, 403, "AccessDenied", "query parameter " + name + " is not signed");
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& name : SplitList(fields["q-header-list"])) {
    std::optional<std::string> value;
    for (const auto& [k, v] : request.headers) {
      // Surrounding whitespace is not signed, and the last of several headers with the same name
      // is used.
      if (Lower(k) == Lower(name)) value = Trim(v);
    }
    if (!value) return Refuse(r, 403, "AccessDenied", "signed header " + name + " is missing");
    headers.emplace_back(name, *value);
  }

  r.http_string = Lower(request.method) + "\n" + path + "\n" + Canonical(params) + "\n" +
                  Canonical(headers) + "\n";
  // The derived key is the 40-character hex text, and that text, not the 20 raw bytes, keys the
  // second HMAC below.
  r.sign_key = digest::Hex(digest::HmacSha1(*secret, fields["q-key-time"]));
  r.string_to_sign =
      "sha1\n" + fields["q-sign-time"] + "\n" + digest::Hex(digest::Sha1(r.http_string)) + "\n";
  r.signature = digest::Hex(digest::HmacSha1(r.sign_key, r.string_to_sign));
  if (r.signature != fields["q-signature"]) {
    return Refuse(r, 403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided.");
  }
  r.ok = true;
  r.status = 200;
  return r;
}

}  // namespace brennix::testfake
