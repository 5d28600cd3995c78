/*
 * Recomputes a request's Signature Version 4 from the target, headers and body as received and
 * compares it with the one in the Authorization header. VerifySigV4 parses that header, finds the
 * secret, checks scope, date and signed headers, and only then builds the canonical request, the
 * string to sign and the signing key. The first check that fails decides the answer, so the order
 * of the checks determines which error a client sees. Headers are folded and keyed by lower-case
 * name once, and the later steps read them from that map.
 */
#include "internal/testfake/sigv4_verify.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/testfake/digest.h"

namespace brennix::testfake {

namespace {

using digest::Hex;
using digest::Lower;
using digest::Trim;

// Returns raw bytes, not hex: the key derivation feeds each result back in as the next key.
std::string Hmac(std::string_view key, std::string_view data) {
  return digest::HmacSha256(key, data);
}

// Trimmed, with runs of spaces inside folded to one.
std::string FoldSpaces(std::string_view s) {
  std::string t = Trim(s), out;
  bool space = false;
  for (char c : t) {
    // A tab counts as a space, so "a", space, tab, "b" becomes "a b".
    if (c == ' ' || c == '\t') {
      if (!space) out += ' ';
      space = true;
    } else {
      out += c;
      space = false;
    }
  }
  return out;
}

std::string Encode(std::string_view s, bool keep_slash) { return digest::UriEncode(s, keep_slash); }

// RFC 3986 dot-segment removal and folding of repeated slashes (generic services only).
std::string NormalizePath(std::string_view path) {
  // "/a//./b/../c/" leaves the segments a and c and yields "/a/c/". A ".." with nothing before it
  // is dropped.
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string seg(path.substr(i, j - i));
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  // Keeps a trailing slash; an empty path, or one whose segments all cancel out, becomes "/".
  if (out.empty() || (path.size() > 1 && path.back() == '/')) out += "/";
  return out;
}

struct Authorization {
  std::string access_key, date, region, service, terminator;
  std::vector<std::string> signed_headers;
  std::string signature;
};

// Accepts the three fields in any order; if one is repeated, the last wins. A part without "=" or
// a missing field makes the whole header malformed.
std::optional<Authorization> ParseAuthorization(std::string_view v) {
  constexpr std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
  if (!v.starts_with(kAlgo)) return std::nullopt;
  v.remove_prefix(kAlgo.size());
  std::map<std::string, std::string> fields;
  size_t i = 0;
  while (i < v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    std::string part = Trim(v.substr(i, j - i));
    // Splits at the first "=", so a value may contain more of them.
    auto eq = part.find('=');
    if (eq == std::string::npos) return std::nullopt;
    fields[part.substr(0, eq)] = part.substr(eq + 1);
    i = j + 1;
  }
  if (!fields.count("Credential") || !fields.count("SignedHeaders") || !fields.count("Signature")) {
    return std::nullopt;
  }
  Authorization a;
  std::vector<std::string> cred;
  std::string c = fields["Credential"];
  for (size_t p = 0;;) {
    size_t q = c.find('/', p);
    cred.push_back(c.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  // The scope must be exactly id/date/region/service/terminator, so an access key id containing a
  // slash is refused here.
  if (cred.size() != 5) return std::nullopt;
  a.access_key = cred[0];
  a.date = cred[1];
  a.region = cred[2];
  a.service = cred[3];
  a.terminator = cred[4];
  std::string sh = fields["SignedHeaders"];
  // Keeps the client's order. An empty list yields one empty name, which later fails the check for
  // host.
  for (size_t p = 0;;) {
    size_t q = sh.find(';', p);
    a.signed_headers.push_back(sh.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  a.signature = fields["Signature"];
  return a;
}

// Answers built here carry no canonical request or string to sign; only the final comparison
// returns those.
SigV4Result Refuse(int status, std::string code, std::string message) {
  SigV4Result r;
  r.status = status;
  r.code = std::move(code);
  r.message = std::move(message);
  return r;
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return Hex(digest::Sha256(data)); }

std::string UrlDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An incomplete or non-hex escape such as "%4" or "%zz" is kept as it stands. Decoding is a
    // single pass, so with plus_is_space "a%2Bb+c" becomes "a+b c": the decoded plus is not turned
    // into a space.
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

SigV4Result VerifySigV4(const SigV4Request& req, const SigV4Rules& rules) {
  // Headers by lower-case name; repeated headers join with commas.
  std::map<std::string, std::vector<std::string>> headers;
  // Repeated headers keep their order of arrival: "a" and then "b" join to "a,b".
  for (const auto& [k, v] : req.headers) headers[Lower(k)].push_back(FoldSpaces(v));
  auto header = [&](const std::string& name) -> std::optional<std::string> {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    std::string joined;
    for (size_t i = 0; i < it->second.size(); ++i) joined += (i ? "," : "") + it->second[i];
    return joined;
  };

  auto auth_text = header("authorization");
  if (!auth_text) return Refuse(403, "AccessDenied", "Access Denied");
  auto auth = ParseAuthorization(*auth_text);
  if (!auth) {
    return Refuse(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
  }
  // Without a lookup function any access key id counts as unknown.
  auto secret = rules.secret_of ? rules.secret_of(auth->access_key) : std::nullopt;
  if (!secret) {
    return Refuse(403, "InvalidAccessKeyId",
                  "The AWS Access Key Id you provided does not exist in our records.");
  }
  if (auth->region != rules.region) {
    return Refuse(400, "AuthorizationHeaderMalformed",
                  "The authorization header is malformed; the region '" + auth->region +
                      "' is wrong; expecting '" + rules.region + "'");
  }
  if (auth->service != rules.service || auth->terminator != "aws4_request") {
    return Refuse(400, "AuthorizationHeaderMalformed",
                  "The authorization header is malformed; incorrect service or terminator");
  }
  auto amz_date = header("x-amz-date");
  // Only the length, 16 characters as in YYYYMMDDTHHMMSSZ, and the leading credential date are
  // checked. The time is not compared with a clock, so tests can sign with a fixed time.
  if (!amz_date || amz_date->size() != 16 || !amz_date->starts_with(auth->date)) {
    return Refuse(400, "AuthorizationHeaderMalformed",
                  "The authorization header is malformed; Invalid credential date. Date is not "
                  "the same as X-Amz-Date.");
  }
  // The comparison is exact, so the client must list header names in lower case.
  if (std::find(auth->signed_headers.begin(), auth->signed_headers.end(), "host") ==
      auth->signed_headers.end()) {
    return Refuse(403, "AccessDenied", "host must be a signed header");
  }
  // For S3, any x-amz- header that is sent must also be signed, because the signature does not
  // cover an unlisted one.
  if (rules.s3) {
    for (const auto& [name, values] : headers) {
      if (name.starts_with("x-amz-") &&
          std::find(auth->signed_headers.begin(), auth->signed_headers.end(), name) ==
              auth->signed_headers.end()) {
        return Refuse(403, "AccessDenied",
                      "There were headers present in the request which were not signed");
      }
    }
  }

  // Payload hash.
  std::string payload_hash;
  if (rules.s3) {
    auto declared = header("x-amz-content-sha256");
    if (!declared) {
      return Refuse(400, "InvalidRequest",
                    "Missing required header for this request: x-amz-content-sha256");
    }
    // The declared text itself goes into the canonical request, including the literal
    // UNSIGNED-PAYLOAD, for which the body is not hashed. Any other value must be the hash of the
    // received body.
    payload_hash = *declared;
    if (payload_hash != "UNSIGNED-PAYLOAD" && payload_hash != Sha256Hex(req.body)) {
      return Refuse(400, "XAmzContentSHA256Mismatch",
                    "The provided 'x-amz-content-sha256' header does not match what was computed.");
    }
  } else {
    payload_hash = Sha256Hex(req.body);
  }

  // Canonical URI and query from the target as received.
  std::string_view target = req.target;
  size_t qpos = target.find('?');
  std::string_view raw_path = target.substr(0, qpos);
  std::string_view raw_query =
      qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
  // S3 decodes the path before encoding it, so "/a%20b" stays "/a%20b", and doubled slashes and
  // dots remain because they can belong to an object key. Other services encode the normalized
  // path as received, which turns "/a%20b" into "/a%2520b".
  std::string canonical_uri =
      rules.s3 ? Encode(UrlDecode(raw_path, false), true) : Encode(NormalizePath(raw_path), true);
  if (canonical_uri.empty()) canonical_uri = "/";

  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  while (i < raw_query.size()) {
    size_t j = raw_query.find('&', i);
    if (j == std::string_view::npos) j = raw_query.size();
    std::string_view part = raw_query.substr(i, j - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string name(part.substr(0, eq));
      // A name without "=" gets an empty value, so "?uploads" is signed as "uploads=".
      std::string value(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      params.emplace_back(Encode(UrlDecode(name, true), false),
                          Encode(UrlDecode(value, true), false));
    }
    i = j + 1;
  }
  // Sorted by encoded name and then by encoded value, so the sort has to follow the encoding.
  std::sort(params.begin(), params.end());
  std::string canonical_query;
  for (size_t k = 0; k < params.size(); ++k) {
    canonical_query += (k ? "&" : "") + params[k].first + "=" + params[k].second;
  }

  std::string canonical_headers, signed_list;
  for (size_t k = 0; k < auth->signed_headers.size(); ++k) {
    const std::string& name = auth->signed_headers[k];
    auto value = header(name);
    // A header that is listed as signed but absent from the request counts as a mismatch.
    if (!value) {
      return Refuse(403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you "
                    "provided. Check your key and signing method.");
    }
    canonical_headers += name + ":" + *value + "\n";
    signed_list += (k ? ";" : "") + name;
  }

  SigV4Result r;
  r.access_key = auth->access_key;
  // The header block already ends in a newline; the extra one makes the blank line that the format
  // requires before the signed names.
  r.canonical_request = req.method + "\n" + canonical_uri + "\n" + canonical_query + "\n" +
                        canonical_headers + "\n" + signed_list + "\n" + payload_hash;
  std::string scope = auth->date + "/" + auth->region + "/" + auth->service + "/aws4_request";
  r.string_to_sign =
      "AWS4-HMAC-SHA256\n" + *amz_date + "\n" + scope + "\n" + Sha256Hex(r.canonical_request);
  // The order date, region, service, terminator is fixed, and each step is keyed with the result
  // of the one before.
  std::string key = Hmac("AWS4" + *secret, auth->date);
  key = Hmac(key, auth->region);
  key = Hmac(key, auth->service);
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, r.string_to_sign);
  r.signature = Hex(sig);
  // Compares the hex text, so letter case counts; r already holds the computed texts for the
  // caller to inspect.
  if (r.signature != auth->signature) {
    r.status = 403;
    r.code = "SignatureDoesNotMatch";
    r.message =
        "The request signature we calculated does not match the signature you provided. Check "
        "your key and signing method.";
    return r;
  }
  r.ok = true;
  r.status = 200;
  return r;
}

}  // namespace brennix::testfake
