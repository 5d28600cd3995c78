// The OSS backend: objects in an Alibaba Cloud OSS bucket through the service's REST API, every
// request signed with the OSS signature version 1 ("Authorization: OSS <id>:<signature>").
//
// Addresses are virtual-hosted ("https://<bucket>.<endpoint host>/<key>"), which the public
// service requires; the signed resource stays "/<bucket>/<key>" with the key raw. Ordinary
// requests have a 600 s limit; the body of a single Upload or Download has a stall limit instead
// (no byte moving for kTransferStallLimit), so that a long but moving transfer completes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/http_client.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::storage::oss {

inline constexpr std::chrono::seconds kRequestTimeout{600};
inline constexpr std::chrono::seconds kTransferStallLimit{300};

// The OSS signature version 1 of a request: HMAC-SHA1 under the secret over the method,
// Content-MD5, Content-Type and Date of the signing headers (empty when absent), the "x-oss-"
// headers (lower-case names, trimmed values, sorted, one a line) and the signed resource;
// "OSS <id>:<base64 signature>".
std::string auth(std::string_view accessKeyID, std::string_view accessKeySecret,
                 std::string_view method, const std::map<std::string, std::string>& headers,
                 std::string_view resource);

// "/<bucket>/<key>" (the key raw), then "?" and the sub-resources in byte order, each
// "name=value" with its value trimmed, or the bare name when the value is blank.
std::string ossCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::map<std::string, std::string>& subresources);

class OSSStorage : public Storage, public MultipartUploader {
 public:
  // "https://" goes before an endpoint that does not begin with "http" (so "http://" keeps
  // plain HTTP); nothing is trimmed.
  OSSStorage(std::string accessKeyID, std::string accessKeySecret, std::string bucket,
             std::string endpoint);

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  ListResult List(const Context& ctx, const std::string& prefix) override;
  // A signed listing of one key: any status below 400 is success.
  Error Ping(const Context& ctx) override;
  std::string Type() const override { return "oss"; }
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  Error UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                        const MultipartUploadOptions& opts) override;
  Error AbortMultipart(const Context& ctx, const std::string& key,
                       const std::string& upload_id) override;

  // Object-lock retention in days; above 0 makes single uploads carry mode COMPLIANCE and a
  // retain-until date, and gives a multipart upload's object the same lock by a retention
  // request once it is complete. Call before handing the backend out.
  void SetObjectLock(int days) { lockDays = days; }

  // For tests and special set-ups, before the backend is handed out: the clock that dates
  // requests and lock periods, the HTTP client (its limit becomes the ordinary one) and the
  // stall limit of single transfers.
  void SetClock(const base::Clock* clock) { clock_ = clock; }
  void SetHttpClient(base::HttpClient c) { client = std::move(c); }
  void SetTransferStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }

  const std::string& endpoint_url() const { return endpoint; }
  int lock_days() const { return lockDays; }

  // The bucket's address: "<scheme>://<bucket>.<host>" and the endpoint's own path, if any.
  std::string baseURL() const;
  // The bucket address for an empty key; otherwise it, "/" and the key escaped as a URL path.
  std::string objectURL(const std::string& key) const;

  // The request form of the multipart adapter: the object's address with the sub-resources as
  // its query (names in byte order, a blank value written empty), signed over the canonical
  // resource that lists them; "Content-Type" with a body, which is either in memory or a part
  // streamed with its length; never lock headers; the ordinary limit.
  struct Call {
    std::string method;
    std::string key;
    std::map<std::string, std::string> subresources;
    const std::string* body = nullptr;
    base::SectionReader* part = nullptr;
    std::string content_type;  // empty: "application/octet-stream"
    bool content_md5 = false;  // send and sign the Content-MD5 of an in-memory body
  };
  Result<base::HttpResponse> doRequestWithSubresources(const Context& ctx, const Call& call) const;

 private:
  // The signing headers of a request dated now, with the body's type and, when asked, the lock
  // headers.
  std::map<std::string, std::string> signingHeaders(bool has_body, bool lock) const;
  base::HttpRequest signedRequest(const std::string& method, const std::string& url,
                                  const std::map<std::string, std::string>& headers,
                                  const std::string& resource) const;
  base::Time now() const;

  std::string accessKeyID;
  std::string accessKeySecret;
  std::string bucket;
  std::string endpoint;
  base::HttpClient client;
  int lockDays = 0;
  std::chrono::milliseconds stallLimit = kTransferStallLimit;
  const base::Clock* clock_ = nullptr;
};

inline std::unique_ptr<OSSStorage> New(std::string accessKeyID, std::string accessKeySecret,
                                       std::string bucket, std::string endpoint) {
  return std::make_unique<OSSStorage>(std::move(accessKeyID), std::move(accessKeySecret),
                                      std::move(bucket), std::move(endpoint));
}

}  // namespace brennix::storage::oss
