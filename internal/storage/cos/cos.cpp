#include "internal/storage/cos/cos.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/storage/cos/sign.h"
#include "internal/storage/s3xml.h"
#include "internal/storage/upload_body.h"
#include "pkg/hash/hash.h"

namespace brennix::storage::cos {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// "name=value&..." sorted by name, both escaped as URL components (a space as "%20", the way the
// signature writes them, so that the service reads back what was signed).
std::string QueryString(std::vector<std::pair<std::string, std::string>> params) {
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += base::EscapeRFC3986(k) + "=" + base::EscapeRFC3986(v);
  }
  return out;
}

}  // namespace

COSStorage::COSStorage(std::string secretID_, std::string secretKey_, std::string bucket_,
                       std::string region_)
    : secretID(std::move(secretID_)),
      secretKey(std::move(secretKey_)),
      bucket(std::move(bucket_)),
      region(std::move(region_)),
      client(base::HttpClient().WithTimeout(kRequestTimeout)) {}

base::Time COSStorage::now() const { return (clock_ ? clock_->Now() : base::Time::Now()).UTC(); }

base::HttpClient COSStorage::transferClient() const {
  return client.WithTimeout(std::chrono::milliseconds(0)).WithStallLimit(stallLimit);
}

std::string COSStorage::bucketURL() const {
  return "https://" + bucket + ".cos." + region + "." + domain_;
}

std::string COSStorage::objectURL(const std::string& key) const {
  return bucketURL() + "/" + base::EscapeURLPath(key);
}

std::string COSStorage::authWithParams(const std::string& method, const std::string& path,
                                       const std::map<std::string, std::string>& headers,
                                       const std::map<std::string, std::string>& params,
                                       std::chrono::seconds validity) const {
  int64_t start = now().Unix();
  return Sign(secretID, secretKey, method, path, headers, params, start, start + validity.count())
      .authorization;
}

std::vector<std::pair<std::string, std::string>> COSStorage::lockHeaders() const {
  if (lockDays <= 0) return {};
  base::Time until = now().AddDate(0, 0, lockDays);
  return {{"x-cos-object-lock-mode", "COMPLIANCE"},
          {"x-cos-object-lock-retain-until-date", until.Format("2006-01-02T15:04:05Z")}};
}

Error COSStorage::Upload(const Context& ctx, const std::string& key, base::Reader& r) {
  const bool locked = lockDays > 0;
  auto no_answer = [&](const Error& cause) {
    if (locked) {
      return base::WrapText(
          fmt::format("cos upload(lock) failed bucket={} key={}: {}", bucket, key, cause.message()),
          cause);
    }
    return base::WrapText(fmt::format("cos upload request failed bucket={} region={} key={}: {}",
                                      bucket, region, key, cause.message()),
                          cause);
  };

  std::map<std::string, std::string> signed_headers = {{"Content-Type", std::string(kOctetStream)}};
  for (auto& [k, v] : lockHeaders()) signed_headers[k] = v;
  base::HttpRequest req;
  req.method = "PUT";
  req.url = objectURL(key);
  for (const auto& [k, v] : signed_headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Authorization",
                           authWithParams("PUT", "/" + key, signed_headers, {}, kSignValidity));
  // Streamed, with its length whenever the stream tells it or is short.
  UploadBody body;
  if (Error err = body.Attach(r, req); err) return no_answer(err);

  auto res = transferClient().Do(ctx, req);
  if (!res) return no_answer(res.error());
  if (res->status == 200 || res->status == 201) return Error();
  if (locked) {
    return Error::New(fmt::format("cos upload(lock) failed status={}: {}", res->status, res->body));
  }
  return Error::New(fmt::format("cos upload failed bucket={} region={} key={} status={}: {}",
                                bucket, region, key, res->status, res->body));
}

Error COSStorage::Download(const Context& ctx, const std::string& key, base::Writer& w) {
  base::HttpRequest req;
  req.url = objectURL(key);
  req.headers.emplace_back("Authorization",
                           authWithParams("GET", "/" + key, {}, {}, kSignValidity));
  req.body_writer = [&w](const base::HttpResponse& head) -> base::Writer* {
    return head.status == 200 ? &w : nullptr;
  };
  auto res = transferClient().Do(ctx, req);
  if (!res) return res.error();
  if (res->status != 200) return Error::New(fmt::format("cos download failed: {}", res->status));
  return Error();
}

ListResult COSStorage::List(const Context& ctx, const std::string& prefix) {
  return ListByMarker(ctx, "cos", "2006-01-02T15:04:05Z", [&](const std::string& marker) {
    std::map<std::string, std::string> params = {{"max-keys", "1000"}};
    if (!prefix.empty()) params["prefix"] = prefix;
    if (!marker.empty()) params["marker"] = marker;

    base::HttpRequest req;
    req.url = bucketURL() + "/?" + QueryString({params.begin(), params.end()});
    req.headers.emplace_back("Authorization",
                             authWithParams("GET", "/", {}, params, kSignValidity));
    return client.Do(ctx, req);
  });
}

Error COSStorage::Delete(const Context& ctx, const std::string& key) {
  base::HttpRequest req;
  req.method = "DELETE";
  req.url = objectURL(key);
  req.headers.emplace_back("Authorization",
                           authWithParams("DELETE", "/" + key, {}, {}, kSignValidity));
  auto res = client.Do(ctx, req);
  if (!res) return res.error();
  if (res->status == 200 || res->status == 204) return Error();
  return Error::New(fmt::format("cos delete failed: {} {}", res->status, res->body));
}

Error COSStorage::Ping(const Context& ctx) {
  base::HttpRequest req;
  req.method = "HEAD";
  req.url = bucketURL() + "/";
  req.headers.emplace_back("Authorization", authWithParams("HEAD", "/", {}, {}, kPingSignValidity));
  auto res = client.Do(ctx, req);
  if (!res) return res.error();
  if (res->status < 400) return Error();
  return Error::New(fmt::format("cos ping failed status={}: {}", res->status, res->body));
}

Result<base::HttpResponse> COSStorage::doRequestWithParams(const Context& ctx,
                                                           const Call& call) const {
  std::map<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : call.params) {
    std::string value = base::TrimSpace(v).empty() ? "" : v;
    params[k] = value;
    query.emplace_back(k, value);
  }
  const bool has_body = call.body != nullptr || call.part != nullptr;
  std::map<std::string, std::string> signed_headers;
  if (has_body) {
    signed_headers["Content-Type"] =
        call.content_type.empty() ? std::string(kOctetStream) : call.content_type;
  }
  if (call.content_md5 && call.body != nullptr) {
    signed_headers["Content-MD5"] = base::Base64Encode(hash::Md5(*call.body));
  }

  base::HttpRequest req;
  req.method = call.method;
  req.url = objectURL(call.key);
  if (!query.empty()) req.url += "?" + QueryString(query);
  for (const auto& [k, v] : signed_headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Authorization", authWithParams(call.method, "/" + call.key,
                                                           signed_headers, params, kSignValidity));
  AttachStoredBody(req, call.body, call.part);
  return client.Do(ctx, req);
}

}  // namespace brennix::storage::cos
