/*
 * Checks that the Kodo backend is the S3 backend with other defaults, mostly by running it against
 * an in-process fake S3 server set to cn-north-1. The shared conformance suite is registered for
 * it, and the tests below add the region table, the signing scope and multipart uploads. Stores
 * are built from the fake's own credentials and endpoint, so the region text is what varies
 * between them.
 */
#include "internal/storage/kodo/kodo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/storage/storagetest/conformance.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testfake/s3_fake.h"

namespace brennix::storage::kodo {
namespace {

using testfake::FakeS3Options;
using testfake::FakeS3Server;
using ::testing::StartsWith;

const base::Context kCtx = base::Context::Background();

// The fake checks that signatures are scoped to the region id, not the display name.
FakeS3Options NorthOptions() {
  FakeS3Options o;
  o.region = "cn-north-1";
  o.page_size = 2;
  return o;
}

std::unique_ptr<KodoStorage> For(const FakeS3Server& fake, const std::string& region) {
  return New(fake.options().access_key, fake.options().secret_key, "bk", region, fake.Endpoint());
}

// Initializing this constant performs the registration, before main runs. Each target gets its own
// fake, so no objects carry over between targets.
const bool registered = storagetest::RegisterConformance(
    "KodoFake",
    [] {
      auto fake = std::make_shared<FakeS3Server>(NorthOptions());
      storagetest::Target t;
      t.storage = For(*fake, "华北-河北");
      // The store is given only the fake's endpoint, so the target has to own the server for as
      // long as it is used.
      t.keep_alive = fake;
      return t;
    },
    [] {
      storagetest::Capabilities caps;
      caps.type = "kodo";
      caps.delete_missing_fails = false;
      return caps;
    }());

TEST(KodoNew, RegionsAndEndpoints) {
  struct Case {
    std::string region, endpoint, want_region, want_endpoint;
  };
  std::vector<Case> cases = {
      {"华北-河北", "", "cn-north-1", "https://s3-cn-north-1.qiniucs.com"},
      {"cn-east-2", "", "cn-east-2", "https://s3-cn-east-2.qiniucs.com"},
      {"亚太-胡志明", "", "ap-southeast-3", "https://s3-ap-southeast-3.qiniucs.com"},
      {"cn-northwest-1", "", "cn-northwest-1", "https://s3-cn-northwest-1.qiniucs.com"},
      {"华东-浙江", "kodo.example.com:9000/", "cn-east-1", "https://kodo.example.com:9000"},
      {"华东-浙江", "http://127.0.0.1:9000", "cn-east-1", "http://127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    KodoStorage k("ak", "sk", "bk", c.region, c.endpoint);
    EXPECT_EQ(k.region_id(), c.want_region) << c.region;
    EXPECT_EQ(k.endpoint_url(), c.want_endpoint) << c.region;
    EXPECT_EQ(k.Type(), "kodo");
  }
  EXPECT_EQ(RegionNames().size(), 8u);
}

TEST(KodoRequests, AreS3RequestsScopedToTheRegionId) {
  FakeS3Server fake(NorthOptions());
  auto k = For(fake, "华北-河北");
  ASSERT_FALSE(k->Ping(kCtx));
  fake.PutObject("bk", "a", "x");
  auto listed = k->List(kCtx, "");
  ASSERT_FALSE(listed.err) << listed.err.message();
  // This runs before the wrongly scoped store below sends anything, since a refused request in the
  // log would not meet these expectations.
  for (const auto& r : fake.Requests()) {
    EXPECT_EQ(r.auth_code, "");
    EXPECT_NE(r.Header("Authorization")->find("/cn-north-1/s3/aws4_request"), std::string::npos);
  }

  // A text that is neither a display name nor the service's region is refused by the service,
  // and the failure reads as the S3 backend's.
  auto wrong = For(fake, "华北");
  auto res = wrong->List(kCtx, "");
  EXPECT_THAT(res.err.message(), StartsWith("s3 list failed: 400 "));
}

TEST(KodoMultipart, IsTheS3Adapter) {
  FakeS3Options o = NorthOptions();
  // With 2048-byte parts, 5000 bytes split into 2048, 2048 and 904; the last part may fall below
  // the 1024 minimum, as S3 permits.
  o.min_part_size = 1024;
  FakeS3Server fake(o);
  auto k = For(fake, "华北-河北");
  k->SetObjectLock(3);
  std::string data(5000, 'k');
  class Source : public MultipartReader {
   public:
    explicit Source(std::string d) : r_(std::move(d)) {}
    base::IoResult ReadAt(std::span<char> buf, int64_t off) override { return r_.ReadAt(buf, off); }
    int64_t Size() const override { return r_.Size(); }

   private:
    base::StringReader r_;
  } src(data);
  MultipartUploadOptions opts;
  opts.PartSize = 2048;
  opts.Checkpoint = std::make_shared<storagetest::MemoryCheckpoint>();
  // Reached through the capability lookup, which shows that the interface inherited from the S3
  // backend is still found on a KodoStorage.
  ASSERT_FALSE(FindCapability<MultipartUploader>(*k)->UploadMultipart(kCtx, "big", src, opts));
  auto obj = fake.Object("bk", "big");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data, data);
  EXPECT_EQ(obj->lock_mode, "COMPLIANCE");
}

}  // namespace
}  // namespace brennix::storage::kodo
