/*
 * Exercises the COS backend in three ways: the signature function against fixed expected values,
 * address building without a server, and whole operations over HTTPS against a fake service. A
 * server test makes a CosEnv, takes a backend from it, runs operations and then reads back what
 * the fake stored and recorded. Faults are queued on the fake before the call that should meet
 * them. Certificates have to exist before the fake starts, and the fake before a backend, which
 * takes its credentials, region, domain and trusted root from the fake. The shared conformance and
 * object-store suites are wired in through the same StorageOn.
 */
#include "internal/storage/cos/cos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal/base/reader_length.h"
#include "internal/storage/cos/sign.h"
#include "internal/storage/storagetest/conformance.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/storage/storagetest/sources.h"
#include "internal/testfake/cos_fake.h"
#include "internal/testfake/object_store_suite.h"
#include "internal/testutil/testutil.h"

namespace brennix::storage::cos {
namespace {

using namespace std::chrono_literals;
using storagetest::SizedReader;
using storagetest::StringSource;
using testfake::FakeCOSOptions;
using testfake::FakeCOSServer;
using testfake::Fault;
using testfake::FaultKind;
using testfake::FaultRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kCtx = base::Context::Background();

std::string Pattern(size_t n) { return storagetest::Pattern(n, 11); }

// A fake COS service over HTTPS (the backend speaks nothing else) with its certificates.
class CosEnv {
 public:
  // The certificate must name each host that a test connects to, because the client checks it
  // during the TLS handshake. extra_hosts adds names beyond the fake's own, such as that of a
  // missing bucket. If the certificates can't be made, the constructor leaves fake_ null and the
  // reason in error_.
  explicit CosEnv(FakeCOSOptions o = {}, std::vector<std::string> extra_hosts = {}) {
    auto names = FakeCOSServer::HostNames(o);
    names.insert(names.end(), extra_hosts.begin(), extra_hosts.end());
    auto certs = testutil::MakeTestCertificates(dir_.path(), names);
    if (!certs) {
      error_ = certs.error().message();
      return;
    }
    // Has to be set before the server is built from o. StorageOn later reads the CA certificate
    // back out of the fake's options.
    o.tls = *certs;
    fake_ = std::make_unique<FakeCOSServer>(o);
  }
  // fake_ is set only by the constructor's last step, so non-null means that the setup went
  // through. Tests assert this before they call fake() or Storage(), which both dereference the
  // pointer.
  bool ok() const { return fake_ != nullptr; }
  const std::string& error() const { return error_; }
  FakeCOSServer& fake() { return *fake_; }

  // An empty secret stands for the fake's own one. Passing another makes a backend whose
  // signatures the fake refuses with 403.
  std::unique_ptr<COSStorage> Storage(std::string bucket = "bk", std::string secret = "") const {
    return StorageOn(*fake_, std::move(bucket), std::move(secret));
  }
  // Static, so that CosVendor can connect to a server that no CosEnv owns.
  static std::unique_ptr<COSStorage> StorageOn(const FakeCOSServer& fake, std::string bucket = "bk",
                                               std::string secret = "") {
    const auto& o = fake.options();
    auto s = New(o.secret_id, secret.empty() ? o.secret_key : secret, std::move(bucket), o.region);
    // The domain carries the fake's port, which gives hosts such as
    // "bk.cos.ap-test.localhost:<port>".
    s->SetServiceDomain(fake.ServiceDomain());
    base::HttpClientOptions options;
    // The fake's certificate is issued by the test CA, so the client has to be told to accept that
    // root.
    options.extra_root_pems = {o.tls->ca_pem};
    // SetHttpClient replaces the whole client, its time limit included, so the ordinary limit is
    // given again here.
    options.timeout = kRequestTimeout;
    s->SetHttpClient(*base::HttpClient::New(options));
    return s;
  }

