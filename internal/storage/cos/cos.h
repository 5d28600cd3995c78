// The COS backend: objects in a Tencent COS bucket through the service's XML API over HTTPS,
// addressed virtual-hosted ("https://<bucket>.cos.<region>.<domain>/<key>") and signed with the
// service's "q-sign-algorithm=sha1" request signature (sign.h).
//
// Only this backend writes "status=" before the code in its upload and probe failures, which
// lets the engine's retry treat a client error as final. Ordinary requests have a 300 s limit;
// the body of a single Upload or Download has a stall limit instead (no byte moving for
// kTransferStallLimit), so that a long but moving transfer completes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::storage::cos {

// The provider's public service domain.
inline constexpr std::string_view kPublicDomain = "myqcloud.com";
inline constexpr std::chrono::seconds kRequestTimeout{300};
inline constexpr std::chrono::seconds kTransferStallLimit{300};
// Validity of a signature: every request but the probe, and the probe.
inline constexpr std::chrono::seconds kSignValidity{3600};
inline constexpr std::chrono::seconds kPingSignValidity{60};

class COSStorage : public Storage, public MultipartUploader {
 public:
  // Keeps the four texts unchanged (nothing is trimmed).
  COSStorage(std::string secretID, std::string secretKey, std::string bucket, std::string region);

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  ListResult List(const Context& ctx, const std::string& prefix) override;
  // A signed HEAD of the bucket: any status below 400 is success.
  Error Ping(const Context& ctx) override;
  std::string Type() const override { return "cos"; }
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  Error UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                        const MultipartUploadOptions& opts) override;
  Error AbortMultipart(const Context& ctx, const std::string& key,
                       const std::string& upload_id) override;

  // Object-lock retention in days; above 0 makes single uploads carry mode COMPLIANCE and a
  // retain-until date, and gives a multipart upload's object the same lock by a retention
  // request once it is complete. Call before handing the backend out.
  void SetObjectLock(int days) { lockDays = days; }

  // For tests and special set-ups, before the backend is handed out: the service domain, the
  // clock that dates signatures and lock periods, the HTTP client (its limit becomes the
  // ordinary one) and the stall limit of single transfers.
  void SetServiceDomain(std::string domain) { domain_ = std::move(domain); }
  void SetClock(const base::Clock* clock) { clock_ = clock; }
  void SetHttpClient(base::HttpClient c) { client = std::move(c); }
  void SetTransferStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }

  int lock_days() const { return lockDays; }

  // "https://<bucket>.cos.<region>.<domain>".
  std::string bucketURL() const;
  // The bucket address, "/" and the key escaped as a URL path.
  std::string objectURL(const std::string& key) const;

  // The Authorization value for a request on path (the key unescaped, with a leading "/"),
  // signing exactly the headers and parameters given, valid for validity from now.
  std::string authWithParams(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& headers,
                             const std::map<std::string, std::string>& params,
                             std::chrono::seconds validity) const;

  // The request form of the multipart adapter: the object's address with the parameters sorted
  // and escaped (a blank value written empty); "Content-Type" set and signed when there is a
  // body, which is either in memory or a part streamed with its length; the ordinary limit.
  struct Call {
    std::string method;
    std::string key;
    std::vector<std::pair<std::string, std::string>> params;
    const std::string* body = nullptr;
    base::SectionReader* part = nullptr;
    std::string content_type;  // empty: "application/octet-stream"
    bool content_md5 = false;  // send and sign the Content-MD5 of an in-memory body
  };
  Result<base::HttpResponse> doRequestWithParams(const Context& ctx, const Call& call) const;

 private:
  base::Time now() const;
  base::HttpClient transferClient() const;
  std::vector<std::pair<std::string, std::string>> lockHeaders() const;

  std::string secretID;
  std::string secretKey;
  std::string bucket;
  std::string region;
  base::HttpClient client;
  int lockDays = 0;
  std::string domain_ = std::string(kPublicDomain);
  std::chrono::milliseconds stallLimit = kTransferStallLimit;
  const base::Clock* clock_ = nullptr;
};

inline std::unique_ptr<COSStorage> New(std::string secretID, std::string secretKey,
                                       std::string bucket, std::string region) {
  return std::make_unique<COSStorage>(std::move(secretID), std::move(secretKey), std::move(bucket),
                                      std::move(region));
}

}  // namespace brennix::storage::cos
