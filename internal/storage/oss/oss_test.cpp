/*
 * Checks the backend at two levels. The signature, canonical resource and addresses are compared
 * with fixed strings, without a network; the other tests run mainly against a FakeOSSServer that
 * checks signatures itself and records requests, so a test works through the backend and then
 * inspects the fake's objects and request log. An empty auth_code on a recorded request means that
 * its signature was accepted. Refusals come from InjectFault, set before the call that should meet
 * them. The shared conformance and object-store suites are wired in through a factory and the
 * OssVendor traits.
 */
#include "internal/storage/oss/oss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal/base/reader_length.h"
#include "internal/storage/storagetest/conformance.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/storage/storagetest/sources.h"
#include "internal/testfake/object_store_suite.h"
#include "internal/testfake/oss_fake.h"

namespace brennix::storage::oss {
namespace {

using namespace std::chrono_literals;
using storagetest::SizedReader;
using storagetest::StringSource;
using testfake::FakeOSSOptions;
using testfake::FakeOSSServer;
using testfake::Fault;
using testfake::FaultKind;
using testfake::FaultRule;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kCtx = base::Context::Background();

std::string Pattern(size_t n) { return storagetest::Pattern(n, 13); }

// Uses the fake's own credentials, so its signature check passes; a non-empty secret replaces only
// the secret, which keeps the id known and makes the signature alone wrong. The bucket is "bk",
// the name the tests hand to the fake as well.
std::unique_ptr<OSSStorage> For(const FakeOSSServer& fake, std::string secret = "") {
  const auto& o = fake.options();
  return New(o.access_key_id, secret.empty() ? o.access_key_secret : secret, "bk",
             fake.ServiceEndpoint());
}

// ---- the signature against the service's published worked example ----

TEST(OssSign, MatchesThePublishedExample) {
  // The names come in mixed case and the "X-OSS-" pair is listed out of order: a match shows that
  // auth lowers them, signs "x-oss-magic" ahead of "x-oss-meta-author" and finds Content-MD5,
  // Content-Type and Date by lowered name.
  EXPECT_EQ(auth("44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", "PUT",
                 {{"Content-Md5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM="},
                  {"Content-Type", "text/html"},
                  {"Date", "Thu, 17 Nov 2005 18:49:58 GMT"},
                  {"X-OSS-Meta-Author", "foo@bar.com"},
                  {"X-OSS-Magic", "abracadabra"}},
                 "/oss-example/nelson"),
            "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=");
}

// Authorizations that the vendor's own Node.js SDK (ali-oss 6.23.0, signUtils) computes for the
// requests this backend sends: a second oracle beside the documentation.
TEST(OssSign, AgreesWithTheVendorsSdk) {
  const std::string date = "Wed, 01 Jan 2025 10:00:00 GMT";
  const std::string octet = "application/octet-stream";
  struct Case {
    std::string method, key;
    std::map<std::string, std::string> headers, subresources;
    std::string want;
  };
  // Each want is the bare signature; the loop puts "OSS AKIDcheck:" before it. The cases cover a
  // raw non-ASCII key with lock headers, a blank sub-resource, two sub-resources with an unescaped
  // upload id, and an empty key, whose resource "/bk/" is the one List and Ping sign.
  std::vector<Case> cases = {
      {"PUT",
       "my dir/数据 1.bak",
       {{"Date", date},
        {"Content-Type", octet},
        {"x-oss-object-lock-mode", "COMPLIANCE"},
        {"x-oss-object-lock-retain-until-date", "2025-01-04T10:00:00Z"}},
       {},
       "QapuFtdqXrtG01UarNWiu8Ndr2k="},
      {"POST", "k", {{"Date", date}}, {{"uploads", ""}}, "RnFr1ZGw6lvdeJlQlKMFwPS/0us="},
      {"PUT",
       "k",
       {{"Date", date}, {"Content-Type", octet}},
       {{"partNumber", "12"}, {"uploadId", "Up+1/Id=="}},
       "AzfTwpr2/Wk3KWWcR+tnMtspRbo="},
      {"GET", "", {{"Date", date}}, {}, "ak/C2nUfagG+AWYL0qZLlCALSXQ="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth("AKIDcheck", "check/secret+key", c.method, c.headers,
                   ossCanonicalResource("bk", c.key, c.subresources)),
              "OSS AKIDcheck:" + c.want)
        << c.method << " " << c.key;
  }
}

TEST(OssSign, CanonicalResource) {
  struct Case {
    std::string key;
    std::map<std::string, std::string> subs;
    std::string want;
  };
  // Values are trimmed but not escaped: " Up+1/Id== " is signed as "Up+1/Id==", and two blanks
  // leave the bare name. Sub-resources given as uploadId, partNumber come out in byte order.
  std::vector<Case> cases = {
      {"a b/中.bak", {}, "/bk/a b/中.bak"},
      {"k", {{"uploads", ""}}, "/bk/k?uploads"},
      {"k", {{"uploadId", "abc"}, {"partNumber", "12"}}, "/bk/k?partNumber=12&uploadId=abc"},
      {"k", {{"uploadId", " Up+1/Id== "}}, "/bk/k?uploadId=Up+1/Id=="},
      {"k", {{"uploadId", "  "}}, "/bk/k?uploadId"},
  };
  for (const auto& c : cases) EXPECT_EQ(ossCanonicalResource("bk", c.key, c.subs), c.want);
}

// ---- construction and addresses ----

TEST(OssAddress, VirtualHostedUnderTheEndpoint) {
  struct Case {
    std::string endpoint, want_endpoint, want_base;
  };
  std::vector<Case> cases = {
      {"oss-cn-hangzhou.aliyuncs.com", "https://oss-cn-hangzhou.aliyuncs.com",
       "https://bk.oss-cn-hangzhou.aliyuncs.com"},
      {"http://oss.internal:8080", "http://oss.internal:8080", "http://bk.oss.internal:8080"},
      {"https://oss.example.com/", "https://oss.example.com/", "https://bk.oss.example.com"},
      {" oss.example.com", "https:// oss.example.com", "https:// oss.example.com/bk"},
  };
  for (const auto& c : cases) {
    OSSStorage s("id", "secret", "bk", c.endpoint);
    EXPECT_EQ(s.endpoint_url(), c.want_endpoint);
    EXPECT_EQ(s.baseURL(), c.want_base) << c.endpoint;
  }
  OSSStorage s("id", "secret", "bk", "oss-cn-hangzhou.aliyuncs.com");
  EXPECT_EQ(s.objectURL(""), "https://bk.oss-cn-hangzhou.aliyuncs.com");
  EXPECT_EQ(s.objectURL("备份/a b+c$.zip"),
            "https://bk.oss-cn-hangzhou.aliyuncs.com/%E5%A4%87%E4%BB%BD/a%20b+c$.zip");
}

// ---- the shared conformance suite against the fake ----

const bool registered = storagetest::RegisterConformance(
    "OSSFake",
    [] {
      FakeOSSOptions o;
      o.page_size = 2;  // every listing of more than two keys pages
      // Shared so that the target can hold the server: the storage only knows its address, and the
      // fake has to run until the target is gone.
      auto fake = std::make_shared<FakeOSSServer>(o);
      storagetest::Target t;
      t.storage = For(*fake);
      t.keep_alive = fake;
      return t;
    },
    {.type = "oss", .folder_prefixes = false, .delete_missing_fails = false});

// ---- requests as the service sees them ----

TEST(OssRequests, KeysWithSpacesAndNonAsciiRoundTrip) {
  FakeOSSServer fake;
  auto s = For(fake);
  for (std::string key :
       {"my dir/db 1.bak", "a+b=c,d;e:f@g&h$.bak", "备份/数据 文件.zip", "x~y/(1)'!*.bak"}) {
    SizedReader r("data of " + key);
    ASSERT_FALSE(s->Upload(kCtx, key, r)) << key;
    ASSERT_TRUE(fake.Object("bk", key)) << key;
    base::StringWriter w;
    ASSERT_FALSE(s->Download(kCtx, key, w)) << key;
    EXPECT_EQ(w.str(), "data of " + key);
    // Four bytes, not characters: for the Chinese key the prefix ends inside its second character
    // and still has to match. The Delete closing each round leaves one key to list.
    auto listed = s->List(kCtx, key.substr(0, 4));
    ASSERT_FALSE(listed.err) << listed.err.message();
    ASSERT_EQ(listed.files.size(), 1u) << key;
    EXPECT_EQ(listed.files[0].Key, key);
    ASSERT_FALSE(s->Delete(kCtx, key)) << key;
  }
  for (const auto& r : fake.Requests()) {
    // The service's own check passed: the resource held the key raw, the address encoded.
    EXPECT_EQ(r.auth_code, "") << r.method << " " << r.target;
    EXPECT_EQ(r.Header("Host"), "bk.localhost:" + std::to_string(fake.Port()));
    EXPECT_EQ(r.Header("Content-Type").has_value(), r.method == "PUT") << r.method;
  }
}

TEST(OssRequests, UploadDeclaresItsLengthWhenItCan) {
  FakeOSSServer fake;
  auto s = For(fake);
  SizedReader file(Pattern(9 * 1024 * 1024));
  ASSERT_FALSE(s->Upload(kCtx, "len/file", file));
  base::StringReader sidecar("abc  name\n");
  ASSERT_FALSE(s->Upload(kCtx, "len/sidecar", sidecar));
  for (const auto& put : fake.Requests("PutObject")) {
    EXPECT_TRUE(put.Header("Content-Length")) << put.key;
    EXPECT_EQ(put.Header("Content-Type"), "application/octet-stream");
  }
  EXPECT_EQ(fake.Object("bk", "len/file")->data.size(), 9u * 1024 * 1024);
}

// Single uploads carry the lock headers; a multipart upload's initiation takes none, so its
// object is locked by a retention request once complete.
TEST(OssRequests, ObjectLockOnSingleAndMultipartUploads) {
  FakeOSSOptions o;
  o.check_date = false;  // the requests are dated by the test's clock
  FakeOSSServer fake(o);
  auto s = For(fake);
  base::FakeClock clock(base::Time::Date(2035, 1, 1, 10, 0, 0, 0, 0));
  // The backend keeps the bare pointer, so the clock must stay alive while requests are made.
  s->SetClock(&clock);

  SizedReader plain("p");
  // Made before SetObjectLock as the control: with 0 days the upload carries no lock header. The
  // indices 0 and 1 into the PutObject log rest on this order.
  ASSERT_FALSE(s->Upload(kCtx, "lock/plain", plain));
  EXPECT_FALSE(fake.Requests("PutObject")[0].Header("x-oss-object-lock-mode"));

  s->SetObjectLock(3);
  SizedReader locked("l");
  ASSERT_FALSE(s->Upload(kCtx, "lock/obj", locked));
  auto obj = fake.Object("bk", "lock/obj");
  EXPECT_EQ(obj->lock_mode, "COMPLIANCE");
  EXPECT_EQ(obj->lock_retain_until, "2035-01-04T10:00:00Z");
  auto put = fake.Requests("PutObject")[1];
  EXPECT_EQ(put.Header("Date"), "Mon, 01 Jan 2035 10:00:00 GMT");
  EXPECT_EQ(put.auth_code, "");  // the fake signs every x-oss- header it receives

  StringSource src(Pattern(300 * 1024));
  MultipartUploadOptions opts;
  // 300 KiB in parts of 100 KiB make three parts, so the upload really is multipart. The callback
  // fails the test if the backend reports the object as stored but not locked.
  opts.PartSize = 100 * 1024;
  opts.OnNotLocked = [](const base::Error& why) { ADD_FAILURE() << why.message(); };
  ASSERT_FALSE(s->UploadMultipart(kCtx, "lock/parts", src, opts));
  auto parts = fake.Object("bk", "lock/parts");
  EXPECT_EQ(parts->lock_mode, "COMPLIANCE");
  EXPECT_EQ(parts->lock_retain_until, "2035-01-04T10:00:00Z");
  auto retention = fake.Requests("PutObjectRetention").at(0);
  // The blank sub-resource value travels as "retention=" while the signature covers the bare
  // "retention"; the empty auth_code below shows that the fake agrees.
  EXPECT_EQ(retention.target, "/lock/parts?retention=");
  EXPECT_EQ(retention.Header("Content-Type"), "application/xml");
  EXPECT_EQ(retention.auth_code, "");
  base::StringWriter w;
  ASSERT_FALSE(s->Download(kCtx, "lock/obj", w));
  for (const auto& r : fake.Requests()) {
    if (r.operation == "PutObject") continue;  // the initiation above is among the rest
    EXPECT_FALSE(r.Header("x-oss-object-lock-mode")) << r.operation;
  }
}

TEST(OssRequests, RefusedMultipartLockKeepsTheObjectAndSaysWhy) {
  FakeOSSServer fake;
  auto s = For(fake);
  StringSource src(Pattern(300 * 1024));
  MultipartUploadOptions opts;
  opts.PartSize = 100 * 1024;
  std::vector<std::string> why;
  opts.OnNotLocked = [&why](const base::Error& e) { why.push_back(e.message()); };

  // No lock asked: no retention request.
  ASSERT_FALSE(s->UploadMultipart(kCtx, "plain/parts", src, opts));
  EXPECT_TRUE(fake.Requests("PutObjectRetention").empty());

  // A bucket that refuses object retention (no object-level lock there): stored, not locked.
  s->SetObjectLock(7);
  // Hits the retention request that follows completion: by then the object exists, so
  // UploadMultipart still succeeds and the reason reaches the caller only through OnNotLocked.
  fake.InjectFault(Fault("PutObjectRetention", FaultKind::kStatus, 403, "AccessDenied"));
  ASSERT_FALSE(s->UploadMultipart(kCtx, "lock/parts", src, opts));
  ASSERT_TRUE(fake.Object("bk", "lock/parts"));
  EXPECT_EQ(fake.Object("bk", "lock/parts")->lock_mode, "");
  ASSERT_EQ(why.size(), 1u);
  EXPECT_THAT(why[0], StartsWith("oss 对象锁设置失败: 403 "));
}

TEST(OssList, PagesWithMarkerOutsideTheSignedResource) {
  // Both ways of paging must give the same result: the page names the next marker, or the last key
  // of the page serves as the marker.
  for (bool next_marker : {true, false}) {
    SCOPED_TRACE(next_marker ? "pages name NextMarker" : "pages go on after their last key");
    FakeOSSOptions o;
    o.page_size = 2;
    o.next_marker = next_marker;
    FakeOSSServer fake(o);
    auto s = For(fake);
    // Already in byte order, the order the listing returns, so got can be compared without
    // sorting.
    std::vector<std::string> keys = {"backups/1 x", "backups/2+y", "backups/中", "backups2/x",
                                     "backups3/z"};
    for (const auto& k : keys) fake.PutObject("bk", k, k, "2025-01-04T10:00:00.123Z");
    fake.PutObject("bk", "other/bad-time", "x", "04.01.2025");

    auto res = s->List(kCtx, "backups");
    ASSERT_FALSE(res.err) << res.err.message();
    std::vector<std::string> got;
    for (const auto& f : res.files) got.push_back(f.Key);
    EXPECT_EQ(got, keys);  // backups2/x too: a key-prefix filter with nothing appended
    EXPECT_EQ(res.files[0].ModTime, base::Time::Date(2025, 1, 4, 10, 0, 0, 123000000, 0));

    auto lists = fake.Requests("ListObjects");
    // Five keys at two a page: 2, 2 and 1.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].target, "/?max-keys=1000&prefix=backups");
    // The marker is the last key of page one, "backups/2+y", with "/" and "+" escaped, since a
    // bare "+" in a query would read as a space.
    EXPECT_EQ(lists[1].target, "/?marker=backups%2F2%2By&max-keys=1000&prefix=backups");
    for (const auto& r : lists) EXPECT_EQ(r.auth_code, "") << r.target;

    auto spaced = s->List(kCtx, "backups/1 ");
    ASSERT_EQ(spaced.files.size(), 1u);
    // In the query a space becomes "+", unlike the "%20" of a path; the trailing one must survive,
    // because it is what narrows the listing to "backups/1 x".
    EXPECT_THAT(fake.Requests("ListObjects").back().target, HasSubstr("&prefix=backups%2F1+"));
    auto other = s->List(kCtx, "other");
    ASSERT_EQ(other.files.size(), 1u);
    // A date that cannot be parsed does not drop the entry; it only leaves the time at zero.
    EXPECT_TRUE(other.files[0].ModTime.IsZero());
  }
}

// ---- failure texts ----

TEST(OssFailures, TextsCarryStatusAndBody) {
  FakeOSSServer fake;
  auto s = For(fake);
  fake.PutObject("bk", "k", "v");
  struct Case {
    std::string operation;
    int status;
    std::function<Error()> call;
    std::string want_prefix;
    bool want_body;
  };
  // List and Ping both arrive as ListObjects, so their texts alone tell them apart. Download's
  // text ends at the status, the others go on with the service's XML.
  std::vector<Case> cases = {
      {"PutObject", 403,
       [&] {
         SizedReader r("v");
         return s->Upload(kCtx, "k", r);
       },
       "oss upload failed: 403 ", true},
      {"GetObject", 403,
       [&] {
         base::StringWriter w;
         return s->Download(kCtx, "k", w);
       },
       "oss download failed: 403", false},
      {"ListObjects", 503, [&] { return s->List(kCtx, "").err; }, "oss list failed: 503 ", true},
      {"DeleteObject", 404, [&] { return s->Delete(kCtx, "k"); }, "oss delete failed: 404 ", true},
      {"ListObjects", 403, [&] { return s->Ping(kCtx); }, "oss ping failed: 403 ", true},
  };
  for (const auto& c : cases) {
    // A fault answers one request: the 503 set for List is used up before Ping's 403, and the
    // calls after the loop meet the fake's normal answers.
    fake.InjectFault(Fault(c.operation, FaultKind::kStatus, c.status, "Refused"));
    Error err = c.call();
    ASSERT_TRUE(err) << c.want_prefix;
    EXPECT_THAT(err.message(), StartsWith(c.want_prefix));
    EXPECT_THAT(err.message(), testing::Not(HasSubstr("status=")));  // retried like any other
    if (c.want_body) {
      EXPECT_THAT(err.message(), HasSubstr("<Code>Refused</Code>"));
    } else {
      EXPECT_EQ(err.message(), c.want_prefix);
    }
  }
  // Delete succeeds on 204 (the fake's answer) and 200; Ping on any status below 400.
  EXPECT_FALSE(s->Delete(kCtx, "k"));
  EXPECT_FALSE(s->Ping(kCtx));

  // The fake refuses the signature by itself here, with no fault injected, and its error code must
  // come through in the upload's text.
  auto wrong = For(fake, "wrong-secret");
  SizedReader r("v");
  Error err = wrong->Upload(kCtx, "k", r);
  EXPECT_THAT(err.message(), StartsWith("oss upload failed: 403 "));
  EXPECT_THAT(err.message(), HasSubstr("SignatureDoesNotMatch"));
}

TEST(OssFailures, TransportErrorsAreUnwrapped) {
  OSSStorage s("id", "secret", "bk", "http://localhost:1");  // nobody listens
  EXPECT_THAT(s.Delete(kCtx, "k").message(), StartsWith("Delete \"http://bk.localhost:1/k\": "));
  SizedReader r("v");
  EXPECT_THAT(s.Upload(kCtx, "k", r).message(), StartsWith("Put \"http://bk.localhost:1/k\": "));
  EXPECT_TRUE(s.Ping(kCtx));
}

// ---- multipart ----

// The suite every object-store backend passes, and the fixture of the multipart tests below.
struct OssVendor {
  using Server = FakeOSSServer;
  using Options = FakeOSSOptions;
  using Backend = OSSStorage;
  static constexpr const char* kName = "oss";
  static constexpr const char* kListOperation = "ListObjects";
  static constexpr const char* kNextPageMark = "marker=";
  static constexpr const char* kCompletionErrorText = "";
  static std::unique_ptr<Server> Start(Options o, const std::filesystem::path&, std::string*) {
    return std::make_unique<Server>(o);
  }
  static std::unique_ptr<Backend> Connect(const Server& fake) { return For(fake); }
};
using OssMultipart = testfake::ObjectStoreTest<OssVendor>;

TEST_F(OssMultipart, UploadsPartsWithSubResourcesSigned) {
  // Twelve parts of 64 KiB and five bytes over, so 13 parts with a short last one.
  const std::string data = Pattern(12 * 64 * 1024 + 5);
  StringSource src(data);
  ASSERT_FALSE(s_->UploadMultipart(kCtx, "mp/数据 1.bak", src, Opts()));
  auto obj = fake().Object("bk", "mp/数据 1.bak");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->data == data);
  EXPECT_EQ(fake().OpenUploads(), 0u);
  EXPECT_FALSE(checkpoint_->Load(kCtx, "mp/数据 1.bak", src.Size()).value());