 private:
  // Declared before fake_ and therefore destroyed after it: the certificate directory outlives the
  // server.
  testutil::TempDir dir_;
  std::unique_ptr<FakeCOSServer> fake_;
  std::string error_;
};

// ---- the signature against the service's published worked examples ----

TEST(CosSign, MatchesThePublishedExamples) {
  const std::string id = "AKIDQjz3ltompVjBni5LitkWHFlFpwkn9U5q";
  const std::string secret = "BQVER16l1b9kFNSQOitCOgVbedMXGSyi";
  const std::string host = "examplebucket-1250000000.cos.ap-beijing.myqcloud.com";

  // The last two arguments are the start and end of validity in Unix seconds, here 7200 apart.
  // They come back as "start;end" in both q-sign-time and q-key-time. The header names go in with
  // mixed case and must come out in q-header-list in lower case, sorted and joined by ";".
  Signature up = Sign(id, secret, "PUT", "/exampleobject(腾讯云)",
                      {{"Date", "Thu, 16 May 2019 06:45:51 GMT"},
                       {"Host", host},
                       {"Content-Type", "text/plain"},
                       {"Content-Length", "13"},
                       {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
                       {"x-cos-acl", "private"},
                       {"x-cos-grant-read", "uin=\"100000000011\""}},
                      {}, 1557989151, 1557996351);
  // The intermediate values are checked before the final text, so that a mismatch shows at which
  // stage the calculation went astray.
  EXPECT_EQ(up.sign_key, "eba0344084c261bfc8c658e45c1d513bc4cf6147");
  EXPECT_EQ(up.string_to_sign,
            "sha1\n1557989151;1557996351\n8b2751e77f43a0995d6e9eb9477f4b685cca4172\n");
  EXPECT_EQ(
      up.authorization,
      "q-sign-algorithm=sha1&q-ak=" + id +
          "&q-sign-time=1557989151;1557996351&q-key-time=1557989151;1557996351"
          "&q-header-list=content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-"
          "grant-read&q-url-param-list=&q-signature=3b8851a11a569213c17ba8fa7dcf2abec6935172");

  // Covers query parameters, which the first example leaves empty. They are given with the content
  // type first, and the list must still come out sorted, cache control first.
  Signature down = Sign(id, secret, "GET", "/exampleobject(腾讯云)",
                        {{"Date", "Thu, 16 May 2019 06:55:53 GMT"}, {"Host", host}},
                        {{"response-content-type", "application/octet-stream"},
                         {"response-cache-control", "max-age=600"}},
                        1557989753, 1557996953);
  EXPECT_EQ(down.param_list, "response-cache-control;response-content-type");
  EXPECT_THAT(down.authorization,
              HasSubstr("&q-signature=01681b8c9d798a678e43b685a9f1bba0f6c0e012"));
}

// Authorizations that the vendor's own Node.js SDK (cos-nodejs-sdk-v5 3.0.0, util.getAuth)
// computes for the requests this backend sends: a second oracle beside the documentation.
TEST(CosSign, AgreesWithTheVendorsSdk) {
  const std::string octet = "application/octet-stream";
  struct Case {
    std::string method, path;
    std::map<std::string, std::string> headers, params;
    std::string want_signature;
  };
  // Each case strains another part of the calculation: a path with a space and non-ASCII text,
  // parameter values with reserved characters, an upload ID containing "+", "/" and "=", and a
  // parameter with a blank value.
  std::vector<Case> cases = {
      {"PUT",
       "/my dir/数据 1.bak",
       {{"Content-Type", octet},
        {"x-cos-object-lock-mode", "COMPLIANCE"},
        {"x-cos-object-lock-retain-until-date", "2030-01-31T08:00:00Z"}},
       {},
       "c63f575ca91d16efa37424194427fc2a698cfcbc"},
      {"GET",
       "/",
       {},
       {{"max-keys", "1000"}, {"prefix", "a b/+c"}, {"marker", "a b/2+y"}},
       "dc05a65b8005fb359f01260a4d7d8edacfbe7438"},
      {"PUT",
       "/k",
       {{"Content-Type", octet}},
       {{"partNumber", "3"}, {"uploadId", "Up+1/Id=="}},
       "c38e65188f11ce2594d968af7ff4359313e98ea1"},
      {"POST", "/k", {}, {{"uploads", ""}}, "820e2982d02fd9aa95041c46497582592ab3d2ee"},
  };
  for (const auto& c : cases) {
    Signature s = Sign("AKIDcheck", "check/secret+key", c.method, c.path, c.headers, c.params,
                       1893484800, 1893488400);
    // The signature is the last field of the value, so comparing the end is enough. On failure the
    // signed request text is printed, which is what has to be compared with the other
    // implementation.
    EXPECT_THAT(s.authorization, testing::EndsWith("&q-signature=" + c.want_signature))
        << c.method << " " << c.path << "\n"
        << s.http_string;
  }
}

// The signed text has one line each for the method in lower case, the path, the parameters and the
// headers; with no headers the last line stays empty. The blanks around the value " a b+c/ " are
// dropped, the inner one becomes %20 and not "+", and the real plus becomes %2B, so the two can't
// be confused.
TEST(CosSign, SpacesAreEscapedAsPercent20) {
  Signature s =
      Sign("id", "key", "GET", "/", {}, {{"prefix", " a b+c/ "}, {"max-keys", "1000"}}, 1, 2);
  EXPECT_EQ(s.http_string, "get\n/\nmax-keys=1000&prefix=a%20b%2Bc%2F\n\n");
  EXPECT_EQ(s.param_list, "max-keys;prefix");
}

// ---- the shared conformance suite against the fake ----

storagetest::Capabilities CosCaps() {
  storagetest::Capabilities caps;
  caps.type = "cos";
  // List takes its prefix as the leading text of a key and not as a folder name.
  caps.folder_prefixes = false;
  caps.delete_missing_fails = false;  // the service answers 204 for a missing key
  return caps;
}

// The initializer of this constant does the registering, during static initialization. The factory
// builds a new server for each target it is asked for, and reports failed certificates as a reason
// to skip, not as a failure.
const bool registered = storagetest::RegisterConformance(
    "COSFake",
    [] {
      FakeCOSOptions o;
      o.page_size = 2;  // every listing of more than two keys pages
      auto env = std::make_shared<CosEnv>(o);
      storagetest::Target t;
      if (!env->ok()) {
        t.skip_reason = env->error();
        return t;
      }
      t.storage = env->Storage();
      // The backend only holds an address, so the target must own the environment too. Otherwise
      // the server would be gone as soon as this lambda returns.
      t.keep_alive = env;
      return t;
    },
    CosCaps());

// ---- addresses and requests as the service sees them ----

TEST(CosAddress, VirtualHostedWithThePathEscaped) {
  // Needs no server: the service domain stays at its public default.
  COSStorage s("id", "key", "bk-1250000000", "ap-guangzhou");
  EXPECT_EQ(s.bucketURL(), "https://bk-1250000000.cos.ap-guangzhou.myqcloud.com");
  struct Case {
    std::string key, want;
  };
  // "/" and the punctuation that a URL path permits stay as they are. A space, "?", "#" and "%"
  // are escaped, since a raw "?" or "#" would end the path and cut the key short. Non-ASCII text
  // is escaped byte by byte in UTF-8, so "备" gives %E5%A4%87.
  std::vector<Case> cases = {
      {"a/b c.zip", "/a/b%20c.zip"},
      {"Report$SQL/x+y=z,;:@&.bak", "/Report$SQL/x+y=z,;:@&.bak"},
      {"备份/数据.zip", "/%E5%A4%87%E4%BB%BD/%E6%95%B0%E6%8D%AE.zip"},
      {"q?#%.bak", "/q%3F%23%25.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.objectURL(c.key), s.bucketURL() + c.want) << c.key;
}

// The key travels escaped in the address but is signed unescaped. If the two forms disagreed, the
// fake would store the object under another name or record a signature error in auth_code.
TEST(CosRequests, KeysWithSpacesAndNonAsciiRoundTrip) {
  CosEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto s = env.Storage();
  for (std::string key :
       {"my dir/db 1.bak", "a+b=c,d;e:f@g&h$.bak", "备份/数据 文件.zip", "x~y/(1)'!*.bak"}) {
    SizedReader r("data of " + key);
    ASSERT_FALSE(s->Upload(kCtx, key, r)) << key;
    ASSERT_TRUE(env.fake().Object("bk", key)) << key;
    base::StringWriter w;
    ASSERT_FALSE(s->Download(kCtx, key, w)) << key;
    EXPECT_EQ(w.str(), "data of " + key);
    // Four bytes, not four characters: for the key starting with "备份" the cut falls inside the
    // second character, so the prefix must pass through as raw bytes.
    auto listed = s->List(kCtx, key.substr(0, 4));
    ASSERT_FALSE(listed.err) << listed.err.message();
    // Holds because each pass deletes its object, which leaves only the current key to match.
    ASSERT_EQ(listed.files.size(), 1u) << key;
    EXPECT_EQ(listed.files[0].Key, key);
    ASSERT_FALSE(s->Delete(kCtx, key)) << key;
    EXPECT_FALSE(env.fake().Object("bk", key)) << key;
  }
  for (const auto& r : env.fake().Requests()) {
    EXPECT_EQ(r.auth_code, "") << r.method << " " << r.target;
    EXPECT_EQ(r.Header("Host"), "bk.cos.ap-test.localhost:" + std::to_string(env.fake().Port()));
  }
}

TEST(CosRequests, UploadSignsOnlyItsOwnHeadersAndDeclaresItsLength) {
  CosEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto s = env.Storage();
  SizedReader sized(Pattern(9 * 1024 * 1024));  // past the read-ahead
  ASSERT_FALSE(s->Upload(kCtx, "len/file", sized));
  base::StringReader short_stream("a sidecar");  // tells no length, but is short
  ASSERT_FALSE(s->Upload(kCtx, "len/short", short_stream));
  for (const auto& put : env.fake().Requests("PutObject")) {
    EXPECT_TRUE(put.Header("Content-Length")) << put.key;
    EXPECT_EQ(put.Header("Content-Type"), "application/octet-stream");
    // ElementsAre demands exactly this list: the length is sent but not signed.
    EXPECT_THAT(put.SignedHeaders(), ElementsAre("content-type"));
    EXPECT_FALSE(put.Header("x-cos-object-lock-mode"));
  }
  EXPECT_EQ(env.fake().Object("bk", "len/file")->data.size(), 9u * 1024 * 1024);
}

TEST(CosRequests, ObjectLockHeadersOnLockedUploadsOnly) {
  FakeCOSOptions o;
  o.check_sign_time = false;  // the requests are dated by the test's clock
  CosEnv env(o);
  ASSERT_TRUE(env.ok()) << env.error();
  auto s = env.Storage();
  // This is Unix time 1893484800, the start of the signature checked below. Adding 30 days gives
  // the retain-until date 2030-01-31 at the same hour. The backend keeps just the pointer, so the
  // clock has to live until the last request is made.
  base::FakeClock clock(base::Time::Date(2030, 1, 1, 8, 0, 0, 0, 0));
  s->SetClock(&clock);
  s->SetObjectLock(30);

  SizedReader r("locked");
  ASSERT_FALSE(s->Upload(kCtx, "lock/obj", r));
  auto obj = env.fake().Object("bk", "lock/obj");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->lock_mode, "COMPLIANCE");
  EXPECT_EQ(obj->lock_retain_until, "2030-01-31T08:00:00Z");
  auto put = env.fake().Requests("PutObject").at(0);
  EXPECT_THAT(put.SignedHeaders(), ElementsAre("content-type", "x-cos-object-lock-mode",
                                               "x-cos-object-lock-retain-until-date"));
  EXPECT_THAT(*put.Header("Authorization"),
              HasSubstr("&q-sign-time=1893484800;1893488400&"));  // valid for an hour

  // Nothing but the single upload carries them: COS's initiation takes no lock, so a multipart
  // upload's object is locked by a retention request with the same end once complete.
  StringSource src(Pattern(3 * 1024 * 1024));
  MultipartUploadOptions opts;
  opts.PartSize = 1024 * 1024;
  // A refused lock does not fail the upload but is reported through this callback, so a call to it
  // must fail the test here.
  opts.OnNotLocked = [](const base::Error& why) { ADD_FAILURE() << why.message(); };
  ASSERT_FALSE(s->UploadMultipart(kCtx, "lock/parts", src, opts));
  auto parts = env.fake().Object("bk", "lock/parts");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->lock_mode, "COMPLIANCE");
  EXPECT_EQ(parts->lock_retain_until, "2030-01-31T08:00:00Z");
  auto retention = env.fake().Requests("PutObjectRetention").at(0);
  EXPECT_EQ(retention.target, "/lock/parts?retention=");
  // The retention request has a small body in memory, whose MD5 is sent and signed along with its
  // type.
  EXPECT_THAT(retention.SignedHeaders(), ElementsAre("content-md5", "content-type"));
  EXPECT_EQ(retention.auth_code, "");
  base::StringWriter w;
  ASSERT_FALSE(s->Download(kCtx, "lock/obj", w));
  // Goes over all recorded requests, the parts and the download included, and leaves out only the
  // single upload.
  for (const auto& req : env.fake().Requests()) {
    if (req.operation == "PutObject") continue;
    EXPECT_FALSE(req.Header("x-cos-object-lock-mode")) << req.operation;
  }
}

TEST(CosRequests, RefusedMultipartLockKeepsTheObjectAndSaysWhy) {
  CosEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto s = env.Storage();
  StringSource src(Pattern(3 * 1024 * 1024));
  MultipartUploadOptions opts;
  opts.PartSize = 1024 * 1024;
  std::vector<std::string> why;
  // Reasons are collected in a vector, so that the number of reports can be checked and not just
  // the last text.
  opts.OnNotLocked = [&why](const base::Error& e) { why.push_back(e.message()); };

  // No lock asked: no retention request.
  ASSERT_FALSE(s->UploadMultipart(kCtx, "plain/parts", src, opts));
  EXPECT_TRUE(env.fake().Requests("PutObjectRetention").empty());

  // A bucket without object lock refuses the retention: stored, not locked, and said so.
  s->SetObjectLock(7);
  env.fake().InjectFault(Fault("PutObjectRetention", FaultKind::kStatus, 400, "InvalidRequest"));
  // Success despite the refusal: the data is complete by then, and the caller learns of the
  // missing lock from OnNotLocked alone.
  ASSERT_FALSE(s->UploadMultipart(kCtx, "lock/parts", src, opts));
  ASSERT_TRUE(env.fake().Object("bk", "lock/parts"));
  EXPECT_EQ(env.fake().Object("bk", "lock/parts")->lock_mode, "");
  // One entry for two uploads: the first asked for no lock and so reported nothing.
  ASSERT_EQ(why.size(), 1u);
  EXPECT_THAT(why[0], StartsWith("cos 对象锁设置失败: 400 "));
}

TEST(CosList, PagesWithPrefixAndMarkerEscapedAsSigned) {
  // Without NextMarker the backend has to go on from the last key of the page it got. Both ways
  // must lead to the same requests and the same result.
  for (bool next_marker : {true, false}) {
    SCOPED_TRACE(next_marker ? "pages name NextMarker" : "pages go on after their last key");
    FakeCOSOptions o;
    o.page_size = 2;
    o.next_marker = next_marker;
    CosEnv env(o);
    ASSERT_TRUE(env.ok()) << env.error();
    auto s = env.Storage();
    std::vector<std::string> keys = {"a b/1 x", "a b/2+y", "a b/中", "a b/d e", "a b/f"};
    for (const auto& k : keys) env.fake().PutObject("bk", k, k, "2024-05-06T07:08:09.123Z");
    // Shares "a b" with the wanted keys but not "a b/", so the first listing must leave it out.
    env.fake().PutObject("bk", "a b2/other", "x", "2024-05-06T07:08:09Z");
    env.fake().PutObject("bk", "zz/bad-time", "x", "yesterday");

    auto res = s->List(kCtx, "a b/");
    ASSERT_FALSE(res.err) << res.err.message();
    std::vector<std::string> got;
    for (const auto& f : res.files) got.push_back(f.Key);
    // Listings come in byte order. "中" starts with byte 0xE4 and so sorts after "a b/f", although
    // it was put in earlier.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(res.files[0].ModTime, base::Time::Date(2024, 5, 6, 7, 8, 9, 123000000, 0));

    auto lists = env.fake().Requests("ListObjects");
    // Five matching keys at two per page make pages of 2, 2 and 1.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].target, "/?max-keys=1000&prefix=a%20b%2F");
    // The marker is the last key of the first page, "a b/2+y", escaped. Parameters are sent in
    // sorted order, which puts it in front.
    EXPECT_EQ(lists[1].target, "/?marker=a%20b%2F2%2By&max-keys=1000&prefix=a%20b%2F");
    for (const auto& r : lists) {
      EXPECT_EQ(r.auth_code, "") << r.target;
      EXPECT_THAT(*r.Header("Authorization"), HasSubstr("&q-url-param-list="));
    }
    EXPECT_THAT(*lists[1].Header("Authorization"),
                HasSubstr("&q-url-param-list=marker;max-keys;prefix&"));

    // The prefix is the service's key-prefix filter; a time that does not parse is zero.
    auto all = s->List(kCtx, "");
    ASSERT_FALSE(all.err);
    // The five keys plus the two others. In byte order "a b2/other" follows them at index 5,
    // because "2" is greater than "/", and "zz/bad-time" is last.
    EXPECT_EQ(all.files.size(), 7u);
    EXPECT_TRUE(all.files.back().ModTime.IsZero());
    EXPECT_FALSE(all.files[5].ModTime.IsZero());  // "a b2/other", no fraction
  }
}

// ---- failure texts ----

TEST(CosFailures, TextsCarryStatusAndBody) {
  // The missing bucket's host must be in the certificate, or its probe would end at the TLS
  // handshake and never get the 404.
  CosEnv env({}, {"nobucket.cos.ap-test.localhost"});
  ASSERT_TRUE(env.ok()) << env.error();
  auto s = env.Storage();
  env.fake().PutObject("bk", "k", "v");
  // operation names the request to be refused and call is what triggers it. With want_body the
  // service's XML must follow the prefix; without it the prefix is the whole message.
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
       "cos upload failed bucket=bk region=ap-test key=k status=403: ", true},
      {"GetObject",
       [&] {
         base::StringWriter w;
         return s->Download(kCtx, "k", w);
       },
       "cos download failed: 403", false},
      {"ListObjects", [&] { return s->List(kCtx, "").err; }, "cos list failed: 403 ", true},
      {"DeleteObject", [&] { return s->Delete(kCtx, "k"); }, "cos delete failed: 403 ", true},
      {"HeadBucket", [&] { return s->Ping(kCtx); }, "cos ping failed status=403: ", false},
  };
  for (const auto& c : cases) {
    env.fake().InjectFault(Fault(c.operation, FaultKind::kStatus, 403, "AccessDenied"));
    Error err = c.call();
    ASSERT_TRUE(err) << c.operation;
    EXPECT_THAT(err.message(), StartsWith(c.want_prefix));
    if (c.want_body) {
      EXPECT_THAT(err.message(), HasSubstr("<Code>AccessDenied</Code>"));
    } else {
      EXPECT_EQ(err.message(), c.want_prefix);  // no body: a download's or a HEAD's
    }
  }

