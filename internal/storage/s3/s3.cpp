#include "internal/storage/s3/s3.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "internal/base/strings.h"
#include "internal/base/xml.h"
#include "internal/logger/logger.h"
#include "internal/storage/s3/sigv4.h"
#include "internal/storage/upload_body.h"

namespace brennix::storage::s3 {

namespace {

using base::TrimSpace;

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  std::string t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

// LastModified: RFC 3339, else the form with three fraction digits and a literal Z, else zero.
base::Time ParseModTime(const std::string& text) {
  if (auto t = base::ParseRFC3339(text)) return *t;
  if (auto t = base::Parse("2006-01-02T15:04:05.000Z", text)) return *t;
  return base::Time();
}

}  // namespace

S3Storage::S3Storage(std::string accessKey_, std::string secretKey_, std::string bucket_,
                     std::string region_, std::string endpoint_)
    : accessKey(TrimSpace(accessKey_)),
      secretKey(TrimSpace(secretKey_)),
      bucket(std::move(bucket_)),
      region(TrimSpace(region_)),
      endpoint(TrimSpace(endpoint_)),
      client(base::HttpClient().WithTimeout(kRequestTimeout)) {
  if (endpoint.empty()) endpoint = fmt::format("https://s3.{}.{}", region, kPublicDomain);
  if (!endpoint.starts_with("http")) endpoint = "https://" + endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
}

base::Time S3Storage::now() const { return (clock_ ? clock_->Now() : base::Time::Now()).UTC(); }

Result<S3Storage::Address> S3Storage::address(const std::string& key) const {
  std::string path = "/" + bucket;
  if (!key.empty()) path += "/" + key;
  auto bad = [&] {
    return base::Fail(fmt::format("parse \"{}/{}/{}\": invalid endpoint", endpoint, bucket, key));
  };
  size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return bad();
  std::string scheme = endpoint.substr(0, scheme_end);
  std::string rest = endpoint.substr(scheme_end + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return bad();
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7F || c == '\\' || c == '"' || c == '<' || c == '>') return bad();
  }
  // A port, when present, is digits only (IPv6 literals keep their colons inside brackets).
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    for (size_t i = colon + 1; i < host.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(host[i]))) return bad();
    }
  }
  Address a;
  a.host = host;
  a.path = EscapePath(path);
  a.url = scheme + "://" + host + a.path;
  return a;
}

std::string S3Storage::objectURL(const std::string& key) const {
  auto a = address(key);
  if (!a) return endpoint + "/" + bucket + "/" + key;
  return a->url;
}

std::vector<std::pair<std::string, std::string>> S3Storage::objectLockHeaders() const {
  if (lockDays <= 0) return {};
  base::Time until = now().AddDate(0, 0, lockDays);
  return {{"x-amz-object-lock-mode", "COMPLIANCE"},
          {"x-amz-object-lock-retain-until-date", until.Format("2006-01-02T15:04:05Z")}};
}

