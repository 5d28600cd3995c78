// The Kodo backend: Qiniu Kodo through its S3-compatible interface. It is the S3 backend under
// another Type() and with Kodo's regions and endpoints as defaults; every request is an S3
// request signed for the region id (so a listing failure still reads "s3 list failed: ...").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/storage/s3/s3.h"

namespace brennix::storage::kodo {

// The provider's public domain: region R's endpoint is https://s3-R.<domain>.
inline constexpr std::string_view kPublicDomain = "qiniucs.com";

// Display names and region ids, in the order the settings offer them.
const std::vector<std::pair<std::string, std::string>>& RegionNames();

// The region id of a display name; any other text (a region id) unchanged.
std::string normalizeRegion(const std::string& region);
// The S3-compatible endpoint of a region id (the table's, or the same pattern for a newer id).
std::string RegionEndpoint(const std::string& region_id);

class KodoStorage : public s3::S3Storage {
 public:
  KodoStorage(std::string accessKey, std::string secretKey, std::string bucket, std::string region,
              std::string endpoint);
  std::string Type() const override { return "kodo"; }
};

inline std::unique_ptr<KodoStorage> New(std::string accessKey, std::string secretKey,
                                        std::string bucket, std::string region,
                                        std::string endpoint) {
  return std::make_unique<KodoStorage>(std::move(accessKey), std::move(secretKey),
                                       std::move(bucket), std::move(region), std::move(endpoint));
}

}  // namespace brennix::storage::kodo