  // With a lock set, a single upload reports failures under another prefix, "cos upload(lock)",
  // and without bucket, region or key before the status.
  s->SetObjectLock(1);
  env.fake().InjectFault(Fault("PutObject", FaultKind::kStatus, 409, "Conflict"));
  SizedReader r("v");
  EXPECT_THAT(s->Upload(kCtx, "k", r).message(),
              StartsWith("cos upload(lock) failed status=409: "));

  // A wrong secret is refused by the service's own check; a probe of a missing bucket fails.
  auto wrong = env.Storage("bk", "wrong-secret");
  SizedReader w("v");
  Error err = wrong->Upload(kCtx, "k", w);
  EXPECT_THAT(err.message(), HasSubstr("status=403: "));
  EXPECT_THAT(err.message(), HasSubstr("SignatureDoesNotMatch"));
  // A HEAD answer has no body, so the message ends right after the colon and space.
  EXPECT_EQ(env.Storage("nobucket")->Ping(kCtx).message(), "cos ping failed status=404: ");
  EXPECT_FALSE(s->Ping(kCtx));
}

TEST(CosFailures, NoAnswerIsWrappedOnUploadsOnly) {
  CosEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto s = env.Storage();
  s->SetServiceDomain("localhost:1");  // nobody listens
  SizedReader r("v");
  Error err = s->Upload(kCtx, "k", r);
  // The address in the message shows the replaced domain with its port. An upload puts bucket,
  // region and key before the client's own error; the locked form below gives bucket and key only.
  EXPECT_THAT(err.message(), StartsWith("cos upload request failed bucket=bk region=ap-test key=k: "
                                        "Put \"https://bk.cos.ap-test.localhost:1/k\": "));
  s->SetObjectLock(1);
  SizedReader again("v");
  EXPECT_THAT(s->Upload(kCtx, "k", again).message(),
              StartsWith("cos upload(lock) failed bucket=bk key=k: Put "));
  // A delete passes on the client's error as it is, beginning with the method and address.
  EXPECT_THAT(s->Delete(kCtx, "k").message(), StartsWith("Delete \"https://bk.cos"));
  EXPECT_TRUE(s->Ping(kCtx));
}

TEST(CosTransfers, StalledDownloadFailsKeepingWhatArrived) {
  CosEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto s = env.Storage();
  const std::string data = Pattern(200000);
  env.fake().PutObject("bk", "big", data);
  // A first download opens the connection that the stalled one reuses, so that the limit times
  // the stall and not a TLS handshake, which on a loaded machine can outlast the limit.
  base::StringWriter warm;
  ASSERT_FALSE(s->Download(kCtx, "big", warm));
  s->SetTransferStallLimit(1s);
  // The stall of 10 s is far longer than the limit of 1 s, so it is the client that has to give
  // up.
  env.fake().InjectFault(Fault("GetObject", FaultKind::kStallBody, 0, "", 10s));
  base::StringWriter w;
  Error err = s->Download(kCtx, "big", w);
  EXPECT_TRUE(base::Is(err, base::ErrHttpStalled)) << err.message();
  // The fake stops halfway through the 200000 bytes. What had arrived is already in the writer, so
  // after an error a caller must treat its content as partial.
  EXPECT_EQ(w.str().size(), 100000u);
  EXPECT_TRUE(w.str() == data.substr(0, 100000));
}

// ---- multipart ----

// The suite every object-store backend passes, and the fixture of the multipart tests below.
struct CosVendor {
  using Server = FakeCOSServer;
  using Options = FakeCOSOptions;
  using Backend = COSStorage;
  static constexpr const char* kName = "cos";
  static constexpr const char* kListOperation = "ListObjects";
  // Text found in the target of follow-up listing requests; the first page is asked for without a
  // marker.
  static constexpr const char* kNextPageMark = "marker=";
  static constexpr const char* kCompletionErrorText = "";
  // Same steps as the CosEnv constructor, but the directory belongs to the caller, and failure is
  // a null result with the reason in *error.
  static std::unique_ptr<Server> Start(Options o, const std::filesystem::path& dir,
                                       std::string* error) {
    auto certs = testutil::MakeTestCertificates(dir, FakeCOSServer::HostNames(o));
    if (!certs) {
      *error = certs.error().message();
      return nullptr;
    }
    o.tls = *certs;
    return std::make_unique<Server>(o);
  }
  // Uses StorageOn's defaults, bucket "bk" and the fake's own secret.
  static std::unique_ptr<Backend> Connect(const Server& fake) { return CosEnv::StorageOn(fake); }
};
using CosMultipart = testfake::ObjectStoreTest<CosVendor>;

TEST_F(CosMultipart, UploadsPartsSignedWithTheirParameters) {
  // Five full parts of 64 KiB and a last one of 1000 bytes, hence the six part requests below.
  const std::string data = Pattern(5 * 64 * 1024 + 1000);
  StringSource src(data);
  ASSERT_FALSE(s_->UploadMultipart(kCtx, "mp/数据 1.bak", src, Opts()));
  auto obj = fake().Object("bk", "mp/数据 1.bak");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->data == data);
  EXPECT_EQ(fake().OpenUploads(), 0u);
  // The checkpoint must go once the object is complete, or a later upload of the same key and size
  // would find a record of a finished upload.
  EXPECT_FALSE(checkpoint_->Load(kCtx, "mp/数据 1.bak", src.Size()).value());

