#include "internal/config/brand.h"

#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/platform/files.h"

#ifndef BRENNIX_LEGACY_PLATFORM_URL_1
#define BRENNIX_LEGACY_PLATFORM_URL_1 "https://api.brennix.invalid"
#endif
#ifndef BRENNIX_LEGACY_PLATFORM_URL_2
#define BRENNIX_LEGACY_PLATFORM_URL_2 "https://cloud.brennix.invalid"
#endif

namespace brennix::config {
namespace {

constexpr std::string_view kUpdatePath = "/v1/updates/check";

std::string NormalizeURL(std::string_view s) { return base::TrimRight(base::TrimSpace(s), "/"); }

bool SameURL(std::string_view a, std::string_view b) {
  return base::EqualFold(NormalizeURL(a), NormalizeURL(b));
}

}  // namespace

BrandConfig DefaultBrand() {
  return BrandConfig{.ProductName = "Brennix",
                     .CompanyName = "Brennix",
                     .ServerURL = std::string(DefaultPlatformURL()),
                     .UpdateURL = DefaultUpdateURL(),
                     .SupportURL = "",
                     .LogoFile = ""};
}

BrandConfig BrandFromJSON(std::string_view text) {
  BrandConfig b = DefaultBrand();
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return b;
  const nlohmann::json& doc = *parsed;
  const std::pair<const char*, std::string*> keys[] = {
      {"product_name", &b.ProductName}, {"company_name", &b.CompanyName},
      {"server_url", &b.ServerURL},     {"update_url", &b.UpdateURL},
      {"support_url", &b.SupportURL},   {"logo_file", &b.LogoFile},
  };
  for (const auto& [key, field] : keys) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) *field = it->get<std::string>();
  }
  return b;
}

BrandConfig LoadBrand() {
  auto dir = platform::ExecutableDir();
  if (!dir) return DefaultBrand();
  return LoadBrandFrom(*dir);
}

BrandConfig LoadBrandFrom(const std::string& dir) {
  auto text = platform::ReadFile(platform::JoinPath(dir, "brand.json"));
  if (!text) return DefaultBrand();
  return BrandFromJSON(*text);
}

const std::vector<std::string>& LegacyPlatformURLs() {
  static const std::vector<std::string> kURLs = {BRENNIX_LEGACY_PLATFORM_URL_1,
                                                 BRENNIX_LEGACY_PLATFORM_URL_2};
  return kURLs;
}

const std::vector<std::string>& LegacyUpdateURLs() {
  static const std::vector<std::string> kURLs = [] {
    std::vector<std::string> out;
    for (const auto& u : LegacyPlatformURLs()) out.push_back(u + std::string(kUpdatePath));
    return out;
  }();
  return kURLs;
}

bool isMissingOrLegacyURL(std::string_view address, const std::vector<std::string>& legacy) {
  if (base::TrimSpace(address).empty()) return true;
  for (const auto& l : legacy) {
    if (SameURL(address, l)) return true;
  }
  return false;
}

bool shouldApplyBrandURL(std::string_view current, std::string_view brand,
                         std::string_view default_url, const std::vector<std::string>& legacy) {
  if (base::TrimSpace(brand).empty()) return false;
  if (NormalizeURL(current) == NormalizeURL(brand)) return false;
  return isMissingOrLegacyURL(current, legacy) || SameURL(current, default_url);
}

bool applyBrandDefaults(Config* cfg, const BrandConfig* brand) {
  if (cfg == nullptr || brand == nullptr) return false;
  bool changed = false;

  std::string product = base::TrimSpace(brand->ProductName);
  std::string name = base::TrimSpace(cfg->App.Name);
  if (!product.empty() && (name.empty() || base::EqualFold(name, "Brennix"))) {
    cfg->App.Name = product;
    changed = true;
  }

  std::string s = NormalizeURL(brand->ServerURL);
  std::string u = NormalizeURL(brand->UpdateURL);
  // A brand that moves the server but names no update address of its own (LoadBrand then holds
  // the default one) checks for updates on its own server too.
  bool own_server = !s.empty() && !SameURL(s, DefaultPlatformURL());
  if (!s.empty() && (u.empty() || (own_server && SameURL(u, DefaultUpdateURL())))) {
    u = s + std::string(kUpdatePath);
  }
  if (shouldApplyBrandURL(cfg->License.ServerURL, s, DefaultPlatformURL(), LegacyPlatformURLs())) {
    cfg->License.ServerURL = s;
    changed = true;
  }
  if (shouldApplyBrandURL(cfg->Updater.UpdateURL, u, DefaultUpdateURL(), LegacyUpdateURLs())) {
    cfg->Updater.UpdateURL = u;
    changed = true;
  }
  return changed;
}

}  // namespace brennix::config