Result<base::HttpResponse> S3Storage::doRequestWith(const Context& ctx,
                                                    const base::HttpClient& with,
                                                    const Call& call) const {
  auto addr = address(call.key);
  if (!addr) return base::Fail(addr.error());
  const bool has_body = call.body != nullptr && !call.body->empty();

  SigningRequest sr;
  sr.method = call.method;
  sr.canonical_uri = addr->path.empty() ? "/" : addr->path;
  sr.canonical_query = call.query;
  sr.payload_hash = endpoint.starts_with("https") ? std::string(kUnsignedPayload)
                                                  : Sha256Hex(has_body ? *call.body : "");
  sr.headers["host"] = addr->host;
  sr.headers["x-amz-date"] = AmzDate(now());
  sr.headers["x-amz-content-sha256"] = sr.payload_hash;
  if (has_body) sr.headers["content-type"] = "application/octet-stream";
  if (call.lock_headers) {
    for (auto& [k, v] : objectLockHeaders()) sr.headers[k] = v;
  }
  Signature sig = SignV4(sr, accessKey, secretKey, region, service_);

  base::HttpRequest req;
  req.method = call.method;
  req.url = addr->url + (call.query.empty() ? "" : "?" + call.query);
  for (const auto& [k, v] : sr.headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Authorization", sig.authorization);
  if (has_body) req.body = *call.body;

  auto res = with.Do(ctx, req);
  if (!res) return res;
  if (res->status == 403) {
    logger::Warn("[S3] 403 Forbidden: %s %s host=%s region=%s", call.method, sr.canonical_uri,
                 addr->host, region);
  }
  return res;
}

Error S3Storage::Upload(const Context& ctx, const std::string& key, base::Reader& r) {
  auto addr = address(key);
  if (!addr) return addr.error();
  SigningRequest sr;
  sr.method = "PUT";
  sr.canonical_uri = addr->path;
  sr.payload_hash = std::string(kUnsignedPayload);
  sr.headers["content-type"] = "application/octet-stream";
  sr.headers["host"] = addr->host;
  sr.headers["x-amz-date"] = AmzDate(now());
  sr.headers["x-amz-content-sha256"] = sr.payload_hash;
  for (auto& [k, v] : objectLockHeaders()) sr.headers[k] = v;
  Signature sig = SignV4(sr, accessKey, secretKey, region, service_);

  base::HttpRequest req;
  req.method = "PUT";
  req.url = addr->url;
  for (const auto& [k, v] : sr.headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Authorization", sig.authorization);
  // Streamed without buffering, with its length whenever it can be had: S3 refuses a body
  // without one (chunked only for a long stream that tells nothing, for the services that take
  // that).
  UploadBody body;
  if (Error err = body.Attach(r, req); err) {
    return base::WrapText(fmt::format("Put \"{}\": {}", addr->url, err.message()), err);
  }

  auto res =
      client.WithTimeout(std::chrono::milliseconds(0)).WithStallLimit(stallLimit).Do(ctx, req);
  if (!res) return res.error();
  if (res->status != 200) {
    return Error::New(fmt::format("s3 upload failed: {} {}", res->status, res->body));
  }
  return Error();
}

Error S3Storage::Download(const Context& ctx, const std::string& key, base::Writer& w) {
  auto addr = address(key);
  if (!addr) return addr.error();
  // Request form by hand: the body goes straight into w, and only on 200.
  SigningRequest sr;
  sr.method = "GET";
  sr.canonical_uri = addr->path;
  sr.payload_hash = endpoint.starts_with("https") ? std::string(kUnsignedPayload) : Sha256Hex("");
  sr.headers["host"] = addr->host;
  sr.headers["x-amz-date"] = AmzDate(now());
  sr.headers["x-amz-content-sha256"] = sr.payload_hash;
  Signature sig = SignV4(sr, accessKey, secretKey, region, service_);

  base::HttpRequest req;
  req.url = addr->url;
  for (const auto& [k, v] : sr.headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Authorization", sig.authorization);
  req.body_writer = [&w](const base::HttpResponse& head) -> base::Writer* {
    return head.status == 200 ? &w : nullptr;
  };
  auto res =
      client.WithTimeout(std::chrono::milliseconds(0)).WithStallLimit(stallLimit).Do(ctx, req);
  if (!res) return res.error();
  if (res->status == 403) {
    logger::Warn("[S3] 403 Forbidden: %s %s host=%s region=%s", "GET", sr.canonical_uri, addr->host,
                 region);
  }
  if (res->status != 200) return Error::New(fmt::format("s3 download failed: {}", res->status));
  return Error();
}

ListResult S3Storage::List(const Context& ctx, const std::string& prefix) {
  ListResult out;
  std::string token;
  for (int page = 0; page < 1000; ++page) {
    std::string query;
    if (!token.empty()) query += "continuation-token=" + escapeMultipartQuery(token) + "&";
    query += "list-type=2";
    if (!prefix.empty()) query += "&prefix=" + escapeMultipartQuery(prefix);

    Call call;
    call.method = "GET";
    call.query = query;
    auto res = doRequestWith(ctx, client, call);
    if (!res) {
      out.err = res.error();
      return out;
    }
    if (res->status != 200) {
      out.err = Error::New(fmt::format("s3 list failed: {} {}", res->status, res->body));
      return out;
    }
    auto doc = base::XmlDocument::Parse(res->body);
    if (!doc) {
      out.err = doc.error();
      return out;
    }
    pugi::xml_node root = doc->Root();
    if (base::LocalName(root) != "ListBucketResult") {
      out.err = Error::New(fmt::format("expected element type <ListBucketResult> but have <{}>",
                                       base::LocalName(root)));
      return out;
    }
    for (const auto& c : base::ChildElements(root, "Contents")) {
      StorageFile f;
      f.Key = base::ChildText(c, "Key");
      std::string size_text = base::ChildText(c, "Size");
      auto size = ParseInt(size_text);
      if (!size) {
        out.err =
            Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", size_text));
        return out;
      }
      f.Size = *size;
      f.ModTime = ParseModTime(base::ChildText(c, "LastModified"));
      out.files.push_back(std::move(f));
    }
    bool truncated = ParseBool(TrimSpace(base::ChildText(root, "IsTruncated"))).value_or(false);
    token = base::ChildText(root, "NextContinuationToken");
    if (!truncated || token.empty()) return out;
    if (Error err = ctx.Err()) {
      out.err = err;
      return out;
    }
  }
  return out;
}

Error S3Storage::Delete(const Context& ctx, const std::string& key) {
  Call call;
  call.method = "DELETE";
  call.key = key;
  auto res = doRequestWith(ctx, client, call);
  if (!res) return res.error();
  if (res->status != 200 && res->status != 204) {
    return Error::New(fmt::format("s3 delete failed: {} {}", res->status, res->body));
  }
  return Error();
}

Error S3Storage::Ping(const Context& ctx) {
  Call call;
  call.method = "HEAD";
  auto res = doRequestWith(ctx, client, call);
  if (!res) return res.error();
  return Error();
}

}  // namespace brennix::storage::s3
