#include "internal/storage/s3/s3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/base/reader_length.h"
#include "internal/logger/logger.h"
#include "internal/storage/s3/sigv4.h"
#include "internal/storage/storagetest/conformance.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/storage/storagetest/sources.h"
#include "internal/testfake/object_store_suite.h"
#include "internal/testfake/s3_fake.h"
#include "internal/testutil/testutil.h"

namespace brennix::storage::s3 {
namespace {

using namespace std::chrono_literals;
using storagetest::SizedReader;
using storagetest::StringSource;
using testfake::FakeS3Options;
using testfake::FakeS3Server;
using testfake::Fault;
using testfake::FaultKind;
using testfake::FaultRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tells no length and yields a few bytes at a time, like a pipe.
class PipeReader : public base::Reader {
 public:
  explicit PipeReader(std::string data) : data_(std::move(data)) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, base::ErrEOF};
    size_t n = std::min<size_t>({buf.size(), 4096, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string Pattern(size_t n) { return storagetest::Pattern(n, 7); }

std::unique_ptr<S3Storage> For(const FakeS3Server& fake, std::string secret = "") {
  const auto& o = fake.options();
  auto s =
      New(o.access_key, secret.empty() ? o.secret_key : secret, "bk", o.region, fake.Endpoint());
  if (o.tls) {
    base::HttpClientOptions options;
    options.extra_root_pems = {o.tls->ca_pem};
    options.timeout = kRequestTimeout;
    s->SetHttpClient(*base::HttpClient::New(options));
  }
  return s;
}

const base::Context kCtx = base::Context::Background();

// ---- the shared conformance suite, against the fake over HTTP and over HTTPS ----

storagetest::Capabilities S3Caps() {
  storagetest::Capabilities caps;
  caps.type = "s3";
  caps.folder_prefixes = false;
  caps.delete_missing_fails = false;  // the service answers 204 for a missing key
  return caps;
}

const bool registered_http = storagetest::RegisterConformance(
    "S3Fake",
    [] {
      FakeS3Options o;
      o.page_size = 2;  // every listing of more than two keys pages
      auto fake = std::make_shared<FakeS3Server>(o);
      storagetest::Target t;
      t.storage = For(*fake);
      t.keep_alive = fake;
      return t;
    },
    S3Caps());

const bool registered_https = storagetest::RegisterConformance(
    "S3FakeTls",
    [] {
      auto dir = std::make_shared<testutil::TempDir>();
      auto certs = testutil::MakeTestCertificates(dir->path());
      storagetest::Target t;
      if (!certs) {
        t.skip_reason = certs.error().message();
        return t;
      }
      FakeS3Options o;
      o.tls = *certs;
      auto fake = std::make_shared<FakeS3Server>(o);
      t.storage = For(*fake);
      t.keep_alive = std::make_shared<std::pair<decltype(dir), decltype(fake)>>(dir, fake);
      return t;
    },
    S3Caps());

// ---- construction and addresses ----

TEST(S3New, NormalisesTheEndpoint) {
  struct Case {
    std::string endpoint, region, want;
  };
  std::vector<Case> cases = {
      {"192.0.2.10:9000", "us-east-1", "https://192.0.2.10:9000"},
      {"http://192.0.2.10:9000/", "us-east-1", "http://192.0.2.10:9000"},
      {"  https://s3.example.com//  ", "us-east-1", "https://s3.example.com"},
      {"", "eu-west-1", "https://s3.eu-west-1.amazonaws.com"},
      {"", " eu-west-1 ", "https://s3.eu-west-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    S3Storage s(" ak ", " sk ", " bk", c.region, c.endpoint);
    EXPECT_EQ(s.endpoint_url(), c.want) << c.endpoint;
    EXPECT_EQ(s.bucket_name(), " bk");  // the bucket is kept as given
  }
}

TEST(S3Address, KeysAreEscapedTheSigV4Way) {
  S3Storage s("ak", "sk", "bk", "us-east-1", "http://127.0.0.1:9000/ignored/path");
  struct Case {
    std::string key, want;
  };
  std::vector<Case> cases = {
      {"a/b c.zip", "http://127.0.0.1:9000/bk/a/b%20c.zip"},
      {"ReportServer$SQLEXPRESS/x+y=z,;:@&.bak",
       "http://127.0.0.1:9000/bk/ReportServer%24SQLEXPRESS/x%2By%3Dz%2C%3B%3A%40%26.bak"},
      {"备份/数据.zip", "http://127.0.0.1:9000/bk/%E5%A4%87%E4%BB%BD/%E6%95%B0%E6%8D%AE.zip"},
      {"a-b_c.d~e", "http://127.0.0.1:9000/bk/a-b_c.d~e"},
      {"", "http://127.0.0.1:9000/bk"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.objectURL(c.key), c.want) << c.key;
}

// ---- requests as the service sees them ----

TEST(S3Requests, KeysWithReservedCharactersRoundTrip) {
  FakeS3Server fake;
  auto s = For(fake);
  for (std::string key : {"ReportServer$SQLEXPRESS/db 1.bak", "a+b=c,d;e:f@g&h.bak",
                          "备份/数据 文件.zip", "x~y/(1)'!*.bak"}) {
    SizedReader r("data of " + key);
    ASSERT_FALSE(s->Upload(kCtx, key, r)) << key;
    ASSERT_TRUE(fake.Object("bk", key)) << key;
    base::StringWriter w;
    ASSERT_FALSE(s->Download(kCtx, key, w)) << key;
    EXPECT_EQ(w.str(), "data of " + key);
    auto listed = s->List(kCtx, key.substr(0, 3));
    ASSERT_FALSE(listed.err) << listed.err.message();
    ASSERT_EQ(listed.files.size(), 1u);
    EXPECT_EQ(listed.files[0].Key, key);
    ASSERT_FALSE(s->Delete(kCtx, key)) << key;
  }
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.auth_code, "") << r.method << " " << r.target;
}

TEST(S3Requests, UploadDeclaresItsLength) {
  FakeS3Server fake;
  auto s = For(fake);
  const std::string big = Pattern(9 * 1024 * 1024);  // past the read-ahead
  struct Case {
    std::string name;
    std::unique_ptr<base::Reader> reader;
    bool want_length;
  };
  std::vector<Case> cases;
  cases.push_back({"stream that tells its length", std::make_unique<SizedReader>(big), true});
  cases.push_back({"short stream that does not", std::make_unique<PipeReader>("short"), true});
  cases.push_back({"long stream that does not", std::make_unique<PipeReader>(big), false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    Error err = s->Upload(kCtx, "len/obj", *c.reader);
    auto puts = fake.Requests("PutObject");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].Header("Content-Length").has_value(), c.want_length);
    if (c.want_length) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // Like the service, the fake refuses a body without a length.
      EXPECT_THAT(err.message(), StartsWith("s3 upload failed: 411 "));
      EXPECT_THAT(err.message(), HasSubstr("MissingContentLength"));
    }
  }
}

TEST(S3Requests, ObjectLockHeadersOnlyWhenSet) {
  FakeS3Server fake;
  auto s = For(fake);
  base::FakeClock clock(base::Time::Date(2030, 1, 24, 8, 0, 0, 0, 8 * 3600));
  s->SetClock(&clock);

  SizedReader plain("x");
  ASSERT_FALSE(s->Upload(kCtx, "lock/plain", plain));
  EXPECT_EQ(fake.Object("bk", "lock/plain")->lock_mode, "");
  EXPECT_THAT(fake.Requests("PutObject")[0].SignedHeaders(),
              ElementsAre("content-type", "host", "x-amz-content-sha256", "x-amz-date"));

  s->SetObjectLock(7);
  SizedReader locked("y");
  ASSERT_FALSE(s->Upload(kCtx, "lock/locked", locked));
  auto obj = fake.Object("bk", "lock/locked");
  EXPECT_EQ(obj->lock_mode, "COMPLIANCE");
  EXPECT_EQ(obj->lock_retain_until, "2030-01-31T00:00:00Z");  // UTC, plus seven days
  auto put = fake.Requests("PutObject")[1];
  EXPECT_THAT(put.SignedHeaders(),
              ElementsAre("content-type", "host", "x-amz-content-sha256", "x-amz-date",
                          "x-amz-object-lock-mode", "x-amz-object-lock-retain-until-date"));
  EXPECT_EQ(put.Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(put.Header("x-amz-date"), "20300124T000000Z");

  // Nothing but uploads and initiations carries them.
  base::StringWriter w;
  ASSERT_FALSE(s->Download(kCtx, "lock/locked", w));
  ASSERT_FALSE(s->Delete(kCtx, "lock/plain"));
  for (const auto& r : fake.Requests()) {
    if (r.operation == "PutObject") continue;
    EXPECT_FALSE(r.Header("x-amz-object-lock-mode")) << r.operation;
  }
}

TEST(S3Requests, PayloadHashFollowsTheScheme) {
  // Plain HTTP: bodies are hashed (the empty body too); HTTPS: unsigned payload. The single
  // upload never hashes.
  FakeS3Server http;
  auto s = For(http);
  ASSERT_FALSE(s->Delete(kCtx, "k"));
  EXPECT_EQ(http.Requests("DeleteObject")[0].Header("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  SizedReader r("abc");
  ASSERT_FALSE(s->Upload(kCtx, "k", r));
  EXPECT_EQ(http.Requests("PutObject")[0].Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");

  testutil::TempDir dir;
  auto certs = testutil::MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs);
  FakeS3Options o;
  o.tls = *certs;
  FakeS3Server https(o);
  auto t = For(https);
  ASSERT_FALSE(t->Delete(kCtx, "k"));
  EXPECT_EQ(https.Requests("DeleteObject")[0].Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
}

TEST(S3List, PagesWithEscapedTokensAndPrefix) {
  FakeS3Options o;
  o.page_size = 2;
  FakeS3Server fake(o);
  auto s = For(fake);
  std::vector<std::string> keys = {"my dir/$a", "my dir/b c", "my dir/中文", "my dir/d+e",
                                   "my dir/f"};
  for (const auto& k : keys) fake.PutObject("bk", k, k, "2024-05-06T07:08:09.123Z");
  fake.PutObject("bk", "other/x", "x", "not a time");

  auto res = s->List(kCtx, "my dir/");
  ASSERT_FALSE(res.err) << res.err.message();
  std::vector<std::string> got;
  for (const auto& f : res.files) got.push_back(f.Key);
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(res.files[0].ModTime, base::Time::Date(2024, 5, 6, 7, 8, 9, 123000000, 0));

  auto lists = fake.Requests("ListObjectsV2");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].target, "/bk?list-type=2&prefix=my%20dir%2F");
  // Later pages: sorted names, the opaque token escaped.
  EXPECT_THAT(lists[1].target, StartsWith("/bk?continuation-token=%2B%2F%2B%2F"));
  EXPECT_THAT(lists[1].target, HasSubstr("&list-type=2&prefix=my%20dir%2F"));
  for (const auto& r : lists) EXPECT_EQ(r.auth_code, "");

  // A modification text that does not parse gives the zero time.
  auto other = s->List(kCtx, "other");
  ASSERT_EQ(other.files.size(), 1u);
  EXPECT_TRUE(other.files[0].ModTime.IsZero());
}

// ---- failure texts ----

TEST(S3Failures, TextsCarryStatusAndBody) {
  FakeS3Server fake;
  auto s = For(fake);
  fake.PutObject("bk", "k", "v");
  struct Case {
    std::string operation;
    std::function<Error()> call;
    std::string want_prefix;
    bool want_body;
  };
  std::vector<Case> cases = {
      {"PutObject",
       [&] {
         SizedReader r("v");
         return s->Upload(kCtx, "k", r);
       },
       "s3 upload failed: 503 ", true},
      {"GetObject",
       [&] {
         base::StringWriter w;
         return s->Download(kCtx, "k", w);
       },
       "s3 download failed: 503", false},
      {"ListObjectsV2", [&] { return s->List(kCtx, "").err; }, "s3 list failed: 503 ", true},
      {"DeleteObject", [&] { return s->Delete(kCtx, "k"); }, "s3 delete failed: 503 ", true},
  };
  for (const auto& c : cases) {
    fake.InjectFault(Fault(c.operation, FaultKind::kStatus, 503, "SlowDown"));
    Error err = c.call();
    ASSERT_TRUE(err) << c.operation;
    EXPECT_THAT(err.message(), StartsWith(c.want_prefix));
    if (c.want_body) {
      EXPECT_THAT(err.message(), HasSubstr("<Code>SlowDown</Code>"));
    } else {
      EXPECT_EQ(err.message(), c.want_prefix);
    }
  }
  base::StringWriter w;
  EXPECT_EQ(s->Download(kCtx, "missing", w).message(), "s3 download failed: 404");
  EXPECT_EQ(w.str(), "");
}

TEST(S3Failures, WrongSecretIsRefusedButPingSucceeds) {
  testutil::TempDir dir;
  ASSERT_FALSE(logger::Init(dir.str(), logger::Level::kInfo));
  FakeS3Server fake;
  auto s = For(fake, "wrong-secret");
  EXPECT_FALSE(s->Ping(kCtx));  // answered 403: the service is there
  SizedReader r("v");
  Error err = s->Upload(kCtx, "k", r);
  EXPECT_THAT(err.message(), StartsWith("s3 upload failed: 403 "));
  EXPECT_THAT(err.message(), HasSubstr("SignatureDoesNotMatch"));
  logger::Close();
  std::string log = testutil::ReadFile(dir.path() / "logs" / "brennix.log");
  EXPECT_THAT(log, HasSubstr("WARN [S3] 403 Forbidden: HEAD /bk host=127.0.0.1:" +
                             std::to_string(fake.Port()) + " region=us-east-1"));
  EXPECT_EQ(log.find("PUT"), std::string::npos);  // the upload path logs nothing

  // A probe that gets no answer at all fails.
  S3Storage nobody("ak", "sk", "bk", "us-east-1", "http://127.0.0.1:1");
  EXPECT_TRUE(nobody.Ping(kCtx));
  // A 404 answer is an answer too.
  S3Storage no_bucket(fake.options().access_key, fake.options().secret_key, "nobucket", "us-east-1",
                      fake.Endpoint());
  EXPECT_FALSE(no_bucket.Ping(kCtx));
}

TEST(S3Transfers, StalledDownloadFailsKeepingWhatArrived) {
  FakeS3Server fake;
  auto s = For(fake);
  const std::string data = Pattern(200000);
  fake.PutObject("bk", "big", data);
  // A first download opens the connection that the stalled one reuses, so that the limit times
  // the stall and not the setting up, which on a loaded machine can outlast a short limit.
  base::StringWriter warm;
  ASSERT_FALSE(s->Download(kCtx, "big", warm));
  s->SetTransferStallLimit(1s);
  fake.InjectFault(Fault("GetObject", FaultKind::kStallBody, 0, "", 10s));
  base::StringWriter w;
  Error err = s->Download(kCtx, "big", w);
  EXPECT_TRUE(base::Is(err, base::ErrHttpStalled)) << err.message();
  EXPECT_EQ(w.str().size(), 100000u);
  EXPECT_TRUE(w.str() == data.substr(0, 100000));

  // A transfer that pauses for less than the limit completes, however long it takes.
  fake.InjectFault(Fault("GetObject", FaultKind::kStallBody, 0, "", 100ms));
  s->SetTransferStallLimit(2s);
  base::StringWriter again;
  ASSERT_FALSE(s->Download(kCtx, "big", again));
  EXPECT_TRUE(again.str() == data);
}

TEST(S3Transfers, BrokenConnectionIsATransportError) {
  FakeS3Server fake;
  auto s = For(fake);
  fake.PutObject("bk", "k", "v");
  fake.InjectFault(Fault("DeleteObject", FaultKind::kDrop));
  Error err = s->Delete(kCtx, "k");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("Delete \"" + fake.Endpoint() + "/bk/k\": "));
}

// ---- multipart ----

// The suite every object-store backend passes, and the fixture of the multipart tests below.
struct S3Vendor {
  using Server = FakeS3Server;
  using Options = FakeS3Options;
  using Backend = S3Storage;
  static constexpr const char* kName = "s3";
  static constexpr const char* kListOperation = "ListObjectsV2";
  static constexpr const char* kNextPageMark = "continuation-token";
  static constexpr const char* kCompletionErrorText =
      "InternalError: We encountered an internal error. Please try again.";
  static std::unique_ptr<Server> Start(Options o, const std::filesystem::path&, std::string*) {
    return std::make_unique<Server>(o);
  }
  static std::unique_ptr<Backend> Connect(const Server& fake) { return For(fake); }
};
using S3Multipart = testfake::ObjectStoreTest<S3Vendor>;

TEST_F(S3Multipart, UploadsPartsAndEscapesTheUploadId) {
  s_->SetObjectLock(30);
  StringSource src(Pattern(5 * 64 * 1024 + 1000));
  ASSERT_FALSE(s_->UploadMultipart(kCtx, "mp/$db 1.bak", src, Opts()));
  auto obj = fake().Object("bk", "mp/$db 1.bak");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data.size(), 5u * 64 * 1024 + 1000);
  EXPECT_EQ(obj->lock_mode, "COMPLIANCE");
  EXPECT_EQ(fake().OpenUploads(), 0u);

  auto create = fake().Requests("CreateMultipartUpload");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].target, "/bk/mp/%24db%201.bak?uploads=");
  EXPECT_TRUE(create[0].Header("x-amz-object-lock-retain-until-date"));
  auto parts = fake().Requests("UploadPart");
  ASSERT_EQ(parts.size(), 6u);
  for (const auto& p : parts) {
    EXPECT_FALSE(p.Header("x-amz-object-lock-mode"));
    EXPECT_THAT(p.target, HasSubstr("&uploadId=Up%2B1%2FId%3D%3D"));
    EXPECT_EQ(p.auth_code, "");
  }
  EXPECT_THAT(fake().Requests("CompleteMultipartUpload")[0].target,
              HasSubstr("?uploadId=Up%2B1%2FId%3D%3D"));
  EXPECT_FALSE(checkpoint_->Load(kCtx, "mp/$db 1.bak", src.Size()).value());
}

TEST_F(S3Multipart, ResumesAfterAnInterruptionFromTheCheckpoint) {
  const std::string data = Pattern(5 * 64 * 1024);
  StringSource src(data);
  fake().InjectFault(Fault("UploadPart", FaultKind::kStatus, 500, "InternalError", 0ms, 2));
  Error err = s_->UploadMultipart(kCtx, "mp/obj", src, Opts());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("上传分片 3/5 失败: 500 "));
  EXPECT_FALSE(fake().Object("bk", "mp/obj"));
  ASSERT_TRUE(checkpoint_->Load(kCtx, "mp/obj", src.Size()).value());

  fake().ClearRequests();
  ASSERT_FALSE(s_->UploadMultipart(kCtx, "mp/obj", src, Opts()));
  EXPECT_EQ(fake().Requests("CreateMultipartUpload").size(), 0u);
  EXPECT_EQ(fake().Requests("ListParts").size(), 1u);
  std::vector<std::string> sent;
  for (const auto& p : fake().Requests("UploadPart")) sent.push_back(p.target);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[0], HasSubstr("partNumber=3&"));
  EXPECT_TRUE(fake().Object("bk", "mp/obj")->data == data);
}

}  // namespace
}  // namespace brennix::storage::s3

namespace brennix::testfake {
INSTANTIATE_TYPED_TEST_SUITE_P(S3, ObjectStoreTest, storage::s3::S3Vendor);
}  // namespace brennix::testfake
