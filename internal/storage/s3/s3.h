// The S3 backend: objects in a bucket of Amazon S3 or any service speaking its REST API,
// addressed in the path (path-style) and signed with AWS Signature Version 4.
//
// Keys go on the wire escaped the SigV4 way (every byte but A-Z a-z 0-9 - _ . ~ escaped, per
// segment), exactly as signed, so keys like "ReportServer$SQLEXPRESS/x.bak" work. Ordinary
// requests have a 300 s limit; the body of a single Upload or Download has a stall limit instead
// (no byte moving for kTransferStallLimit), so that a long but moving transfer completes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::storage::s3 {

// The provider's public domain: an empty endpoint becomes https://s3.<region>.<domain>.
inline constexpr std::string_view kPublicDomain = "amazonaws.com";
inline constexpr std::chrono::seconds kRequestTimeout{300};
inline constexpr std::chrono::seconds kTransferStallLimit{300};

class S3Storage : public Storage, public MultipartUploader {
 public:
  // Trims the access key, secret key, region and endpoint (not the bucket); an empty endpoint
  // is the provider's regional one, one without a scheme gets "https://", trailing "/" go.
  S3Storage(std::string accessKey, std::string secretKey, std::string bucket, std::string region,
            std::string endpoint);

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  ListResult List(const Context& ctx, const std::string& prefix) override;
  // Any answer at all is success; only a request that gets none fails.
  Error Ping(const Context& ctx) override;
  std::string Type() const override { return "s3"; }
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  Error UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                        const MultipartUploadOptions& opts) override;
  Error AbortMultipart(const Context& ctx, const std::string& key,
                       const std::string& upload_id) override;

  // Object-lock retention in days; above 0 makes single uploads and multipart initiations carry
  // mode COMPLIANCE and a retain-until date. Call before handing the backend out.
  void SetObjectLock(int days) { lockDays = days; }

  // For tests and special set-ups, before the backend is handed out: the clock that dates
  // signatures and lock periods, the HTTP client (its limit becomes the ordinary one), the stall
  // limit of single transfers, and the service name in the signing scope.
  void SetClock(const base::Clock* clock) { clock_ = clock; }
  void SetHttpClient(base::HttpClient c) { client = std::move(c); }
  void SetTransferStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }
  void SetSigningService(std::string service) { service_ = std::move(service); }

  const std::string& endpoint_url() const { return endpoint; }
  const std::string& region_id() const { return region; }
  const std::string& bucket_name() const { return bucket; }
  int lock_days() const { return lockDays; }

  // The object's address (the bucket's when key is empty), path escaped the SigV4 way.
  std::string objectURL(const std::string& key) const;
  // The write-once headers, empty when lockDays is 0 or less.
  std::vector<std::pair<std::string, std::string>> objectLockHeaders() const;

  // One signed request of the request form: the body (when given) is sent from memory with its
  // length; a 403 answer is logged. For the multipart adapter.
  struct Call {
    std::string method;
    std::string key;
    std::string query;  // sorted and escaped already
    const std::string* body = nullptr;
    bool lock_headers = false;
  };
  Result<base::HttpResponse> doRequestWith(const Context& ctx, const base::HttpClient& with,
                                           const Call& call) const;
  const base::HttpClient& http_client() const { return client; }

 private:
  struct Address {
    std::string url;   // scheme://host/escaped-path
    std::string host;  // with the port when it has one
    std::string path;  // escaped path
  };
  Result<Address> address(const std::string& key) const;
  base::Time now() const;

  std::string accessKey;
  std::string secretKey;
  std::string bucket;
  std::string region;
  std::string endpoint;
  base::HttpClient client;
  int lockDays = 0;
  std::chrono::milliseconds stallLimit = kTransferStallLimit;
  const base::Clock* clock_ = nullptr;
  std::string service_ = "s3";
};

inline std::unique_ptr<S3Storage> New(std::string accessKey, std::string secretKey,
                                      std::string bucket, std::string region,
                                      std::string endpoint) {
  return std::make_unique<S3Storage>(std::move(accessKey), std::move(secretKey), std::move(bucket),
                                     std::move(region), std::move(endpoint));
}

}  // namespace brennix::storage::s3
