#include "internal/backup/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/storage/storagetest/memory.h"

namespace brennix::backup {
namespace {

using storagetest::CountingStorage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Context kCtx = base::Context::Background();
// SHA-256 of "abc".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Built after the test main has pinned the time zone.
base::Time Now() { return base::LocalDate(2024, 3, 5, 3, 0, 0); }

StorageListing ListingOf(std::initializer_list<std::pair<std::string, int64_t>> objects) {
  StorageListing listing;
  for (const auto& [key, size] : objects) listing[key] = {key, size, {}};
  return listing;
}

TEST(HealthTest, StatusesAndIssues) {
  CountingStorage s(nullptr, "s3");
  s.Put("k.bak", "abc");
  auto check = [&](const StorageListing& listing, bool hash, int64_t size,
                   const std::string& digest, std::vector<BackupDependency> deps = {}) {
    return checkBackupFile(kCtx, s, Now(), listing, hash, "k.bak", size, digest, deps);
  };
  const std::string other(64, 'e');

  auto missing = check({}, true, 3, kAbc);
  EXPECT_EQ(missing.Status, "missing");
  EXPECT_THAT(missing.Issues, ElementsAre("backup object is missing"));
  EXPECT_THAT(s.downloads, IsEmpty());

  auto short_ok = check(ListingOf({{"k.bak", 90}}), true, 100, kAbc);
  EXPECT_EQ(short_ok.Status, "error");
  EXPECT_THAT(short_ok.Issues, ElementsAre("size mismatch: expected 100, got 90"));
  auto short_bad = check(ListingOf({{"k.bak", 90}}), true, 100, other);
  EXPECT_EQ(short_bad.Status, "checksum_failed");
  EXPECT_THAT(short_bad.Issues,
              ElementsAre("size mismatch: expected 100, got 90", "sha256 mismatch"));

  // Without a sidecar the object is hashed but there is nothing to compare with.
  auto no_sidecar = check(ListingOf({{"k.bak", 3}}), true, 3, "");
  EXPECT_EQ(no_sidecar.Status, "unchecked");
  EXPECT_TRUE(no_sidecar.ChecksumVerified);
  EXPECT_EQ(no_sidecar.ActualSHA256, kAbc);

  s.Put("k.bak.sha256", " " + base::ToUpper(kAbc) + "  k.bak\n");
  auto not_hashed = check(ListingOf({{"k.bak", 3}}), false, 3, "");
  EXPECT_EQ(not_hashed.Status, "unchecked");
  EXPECT_EQ(not_hashed.ExpectedSHA256, kAbc);
  EXPECT_FALSE(not_hashed.ChecksumVerified);
  auto ok = check(ListingOf({{"k.bak", 3}}), true, 0, "");
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_THAT(ok.Issues, IsEmpty());
  // The caller's digest wins over the sidecar's.
  EXPECT_EQ(check(ListingOf({{"k.bak", 3}}), true, 3, " " + other + " ").Status, "checksum_failed");

  auto deps = check(ListingOf({{"k.bak", 3}, {"d/full.bak", 1}}), true, 3, "",
                    {{"/d/full.bak/"}, {" "}, {"d\\full.bak"}, {"d/gone.bak"}, {"d/also.bak"}});
  EXPECT_EQ(deps.Status, "dependency_missing");
  EXPECT_THAT(deps.Issues, ElementsAre("dependency missing: d/gone.bak"));
  EXPECT_EQ(deps.Dependencies.size(), 5u);

  s.broken_key = "k.bak";
  auto broken = check(ListingOf({{"k.bak", 3}}), true, 3, "");
  EXPECT_EQ(broken.Status, "error");
  EXPECT_THAT(broken.Issues,
              ElementsAre("checksum download failed: s3 get k.bak: connection reset"));
}

TEST(HealthTest, JSONForm) {
  CountingStorage s(nullptr, "cos");
  s.Put("k.bak", "abc");
  auto c = checkBackupFile(kCtx, s, Now(), ListingOf({{"k.bak", 3}}), true, "k.bak", 3, "",
                           {{"d/full.bak"}});
  EXPECT_EQ(
      ToJSON(c).dump(),
      R"({"key":"k.bak","size":3,"expectedSize":3,"actualSha256":")" + kAbc +
          R"(","expectedSha256":"","storageType":"cos","status":"dependency_missing",)"
          R"("issues":["dependency missing: d/full.bak"],"dependencies":[{"key":"d/full.bak"}],)"
          R"("checkedAt":"2024-03-05T03:00:00+08:00","checksumVerified":true})");
}

}  // namespace
}  // namespace brennix::backup
