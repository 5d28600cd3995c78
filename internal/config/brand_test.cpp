#include "internal/config/brand.h"

#include <gtest/gtest.h>

namespace brennix::config {
namespace {

bool SameBrand(const BrandConfig& a, const BrandConfig& b) {
  return a.ProductName == b.ProductName && a.CompanyName == b.CompanyName &&
         a.ServerURL == b.ServerURL && a.UpdateURL == b.UpdateURL && a.SupportURL == b.SupportURL &&
         a.LogoFile == b.LogoFile;
}

TEST(BrandTest, DefaultsWithoutAFile) {
  BrandConfig d = DefaultBrand();
  EXPECT_EQ(d.ProductName, "Brennix");
  EXPECT_EQ(d.CompanyName, "Brennix");
  EXPECT_EQ(d.ServerURL, DefaultPlatformURL());
  EXPECT_EQ(d.UpdateURL, DefaultUpdateURL());
  EXPECT_EQ(d.SupportURL, "");
  EXPECT_EQ(d.LogoFile, "");
  // No brand.json lies beside the test program.
  EXPECT_TRUE(SameBrand(LoadBrand(), d));
}

TEST(BrandTest, JSONOverlaysTheDefaults) {
  for (const char* bad : {"", "{", "not json", "[1,2]", "\"text\""}) {
    EXPECT_TRUE(SameBrand(BrandFromJSON(bad), DefaultBrand())) << bad;
  }
  BrandConfig b = BrandFromJSON(R"({"product_name": "数据卫士", "company_name": 5,
      "support_url": "https://help.example", "logo_file": null, "extra": "x"})");
  EXPECT_EQ(b.ProductName, "数据卫士");
  EXPECT_EQ(b.CompanyName, "Brennix") << "a key of the wrong type is skipped";
  EXPECT_EQ(b.SupportURL, "https://help.example");
  EXPECT_EQ(b.LogoFile, "");
  EXPECT_EQ(b.ServerURL, DefaultPlatformURL());
}

TEST(BrandTest, URLRules) {
  const std::vector<std::string> legacy = {"https://old.example", "https://older.example"};
  struct Missing {
    std::string address;
    bool want;
  };
  for (const auto& c : std::vector<Missing>{{"", true},
                                            {"  ", true},
                                            {" HTTPS://OLD.example// ", true},
                                            {"https://older.example", true},
                                            {"https://old.example/x", false},
                                            {"https://mine.example", false}}) {
    EXPECT_EQ(isMissingOrLegacyURL(c.address, legacy), c.want) << c.address;
  }

  struct Should {
    std::string current, brand;
    bool want;
  };
  const std::string def = "https://default.example";
  for (const auto& c : std::vector<Should>{
           {"", "https://brand.example", true},
           {"https://default.example/", "https://brand.example", true},
           {"https://DEFAULT.example", "https://brand.example", true},
           {"https://old.example", "https://brand.example", true},
           {"https://mine.example", "https://brand.example", false},
           {"https://default.example", "  ", false},
           {"https://brand.example/", "https://brand.example", false},
           // Only the case differs: the brand's spelling is taken.
           {"https://BRAND.example", "https://brand.example", false},
       }) {
    EXPECT_EQ(shouldApplyBrandURL(c.current, c.brand, def, legacy), c.want)
        << c.current << " <- " << c.brand;
  }
}

TEST(BrandTest, ApplyFillsOnlyWhatTheUserLeftAlone) {
  BrandConfig defaults = DefaultBrand();

  // The default name counts as changed even though it stays the same.
  Config c = Default();
  EXPECT_TRUE(applyBrandDefaults(&c, &defaults));
  EXPECT_EQ(c, Default());

  c.App.Name = "Shop backup";
  EXPECT_FALSE(applyBrandDefaults(&c, &defaults));
  EXPECT_FALSE(applyBrandDefaults(nullptr, &defaults));
  EXPECT_FALSE(applyBrandDefaults(&c, nullptr));

  BrandConfig blank_name = BrandFromJSON(R"({"product_name": "   "})");
  c = Default();
  c.App.Name = " ";
  EXPECT_FALSE(applyBrandDefaults(&c, &blank_name));
  EXPECT_EQ(c.App.Name, " ");

  BrandConfig named = BrandFromJSON(R"({"product_name": "  数据卫士 "})");
  c.App.Name = "brennix";
  EXPECT_TRUE(applyBrandDefaults(&c, &named));
  EXPECT_EQ(c.App.Name, "数据卫士");

  // Only a server address: both addresses follow it.
  BrandConfig server_only = BrandFromJSON(R"({"server_url": "https://brand.example/ "})");
  c = Default();
  c.App.Name = "Shop";
  EXPECT_TRUE(applyBrandDefaults(&c, &server_only));
  EXPECT_EQ(c.License.ServerURL, "https://brand.example");
  EXPECT_EQ(c.Updater.UpdateURL, "https://brand.example/v1/updates/check");
  EXPECT_FALSE(applyBrandDefaults(&c, &server_only)) << "nothing left to change";

  // Addresses the user set stay; a legacy one is replaced.
  c = Default();
  c.App.Name = "Shop";
  c.License.ServerURL = "https://mine.example";
  c.Updater.UpdateURL = LegacyUpdateURLs()[1] + "/";
  EXPECT_TRUE(applyBrandDefaults(&c, &server_only));
  EXPECT_EQ(c.License.ServerURL, "https://mine.example");
  EXPECT_EQ(c.Updater.UpdateURL, "https://brand.example/v1/updates/check");

  // An explicit update address wins over the derived one.
  BrandConfig both = BrandFromJSON(
      R"({"server_url": "https://brand.example", "update_url": "https://upd.example/check/"})");
  c = Default();
  c.App.Name = "Shop";
  EXPECT_TRUE(applyBrandDefaults(&c, &both));
  EXPECT_EQ(c.Updater.UpdateURL, "https://upd.example/check");
}

}  // namespace
}  // namespace brennix::config
