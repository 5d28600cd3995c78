// The brand file: brand.json beside the executable can give the installation another product
// name and other platform addresses without a new build. A brand value never overrides a value
// the user set: it fills in only where the configuration holds nothing, the default, or a legacy
// address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace brennix::config {

struct BrandConfig {
  std::string ProductName{};
  std::string CompanyName{};
  std::string ServerURL{};
  std::string UpdateURL{};
  std::string SupportURL{};
  std::string LogoFile{};
};

// The values used when the file or a key is absent.
BrandConfig DefaultBrand();

// The brand of this installation, read afresh on every call; never fails: an unreadable file, or
// one that is not a JSON object, gives the defaults.
BrandConfig LoadBrand();
// The same for the brand.json in dir.
BrandConfig LoadBrandFrom(const std::string& dir);

// The defaults overlaid with the keys of one brand.json text that hold texts; keys of another
// type, and texts that are not JSON objects, change nothing.
BrandConfig BrandFromJSON(std::string_view text);

// The two platform base addresses of earlier versions, and their update-check addresses (each
// base followed by "/v1/updates/check"). Build settings, like the default address.
const std::vector<std::string>& LegacyPlatformURLs();
const std::vector<std::string>& LegacyUpdateURLs();

// Addresses compare trimmed of white space and of every trailing "/", ignoring letter case.
// True when address is blank or one of legacy.
bool isMissingOrLegacyURL(std::string_view address, const std::vector<std::string>& legacy);

// Whether a brand address should replace current: never for a blank brand address or when
// current already is the brand address (letter case counts there); yes when current is blank,
// the default address or a legacy one; otherwise the user set it and it stays.
bool shouldApplyBrandURL(std::string_view current, std::string_view brand,
                         std::string_view default_url, const std::vector<std::string>& legacy);

// Fills the product name and the platform addresses from brand where the configuration holds
// nothing, the default or a legacy value; true when something changed. A default application
// name always counts as a change when the brand has a product name, even when it stays the same.
// Either argument absent: false.
bool applyBrandDefaults(Config* cfg, const BrandConfig* brand);

}  // namespace brennix::config