  auto create = fake().Requests("CreateMultipartUpload");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_THAT(create[0].target, testing::EndsWith("?uploads="));
  EXPECT_THAT(*create[0].Header("Authorization"), HasSubstr("&q-url-param-list=uploads&"));
  EXPECT_FALSE(create[0].Header("Content-Type"));  // bodiless: no type, none signed
  auto parts = fake().Requests("UploadPart");
  ASSERT_EQ(parts.size(), 6u);
  // Part numbers start at 1, so index 2 is part 3. The upload ID is "Up+1/Id==", with all three
  // kinds of reserved character escaped.
  EXPECT_THAT(parts[2].target, HasSubstr("?partNumber=3&uploadId=Up%2B1%2FId%3D%3D"));
  for (const auto& p : parts) {
    // The signature lists parameter names in lower case, although the address keeps "partNumber"
    // and "uploadId".
    EXPECT_THAT(*p.Header("Authorization"), HasSubstr("&q-url-param-list=partnumber;uploadid&"));
    EXPECT_TRUE(p.Header("Content-Length"));
  }
  auto complete = fake().Requests("CompleteMultipartUpload");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_THAT(complete[0].SignedHeaders(), ElementsAre("content-type"));
  for (const auto& r : fake().Requests()) EXPECT_EQ(r.auth_code, "") << r.target;
}

