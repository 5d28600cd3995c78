#include "internal/testfake/oss_verify.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/time.h"
#include "internal/testfake/digest.h"
#include "internal/testfake/sigv4_verify.h"  // UrlDecode

namespace brennix::testfake {

namespace {

using digest::Lower;
using digest::Trim;

// The query parameters that name a sub-resource and so take part in the signed resource; all
// others (prefix, marker, max-keys, ...) do not.
const std::set<std::string>& SubResources() {
  static const std::set<std::string> names = {"acl",
                                              "append",
                                              "bucketInfo",
                                              "cname",
                                              "comp",
                                              "cors",
                                              "delete",
                                              "endTime",
                                              "img",
                                              "lifecycle",
                                              "live",
                                              "location",
                                              "logging",
                                              "objectMeta",
                                              "partNumber",
                                              "position",
                                              "qos",
                                              "referer",
                                              "replication",
                                              "replicationLocation",
                                              "replicationProgress",
                                              "response-cache-control",
                                              "response-content-disposition",
                                              "response-content-encoding",
                                              "response-content-language",
                                              "response-content-type",
                                              "response-expires",
                                              "retention",
                                              "security-token",
                                              "startTime",
                                              "status",
                                              "style",
                                              "styleName",
                                              "symlink",
                                              "tagging",
                                              "udf",
                                              "uploadId",
                                              "uploads",
                                              "versionId",
                                              "versioning",
                                              "versions",
                                              "vod",
                                              "website",
                                              "x-oss-process"};
  return names;
}

OssVerifyResult Refuse(OssVerifyResult r, int status, std::string code, std::string message) {
  r.ok = false;
  r.status = status;
  r.code = std::move(code);
  r.message = std::move(message);
  return r;
}

std::string HeaderValue(const OssSignedRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (Lower(k) == name) return Trim(v);
  }
  return "";
}

}  // namespace

OssVerifyResult VerifyOssSignature(const OssSignedRequest& request, const OssRules& rules) {
  OssVerifyResult r;
  std::string auth = HeaderValue(request, "authorization");
  if (auth.empty())
    return Refuse(r, 403, "AccessDenied", "You have no right to access this object.");
  if (!auth.starts_with("OSS ") || auth.find(':') == std::string::npos) {
    return Refuse(r, 400, "InvalidArgument", "Authorization header is invalid.");
  }
  size_t colon = auth.rfind(':');
  r.access_key_id = auth.substr(4, colon - 4);
  std::string provided = auth.substr(colon + 1);
  auto secret = rules.secret_of ? rules.secret_of(r.access_key_id) : std::nullopt;
  if (!secret) {
    return Refuse(r, 403, "InvalidAccessKeyId",
                  "The OSS Access Key Id you provided does not exist in our records.");
  }

  std::string date = HeaderValue(request, "date");
  if (rules.now) {
    // Only the GMT form, exactly as the service prints it.
    auto parsed = base::ParseHTTPDate(date);
    if (!parsed || base::FormatHTTPDate(*parsed) != date) {
      return Refuse(r, 403, "AccessDenied", "OSS authentication requires a valid Date.");
    }
    int64_t at = parsed->Unix();
    if (at < *rules.now - 900 || at > *rules.now + 900) {
      return Refuse(r, 403, "RequestTimeTooSkewed",
                    "The difference between the request time and the current time is too large.");
    }
  }

  // Canonicalized OSS headers: lower-case names, values trimmed, repeated names joined by ",",
  // sorted, each line ending in "\n".
  std::map<std::string, std::string> oss_headers;
  for (const auto& [k, v] : request.headers) {
    std::string name = Lower(k);
    if (!name.starts_with("x-oss-")) continue;
    auto [it, fresh] = oss_headers.emplace(name, Trim(v));
    if (!fresh) it->second += "," + Trim(v);
  }
  std::string canonical_headers;
  for (const auto& [k, v] : oss_headers) canonical_headers += k + ":" + v + "\n";

  std::string_view target = request.target;
  size_t qpos = target.find('?');
  std::string path = UrlDecode(target.substr(0, qpos), false);
  r.canonical_resource = "/" + request.bucket + (path.empty() ? "/" : path);
  std::vector<std::pair<std::string, std::string>> subs;
  if (qpos != std::string_view::npos) {
    std::string_view raw = target.substr(qpos + 1);
    for (size_t p = 0; p < raw.size();) {
      size_t q = raw.find('&', p);
      if (q == std::string_view::npos) q = raw.size();
      std::string_view part = raw.substr(p, q - p);
      size_t eq = part.find('=');
      std::string name = UrlDecode(part.substr(0, eq), true);
      if (!part.empty() && SubResources().count(name)) {
        subs.emplace_back(name,
                          eq == std::string_view::npos ? "" : UrlDecode(part.substr(eq + 1), true));
      }
      p = q + 1;
    }
  }
  std::sort(subs.begin(), subs.end());
  for (size_t i = 0; i < subs.size(); ++i) {
    r.canonical_resource += (i == 0 ? "?" : "&") + subs[i].first;
    if (!subs[i].second.empty()) r.canonical_resource += "=" + subs[i].second;
  }

  r.string_to_sign = request.method + "\n" + HeaderValue(request, "content-md5") + "\n" +
                     HeaderValue(request, "content-type") + "\n" + date + "\n" + canonical_headers +
                     r.canonical_resource;
  r.signature = digest::Base64(digest::HmacSha1(*secret, r.string_to_sign));
  if (r.signature != provided) {
    return Refuse(r, 403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided.");
  }
  r.ok = true;
  r.status = 200;
  return r;
}

}  // namespace brennix::testfake
