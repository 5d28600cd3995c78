/*
 * Talks to the bucket over HTTP: an operation takes dated headers from signingHeaders, the address
 * from objectURL or baseURL and the signed resource from ossCanonicalResource (a plain
 * "/<bucket>/" for listings), and signedRequest joins them and has auth compute the Authorization
 * header. The key is escaped in the address but raw in the signed resource, so the two strings are
 * built apart and must stay in step. Headers have to be final before signing, since the same map
 * is signed and sent; bodies are attached afterwards.
 */
#include "internal/storage/oss/oss.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/storage/s3xml.h"
#include "internal/storage/upload_body.h"
#include "pkg/hash/hash.h"

namespace brennix::storage::oss {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// An absent header reads as "", so auth keeps its line in the string to sign, only empty. The
// lookup is exact: auth passes its lowered map and lower-case names.
std::string Get(const std::map<std::string, std::string>& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

struct Endpoint {
  std::string scheme;  // "https"
  std::string host;    // with the port when it has one
  std::string path;    // without trailing "/"
};

std::optional<Endpoint> ParseEndpoint(const std::string& endpoint) {
  size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
  Endpoint e;
  e.scheme = endpoint.substr(0, scheme_end);
  std::string rest = endpoint.substr(scheme_end + 3);
  size_t slash = rest.find('/');
  e.host = rest.substr(0, slash);
  if (e.host.empty() || e.host.find_first_of("?#@ ") != std::string::npos) return std::nullopt;
  if (slash != std::string::npos) e.path = base::TrimRight(rest.substr(slash), "/");
  return e;
}

}  // namespace

std::string auth(std::string_view accessKeyID, std::string_view accessKeySecret,
                 std::string_view method, const std::map<std::string, std::string>& headers,
                 std::string_view resource) {
  // Names compare without regard to case; the standard three are looked up that way too.
  std::map<std::string, std::string> lowered;
  for (const auto& [k, v] : headers) lowered[base::ToLower(k)] = v;
  std::vector<std::string> oss_headers;
  for (const auto& [k, v] : lowered) {
    if (k.starts_with("x-oss-")) oss_headers.push_back(k + ":" + base::TrimSpace(v));
  }
  std::sort(oss_headers.begin(), oss_headers.end());
  std::string canonical;
  for (const auto& h : oss_headers) canonical += h + "\n";

  // The four leading lines keep their places even when empty, and each "x-oss-" line brings its
  // own newline, so with no such header the resource directly follows the date line.
  std::string to_sign = std::string(method) + "\n" + Get(lowered, "content-md5") + "\n" +
                        Get(lowered, "content-type") + "\n" + Get(lowered, "date") + "\n" +
                        canonical + std::string(resource);
  return "OSS " + std::string(accessKeyID) + ":" +
         base::Base64Encode(hash::HmacSha1(accessKeySecret, to_sign));
}

std::string ossCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::map<std::string, std::string>& subresources) {
  std::string resource = "/" + std::string(bucket) + "/" + std::string(key);
  std::string joined;
  for (const auto& [name, value] : subresources) {  // a map keeps byte order
    if (!joined.empty()) joined += '&';
    std::string v = base::TrimSpace(value);
    joined += v.empty() ? name : name + "=" + v;
  }
  return joined.empty() ? resource : resource + "?" + joined;
}

OSSStorage::OSSStorage(std::string accessKeyID_, std::string accessKeySecret_, std::string bucket_,
                       std::string endpoint_)
    : accessKeyID(std::move(accessKeyID_)),
      accessKeySecret(std::move(accessKeySecret_)),
      bucket(std::move(bucket_)),
      endpoint(std::move(endpoint_)),
      client(base::HttpClient().WithTimeout(kRequestTimeout)) {
  if (!endpoint.starts_with("http")) endpoint = "https://" + endpoint;
}

// UTC matters: signingHeaders writes the lock date with a literal "Z", which holds only for a UTC
// time.
base::Time OSSStorage::now() const { return (clock_ ? clock_->Now() : base::Time::Now()).UTC(); }

std::string OSSStorage::baseURL() const {
  auto e = ParseEndpoint(endpoint);
  if (!e) return endpoint + "/" + bucket;
  return e->scheme + "://" + bucket + "." + e->host + e->path;
}

std::string OSSStorage::objectURL(const std::string& key) const {
  if (key.empty()) return baseURL();
  if (!ParseEndpoint(endpoint)) return baseURL() + "/" + key;
  return baseURL() + "/" + base::EscapeURLPath(key);
}

std::map<std::string, std::string> OSSStorage::signingHeaders(bool has_body, bool lock) const {
  // One reading of the clock serves both dates, so the lock period counts from the very instant in
  // "Date": 3 days from 2035-01-01 10:00:00 gives "2035-01-04T10:00:00Z".
  base::Time t = now();
  std::map<std::string, std::string> h = {{"Date", base::FormatHTTPDate(t)}};
  if (has_body) h["Content-Type"] = std::string(kOctetStream);
  if (lock && lockDays > 0) {
    h["x-oss-object-lock-mode"] = "COMPLIANCE";
    h["x-oss-object-lock-retain-until-date"] =
        t.AddDate(0, 0, lockDays).Format("2006-01-02T15:04:05Z");
  }
  return h;
}