TEST_F(CosMultipart, ResumesAfterAnInterruptionFromTheCheckpoint) {
  const std::string data = Pattern(5 * 64 * 1024);
  StringSource src(data);
  // The final 2 lets two part requests through before the fault strikes, so part 3 of 5 is the one
  // that fails.
  fake().InjectFault(Fault("UploadPart", FaultKind::kStatus, 500, "InternalError", 0ms, 2));
  Error err = s_->UploadMultipart(kCtx, "mp/obj", src, Opts());
  EXPECT_THAT(err.message(), StartsWith("上传分片 3/5 失败: 500 <?xml"));
  // The checkpoint survives the failure and is found by key and source size, so the second run has
  // to use the same source length.
  ASSERT_TRUE(checkpoint_->Load(kCtx, "mp/obj", src.Size()).value());

  // Forgets the first run's requests, so that the counts below belong to the resumed run alone.
  fake().ClearRequests();
  ASSERT_FALSE(s_->UploadMultipart(kCtx, "mp/obj", src, Opts()));
  EXPECT_EQ(fake().Requests("CreateMultipartUpload").size(), 0u);
  EXPECT_EQ(fake().Requests("ListParts").size(), 1u);
  // Parts 1 and 2 are already with the service, which leaves 5 - 2 = 3 to send. The upload is
  // continued under its old ID, after one listing of the parts held.
  EXPECT_EQ(fake().Requests("UploadPart").size(), 3u);
  EXPECT_TRUE(fake().Object("bk", "mp/obj")->data == data);
}

}  // namespace
}  // namespace brennix::storage::cos

namespace brennix::testfake {
// Has to stand in the namespace where the suite is defined, because the macro refers to names that
// GoogleTest generated there.
INSTANTIATE_TYPED_TEST_SUITE_P(Cos, ObjectStoreTest, storage::cos::CosVendor);
}  // namespace brennix::testfake