  auto create = fake().Requests("CreateMultipartUpload");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_THAT(create[0].target, testing::EndsWith("?uploads="));
  // A bodiless POST goes without a Content-Type (libcurl would add a form type of its own).
  EXPECT_FALSE(create[0].Header("Content-Type"));
  auto parts = fake().Requests("UploadPart");
  ASSERT_EQ(parts.size(), 13u);
  // Index 11 is part 12, the parts being sent in order. The upload id "Up+1/Id==" is escaped in
  // the address but signed raw, and partNumber goes ahead of uploadId in both.
  EXPECT_THAT(parts[11].target, testing::EndsWith("?partNumber=12&uploadId=Up%2B1%2FId%3D%3D"));
  for (const auto& p : parts) EXPECT_TRUE(p.Header("Content-Length"));
  for (const auto& r : fake().Requests()) EXPECT_EQ(r.auth_code, "") << r.target;
}

TEST_F(OssMultipart, ResumesAgainstTheServicesPartList) {
  const std::string data = Pattern(5 * 64 * 1024);
  StringSource src(data);
  // The first part is refused, so the run ends with an open upload and no parts stored.
  fake().InjectFault(Fault("UploadPart", FaultKind::kStatus, 403, "AccessDenied"));
  Error err = s_->UploadMultipart(kCtx, "mp/obj", src, Opts());
  EXPECT_THAT(err.message(), StartsWith("上传分片 1/5 失败: 403 <?xml"));
  EXPECT_THAT(err.message(), HasSubstr("<Code>AccessDenied</Code>"));

  // The service lists no parts yet: every part goes up under the same upload.
  fake().InjectFault(Fault("UploadPart", FaultKind::kStatus, 500, "InternalError", 0ms, 2));
  EXPECT_THAT(s_->UploadMultipart(kCtx, "mp/obj", src, Opts()).message(),
              StartsWith("上传分片 3/5 失败: "));
  // Two parts are stored by now. With the log emptied, the counts below cover the last run alone:
  // no new upload is created and just parts 3 to 5 are sent.
  fake().ClearRequests();
  ASSERT_FALSE(s_->UploadMultipart(kCtx, "mp/obj", src, Opts()));
  EXPECT_EQ(fake().Requests("CreateMultipartUpload").size(), 0u);
  EXPECT_EQ(fake().Requests("UploadPart").size(), 3u);
  EXPECT_TRUE(fake().Object("bk", "mp/obj")->data == data);
}

}  // namespace
}  // namespace brennix::storage::oss

namespace brennix::testfake {
// Stands in the suite's own namespace, since the macro refers to names that the suite's
// registration declared there.
INSTANTIATE_TYPED_TEST_SUITE_P(Oss, ObjectStoreTest, storage::oss::OssVendor);
}  // namespace brennix::testfake