// Signs the same map it sends. A Date, Content-Type, Content-MD5 or "x-oss-" header added or
// changed on the returned request would no longer match the signature, so callers settle those
// first.
base::HttpRequest OSSStorage::signedRequest(const std::string& method, const std::string& url,
                                            const std::map<std::string, std::string>& headers,
                                            const std::string& resource) const {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  for (const auto& [k, v] : headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Authorization",
                           auth(accessKeyID, accessKeySecret, method, headers, resource));
  return req;
}

Error OSSStorage::Upload(const Context& ctx, const std::string& key, base::Reader& r) {
  base::HttpRequest req = signedRequest("PUT", objectURL(key), signingHeaders(true, true),
                                        ossCanonicalResource(bucket, key, {}));
  // Streamed, with its length whenever the stream tells it or is short.
  UploadBody body;
  if (Error err = body.Attach(r, req); err) {
    return base::WrapText(fmt::format("Put \"{}\": {}", req.url, err.message()), err);
  }
  // The zero timeout replaces the 600 s limit for this request; the stall limit is what ends a
  // dead transfer.
  auto res =
      client.WithTimeout(std::chrono::milliseconds(0)).WithStallLimit(stallLimit).Do(ctx, req);
  if (!res) return res.error();
  if (res->status != 200) {
    return Error::New(fmt::format("oss upload failed: {} {}", res->status, res->body));
  }
  return Error();
}

Error OSSStorage::Download(const Context& ctx, const std::string& key, base::Writer& w) {
  base::HttpRequest req = signedRequest("GET", objectURL(key), signingHeaders(false, false),
                                        ossCanonicalResource(bucket, key, {}));
  // Decided once the status is known: only a 200 streams into w, so the text of a refusal never
  // mixes with the caller's data.
  req.body_writer = [&w](const base::HttpResponse& head) -> base::Writer* {
    return head.status == 200 ? &w : nullptr;
  };
  auto res =
      client.WithTimeout(std::chrono::milliseconds(0)).WithStallLimit(stallLimit).Do(ctx, req);
  if (!res) return res.error();
  if (res->status != 200) return Error::New(fmt::format("oss download failed: {}", res->status));
  return Error();
}

ListResult OSSStorage::List(const Context& ctx, const std::string& prefix) {
  // The callback builds one page's request; an empty marker, as on the first page, is left out of
  // the query. A second page under "backups" asks
  // "/?marker=backups%2F2%2By&max-keys=1000&prefix=backups", the map giving the order.
  return ListByMarker(ctx, "oss", "2006-01-02T15:04:05.000Z", [&](const std::string& marker) {
    std::map<std::string, std::string> params = {{"max-keys", "1000"}};
    if (!prefix.empty()) params["prefix"] = prefix;
    if (!marker.empty()) params["marker"] = marker;
    std::string query;
    for (const auto& [k, v] : params) {
      if (!query.empty()) query += '&';
      query += base::QueryEscape(k) + "=" + base::QueryEscape(v);
    }
    // The listing parameters are no sub-resources: the signed resource is the bucket alone.
    base::HttpRequest req = signedRequest("GET", baseURL() + "/?" + query,
                                          signingHeaders(false, false), "/" + bucket + "/");
    return client.Do(ctx, req);
  });
}

Error OSSStorage::Delete(const Context& ctx, const std::string& key) {
  base::HttpRequest req = signedRequest("DELETE", objectURL(key), signingHeaders(false, false),
                                        ossCanonicalResource(bucket, key, {}));
  auto res = client.Do(ctx, req);
  if (!res) return res.error();
  if (res->status == 200 || res->status == 204) return Error();
  return Error::New(fmt::format("oss delete failed: {} {}", res->status, res->body));
}

Error OSSStorage::Ping(const Context& ctx) {
  base::HttpRequest req = signedRequest("GET", baseURL() + "/?max-keys=1",
                                        signingHeaders(false, false), "/" + bucket + "/");
  auto res = client.Do(ctx, req);
  if (!res) return res.error();
  if (res->status < 400) return Error();
  return Error::New(fmt::format("oss ping failed: {} {}", res->status, res->body));
}

// Does not look at the status of the answer: the caller has to judge it.
Result<base::HttpResponse> OSSStorage::doRequestWithSubresources(const Context& ctx,
                                                                 const Call& call) const {
  std::string url = objectURL(call.key);
  std::string query;
  for (const auto& [name, value] : call.subresources) {
    if (!query.empty()) query += '&';
    // A blank value is sent as "uploads=" but signed as the bare "uploads"; both forms come from
    // the same map, in the same order.
    query += base::QueryEscape(name) + "=" +
             (base::TrimSpace(value).empty() ? "" : base::QueryEscape(value));
  }
  if (!query.empty()) url += "?" + query;
  const bool has_body = call.body != nullptr || call.part != nullptr;
  std::map<std::string, std::string> headers = signingHeaders(has_body, false);
  if (has_body && !call.content_type.empty()) headers["Content-Type"] = call.content_type;
  // A streamed part gets no digest even when content_md5 is set: computing one would mean reading
  // the stream first.
  if (call.content_md5 && call.body != nullptr) {
    headers["Content-MD5"] = base::Base64Encode(hash::Md5(*call.body));
  }
  base::HttpRequest req = signedRequest(call.method, url, headers,
                                        ossCanonicalResource(bucket, call.key, call.subresources));
  AttachStoredBody(req, call.body, call.part);
  return client.Do(ctx, req);
}

}  // namespace brennix::storage::oss
