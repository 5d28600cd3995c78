// The S3 backend against a real peer: OpenStack Swift's S3 layer, which a CTest fixture starts
// (scripts/testservers/swift.sh). Outside ctest every case skips.
//
// Swift checks SigV4 for real and does multipart uploads and ListObjectsV2 paging (its listings
// page every 2 keys here), but has no object lock: a retention header is silently ignored, so
// the object-lock cases stay with the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "internal/base/reader_length.h"
#include "internal/storage/s3/s3.h"
#include "internal/storage/storagetest/conformance.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/storage/storagetest/sources.h"
#include "internal/testutil/testutil.h"

namespace brennix::storage::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kCtx = base::Context::Background();

struct Peer {
  std::string endpoint, access_key, secret_key, region;
  std::string why_not;  // set when there is no peer
  bool fatal = false;   // and that is a failure, not a skip (see testutil::TestServer)
};

const Peer& SwiftPeer() {
  static const Peer peer = [] {
    Peer p;
    const auto& server = testutil::FindTestServer("swift");
    p.why_not = server.error;
    p.fatal = server.fatal;
    p.endpoint = server.get("ENDPOINT");
    p.access_key = server.get("ACCESS_KEY");
    p.secret_key = server.get("SECRET_KEY");
    p.region = server.get("REGION");
    if (p.why_not.empty() && p.endpoint.empty()) {
      p.why_not = "Swift's server info has no endpoint";
      p.fatal = true;
    }
    return p;
  }();
  return peer;
}

// A fresh bucket for every case, made with a signed PUT of the bucket's address.
Result<std::unique_ptr<S3Storage>> FreshBucket() {
  static std::atomic<int> counter{0};
  const Peer& p = SwiftPeer();
  std::string bucket = "t" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  auto s = New(p.access_key, p.secret_key, bucket, p.region, p.endpoint);
  S3Storage::Call call;
  call.method = "PUT";
  auto res = s->doRequestWith(kCtx, s->http_client(), call);
  if (!res) return base::Fail(res.error());
  if (res->status != 200) {
    return base::Fail("create bucket " + bucket + ": " + std::to_string(res->status) + " " +
                      res->body);
  }
  return s;
}

const bool registered = storagetest::RegisterConformance(
    "S3Swift",
    [] {
      storagetest::Target t;
      if (!SwiftPeer().why_not.empty()) {
        if (SwiftPeer().fatal) ADD_FAILURE() << SwiftPeer().why_not;
        t.skip_reason = SwiftPeer().why_not;
        return t;
      }
      auto s = FreshBucket();
      if (!s) {
        t.skip_reason = s.error().message();
        ADD_FAILURE() << s.error().message();
        return t;
      }
      t.storage = std::move(*s);
      return t;
    },
    [] {
      storagetest::Capabilities caps;
      caps.type = "s3";
      caps.delete_missing_fails = false;
      return caps;
    }());

class SwiftS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SwiftPeer().fatal) FAIL() << SwiftPeer().why_not;
    if (!SwiftPeer().why_not.empty()) GTEST_SKIP() << SwiftPeer().why_not;
    auto s = FreshBucket();
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
  }
  std::unique_ptr<S3Storage> s_;
};

class SizedReader : public base::StringReader, public base::LengthTeller {
 public:
  explicit SizedReader(const std::string& data) : StringReader(data), left_(data.size()) {}
  base::IoResult Read(std::span<char> buf) override {
    auto r = StringReader::Read(buf);
    left_ -= static_cast<int64_t>(r.n);
    return r;
  }
  int64_t RemainingLength() const override { return left_; }

 private:
  int64_t left_;
};

using storagetest::StringSource;

TEST_F(SwiftS3, KeysWithReservedCharactersAndPaging) {
  std::vector<std::string> keys = {
      "ReportServer$SQLEXPRESS/db 1.bak", "ReportServer$SQLEXPRESS/a+b=c,d;e:f@g&h.bak",
      "ReportServer$SQLEXPRESS/备份 数据.zip", "ReportServer$SQLEXPRESS/x~y(1)'!*.bak",
      "ReportServer$SQLEXPRESS/z"};
  for (const auto& key : keys) {
    SizedReader r("data of " + key);
    ASSERT_FALSE(s_->Upload(kCtx, key, r)) << key;
  }
  // The service's pages hold two keys, so the listing below takes three pages.
  S3Storage::Call page;
  page.method = "GET";
  page.query = "list-type=2";
  auto first = s_->doRequestWith(kCtx, s_->http_client(), page);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(first->body, HasSubstr("<IsTruncated>true</IsTruncated>"));

  auto res = s_->List(kCtx, "ReportServer$SQLEXPRESS/");
  ASSERT_FALSE(res.err) << res.err.message();
  std::vector<std::string> got;
  for (const auto& f : res.files) got.push_back(f.Key);
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (const auto& key : keys) {
    base::StringWriter w;
    ASSERT_FALSE(s_->Download(kCtx, key, w)) << key;
    EXPECT_EQ(w.str(), "data of " + key);
  }
}

TEST_F(SwiftS3, MultipartResumesFromTheCheckpoint) {
  std::string data(5 * 64 * 1024 + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  StringSource src(data);
  MultipartUploadOptions opts;
  opts.PartSize = 64 * 1024;
  auto checkpoint = std::make_shared<storagetest::MemoryCheckpoint>();
  opts.Checkpoint = checkpoint;

  // Interrupt after two parts: the third part's request meets an ended context.
  auto [ctx, cancel] = base::WithCancel(kCtx);
  int parts_done = 0;
  opts.OnProgress = [&, cancel = cancel](int64_t, int64_t) {
    if (++parts_done == 2) cancel();
  };
  Error err = s_->UploadMultipart(ctx, "mp/obj.bak", src, opts);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("上传分片 3/6 失败: "));
  auto saved = checkpoint->Load(kCtx, "mp/obj.bak", src.Size());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->Parts.size(), 2u);

  opts.OnProgress = nullptr;
  ASSERT_FALSE(s_->UploadMultipart(kCtx, "mp/obj.bak", src, opts));
  base::StringWriter w;
  ASSERT_FALSE(s_->Download(kCtx, "mp/obj.bak", w));
  EXPECT_TRUE(w.str() == data) << "downloaded " << w.str().size() << " bytes";
  EXPECT_FALSE(checkpoint->Load(kCtx, "mp/obj.bak", src.Size()).value());
}

TEST_F(SwiftS3, RefusalsCarryTheServiceAnswer) {
  const Peer& p = SwiftPeer();
  S3Storage wrong(p.access_key, "not-the-secret", s_->bucket_name(), p.region, p.endpoint);
  EXPECT_FALSE(wrong.Ping(kCtx));  // answered, so reachable
  SizedReader r("x");
  Error err = wrong.Upload(kCtx, "k", r);
  EXPECT_THAT(err.message(), StartsWith("s3 upload failed: 403 "));
  EXPECT_THAT(err.message(), HasSubstr("SignatureDoesNotMatch"));

  base::StringWriter w;
  EXPECT_EQ(s_->Download(kCtx, "missing", w).message(), "s3 download failed: 404");
}

}  // namespace
}  // namespace brennix::storage::s3
