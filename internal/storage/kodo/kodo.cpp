/*
 * Resolves a configured region, given as a display name or an id, and an optional endpoint into
 * the values the S3 base class is constructed with; that class does the rest.
 */
#include "internal/storage/kodo/kodo.h"

#include <fmt/format.h>

namespace brennix::storage::kodo {

const std::vector<std::pair<std::string, std::string>>& RegionNames() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"华东-浙江", "cn-east-1"},      {"华东-浙江2", "cn-east-2"},
      {"华北-河北", "cn-north-1"},     {"华南-广东", "cn-south-1"},
      {"北美-洛杉矶", "us-north-1"},   {"亚太-新加坡", "ap-southeast-1"},
      {"亚太-河内", "ap-southeast-2"}, {"亚太-胡志明", "ap-southeast-3"},
  };
  return table;
}

std::string normalizeRegion(const std::string& region) {
  for (const auto& [name, id] : RegionNames()) {
    if (region == name) return id;
  }
  return region;
}

std::string RegionEndpoint(const std::string& region_id) {
  return fmt::format("https://s3-{}.{}", region_id, kPublicDomain);
}

namespace {

// A configured endpoint wins over the region's and is passed on as written.
std::string EndpointFor(const std::string& region_id, std::string endpoint) {
  return endpoint.empty() ? RegionEndpoint(region_id) : std::move(endpoint);
}

}  // namespace

KodoStorage::KodoStorage(std::string accessKey, std::string secretKey, std::string bucket,
                         std::string region, std::string endpoint)
    : s3::S3Storage(std::move(accessKey), std::move(secretKey), std::move(bucket),
                    normalizeRegion(region), EndpointFor(normalizeRegion(region), endpoint)) {}

}  // namespace brennix::storage::kodo
