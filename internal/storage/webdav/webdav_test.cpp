#include "internal/storage/webdav/webdav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/strings.h"
#include "internal/storage/storagetest/conformance.h"
#include "internal/storage/storagetest/sources.h"
#include "internal/testutil/testutil.h"

namespace brennix::storage::webdav {
namespace {

namespace fs = std::filesystem;
using base::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- address rule, keys and listing replies ----

TEST(WebDAVAddressTest, HttpsOrLoopback) {
  const std::string https_text =
      "WebDAV 地址必须使用 HTTPS（http 仅允许本机回环地址调试），否则账号口令会以明文发送";
  struct Row {
    const char* address;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"https://dav.example.com/remote.php/dav", ""},
      {"HTTPS://dav.example.com", ""},
      {"http://127.0.0.1:8080/dav", ""},
      {"http://127.9.0.1/dav", ""},
      {"http://[::1]:8080/dav", ""},
      {"HTTP://LOCALHOST/dav", ""},
      {"  http://localhost:1/  ", ""},
      {"http://dav.example.com/dav", https_text},
      {"http://localhost.example.com/dav", https_text},
      {"http://128.0.0.1/dav", https_text},
      {"ftp://127.0.0.1/dav", https_text},
      {"dav.example.com/dav", "WebDAV 地址不正确"},
      {"http:///dav", "WebDAV 地址不正确"},
      {"", "WebDAV 地址不正确"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(validateWebDAVURL(row.address).message(), row.error) << row.address;
  }
  EXPECT_TRUE(isLoopbackHost("::ffff:127.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("::2"));
}

TEST(WebDAVAddressTest, RefusedAddressSendsNothing) {
  // .invalid never resolves, so a request that slipped through would fail differently.
  WebDAVStorage s("http://brennix-test.invalid/dav", "u", "p");
  auto ctx = Context::Background();
  const std::string want = "WebDAV 地址必须使用 HTTPS";
  base::StringReader r("x");
  base::StringWriter w;
  EXPECT_THAT(s.Upload(ctx, "a/b.bak", r).message(), HasSubstr(want));
  EXPECT_THAT(s.Download(ctx, "a/b.bak", w).message(), HasSubstr(want));
  EXPECT_THAT(s.List(ctx, "a").err.message(), HasSubstr(want));
  EXPECT_THAT(s.Delete(ctx, "a/b.bak").message(), HasSubstr(want));
  EXPECT_THAT(s.Ping(ctx).message(), HasSubstr(want));
  EXPECT_THAT(s.ResumableOffset(ctx, "a/b.bak").error().message(), HasSubstr(want));
  EXPECT_THAT(s.UploadResumable(ctx, "a/b.bak", r, 4096).err.message(), HasSubstr(want));
  EXPECT_THAT(s.CommitResumable(ctx, "a/b.bak").message(), HasSubstr(want));
  EXPECT_THAT(s.DiscardResumable(ctx, "a/b.bak").message(), HasSubstr(want));
  EXPECT_THAT(s.PruneStaleParts(ctx, "a", base::Time()).err.message(), HasSubstr(want));
}

TEST(WebDAVKeyTest, SegmentsAreEscapedAndDotSegmentsRefused) {
  WebDAVStorage s("https://h/dav//", "u", "p");
  EXPECT_EQ(s.base_url(), "https://h/dav");
  struct Row {
    const char* key;
    const char* url;  // nullptr: refused
  };
  const Row rows[] = {
      {"a/b.bak", "https://h/dav/a/b.bak"},
      {"/x.bak", "https://h/dav/x.bak"},
      // "#" and "?" would end the path; "%" would start an escape.
      {"db#1/a b?.bak", "https://h/dav/db%231/a%20b%3F.bak"},
      {"100%/备份.bak", "https://h/dav/100%25/%E5%A4%87%E4%BB%BD.bak"},
      {"..", nullptr},
      {"a/../../x", nullptr},
      {"a/./x", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"a/", nullptr},
      {"a//b", nullptr},
  };
  for (const auto& row : rows) {
    auto u = s.url(row.key);
    if (row.url == nullptr) {
      EXPECT_FALSE(u.has_value()) << row.key << " -> " << u.value_or("");
    } else {
      EXPECT_EQ(u.value_or("<refused>"), row.url) << row.key;
    }
  }
  // Refused keys are refused by every operation, before any request.
  auto ctx = Context::Background();
  base::StringReader r("x");
  EXPECT_THAT(s.Delete(ctx, "a/..").message(), HasSubstr("refused key"));
  EXPECT_THAT(s.UploadResumable(ctx, "..", r, 0).err.message(), HasSubstr("refused key"));
  EXPECT_THAT(s.List(ctx, "a/../..").err.message(), HasSubstr("refused prefix"));
}

TEST(WebDAVListingTest, OnlyFoundPropertiesCount) {
  // Apache and rclone add a 404 propstat for what they lack; one here even carries values that
  // must not be taken.
  const std::string body = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:lp1="DAV:">
 <D:response>
  <D:href>/dav/b/</D:href>
  <D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype>
   <lp1:getlastmodified>Wed, 01 Jan 2025 10:00:00 GMT</lp1:getlastmodified></D:prop>
   <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
  <D:propstat><D:prop><D:displayname/><D:getcontentlength></D:getcontentlength></D:prop>
   <D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
 </D:response>
 <D:response>
  <D:href>http://127.0.0.1:8080/dav/b/db%231/</D:href>
  <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>
   <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 </D:response>
 <D:response>
  <D:href>/dav/b/a%20b%3F.bak</D:href>
  <D:propstat><D:prop><D:getcontentlength>42</D:getcontentlength>
   <D:getlastmodified>Wed, 01 Jan 2025 10:00:00 +0800</D:getlastmodified>
   <D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
  <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>
   <D:getcontentlength>7</D:getcontentlength></D:prop>
   <D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
 </D:response>
 <D:response>
  <x:href xmlns:x="DAV:">/dav/b/odd.bak</x:href>
  <x:propstat xmlns:x="DAV:"><x:prop><x:getlastmodified>yesterday</x:getlastmodified>
   <x:getcontentlength>5</x:getcontentlength></x:prop>
   <x:status>HTTP/1.1 200 OK</x:status></x:propstat>
 </D:response>
</D:multistatus>)";
  auto entries = ParseMultistatus(body);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 4u);
  const auto& dir = (*entries)[0];
  EXPECT_EQ(dir.href, "/dav/b/");
  EXPECT_TRUE(dir.IsCollection);
  EXPECT_EQ(dir.ModTime, base::Time::Date(2025, 1, 1, 10, 0, 0, 0, 0));
  EXPECT_EQ((*entries)[1].href, "/dav/b/db#1/");
  EXPECT_TRUE((*entries)[1].IsCollection);
  const auto& file = (*entries)[2];
  EXPECT_EQ(file.href, "/dav/b/a b?.bak");
  EXPECT_FALSE(file.IsCollection);
  EXPECT_EQ(file.Size, 42);
  EXPECT_EQ(file.ModTime, base::Time::Date(2025, 1, 1, 2, 0, 0, 0, 0));
  EXPECT_TRUE((*entries)[3].ModTime.IsZero());
  EXPECT_EQ((*entries)[3].Size, 5);

  EXPECT_FALSE(ParseMultistatus("<html>not found</html>").has_value());
  EXPECT_FALSE(ParseMultistatus("<D:multistatus").has_value());
}

// A reply recorded from a server that writes absolute hrefs and leaves "#" unescaped: the "#"
// belongs to the name (an href carries no fragment), else the listing shows "db" for both files.
TEST(WebDAVListingTest, UnescapedHashIsPartOfTheName) {
  const std::string body =
      R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response>)"
      R"(<D:href>http://127.0.0.1:1900/backup/db/</D:href><D:propstat><D:status>HTTP/1.1 200 OK)"
      R"(</D:status><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat>)"
      R"(</D:response><D:response><D:href>http://127.0.0.1:1900/backup/db/db#1_full.bak</D:href>)"
      R"(<D:propstat><D:status>HTTP/1.1 200 OK</D:status><D:prop><D:resourcetype/>)"
      R"(<D:getcontentlength>1024</D:getcontentlength>)"
      R"(<D:getlastmodified>Tue, 15 Dec 2026 02:00:00 GMT</D:getlastmodified></D:prop>)"
      R"(</D:propstat></D:response><D:response>)"
      R"(<D:href>http://127.0.0.1:1900/backup/db/db#2_diff%20a.bak</D:href><D:propstat>)"
      R"(<D:status>HTTP/1.1 200 OK</D:status><D:prop><D:resourcetype/>)"
      R"(<D:getcontentlength>16</D:getcontentlength></D:prop></D:propstat></D:response>)"
      R"(</D:multistatus>)";
  auto entries = ParseMultistatus(body);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> hrefs;
  for (const auto& e : *entries) hrefs.push_back(e.href);
  EXPECT_THAT(hrefs,
              ElementsAre("/backup/db/", "/backup/db/db#1_full.bak", "/backup/db/db#2_diff a.bak"));
  EXPECT_EQ((*entries)[1].Size, 1024);
}

// ---- against real servers ----

using Server = testutil::TestServer;

const Server& GetServer(const std::string& name) { return testutil::FindTestServer(name); }

// A fresh collection on a server for one test, with its local folder. The server makes and
// removes it: it may then write there whichever account it runs as (one started by root serves
// as another) and whoever runs the test, and nothing is removed locally by a name that Windows
// cannot have (under wine, std::filesystem's removal never ends on such a file).
struct Collection {
  fs::path dir;
  std::string url;        // through the address the test asked for
  std::string plain_url;  // through plain HTTP, ending in "/"
  std::string authorization;

  Result<base::HttpResponse> Send(const std::string& method) const {
    base::HttpRequest req;
    req.method = method;
    req.url = plain_url;
    req.headers = {{"Authorization", authorization}};
    return base::HttpClient().WithTimeout(kRequestTimeout).Do(Context::Background(), req);
  }
  ~Collection() { (void)Send("DELETE"); }
};

std::shared_ptr<Collection> NewCollection(const Server& server, const std::string& url_key) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto c = std::make_shared<Collection>();
  std::string name = "case-" + std::to_string(rng());
  c->dir = testutil::BuildPath(server.get("DAV_DIR")) / name;
  c->url = server.get(url_key) + "/" + name;
  c->plain_url = server.get("URL") + "/" + name + "/";
  c->authorization =
      "Basic " + base::Base64Encode(server.get("USER") + ":" + server.get("PASSWORD"));
  auto made = c->Send("MKCOL");
  if (!made) {
    ADD_FAILURE() << "MKCOL " << name << ": " << made.error().message();
  } else if (made->status != 201) {
    ADD_FAILURE() << "MKCOL " << name << ": " << made->status << " " << made->body;
  }
  return c;
}

std::shared_ptr<WebDAVStorage> NewStorage(const Server& server, const Collection& c) {
  return std::make_shared<WebDAVStorage>(c.url, server.get("USER"), server.get("PASSWORD"));
}

bool Register(const std::string& suite, const std::string& server, const std::string& url_key,
              bool atomic_upload) {
  return storagetest::RegisterConformance(
      suite,
      [server, url_key] {
        storagetest::Target t;
        const Server& s = GetServer(server);
        if (!s.error.empty()) {
          if (s.fatal) ADD_FAILURE() << s.error;
          t.skip_reason = s.error;
          return t;
        }
        auto c = NewCollection(s, url_key);
        auto storage = NewStorage(s, *c);
        if (url_key == "HTTPS_URL") {
          auto client = base::HttpClient::New(
              {.timeout = kRequestTimeout,
               .extra_root_pems = {testutil::ReadFile(testutil::BuildPath(s.get("CA_FILE")))}});
          if (!client) {
            ADD_FAILURE() << client.error().message();
            return t;
          }
          storage->SetHttpClient(*client);
        }
        t.storage = storage;
        t.set_mod_time = [c](const std::string& key, base::Time mtime) {
          return testutil::SetModTime(c->dir / testutil::PathFromText(key), mtime);
        };
        t.keep_alive = c;
        return t;
      },
      {.type = "webdav",
       .folder_prefixes = true,
       .atomic_upload = atomic_upload,
       .resumable = true,
       .prunes_parts = true});
}

// rclone writes a PUT straight into the file, so a broken upload leaves a broken object.
const bool registered = Register("WebDAVApache", "apache", "URL", true) &&
                        Register("WebDAVApacheHTTPS", "apache", "HTTPS_URL", true) &&
                        Register("WebDAVNginx", "nginx", "URL", true) &&
                        Register("WebDAVRclone", "rclone", "URL", false);

class WebDAVServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const Server& s = GetServer(GetParam());
    if (s.fatal) FAIL() << s.error;
    if (!s.error.empty()) GTEST_SKIP() << s.error;
    coll = NewCollection(s, "URL");
    storage = NewStorage(s, *coll);
  }
  Error Put(const std::string& key, const std::string& data) {
    base::StringReader r(data);
    return storage->Upload(ctx, key, r);
  }
  std::vector<std::string> Keys(const std::string& prefix) {
    auto res = storage->List(ctx, prefix);
    EXPECT_FALSE(res.err) << res.err.message();
    std::vector<std::string> keys;
    for (const auto& f : res.files) keys.push_back(f.Key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  Context ctx = Context::Background();
  std::shared_ptr<Collection> coll;
  std::shared_ptr<WebDAVStorage> storage;
};

INSTANTIATE_TEST_SUITE_P(Servers, WebDAVServerTest, ::testing::Values("apache", "nginx", "rclone"),
                         [](const auto& info) { return info.param; });

TEST_P(WebDAVServerTest, NamesWithUrlCharactersRoundTrip) {
  const std::vector<std::string> keys = {"d/a b#1?.bak", "d/100%.bak", "d/备份 2025.bak",
                                         "d/sub#x/y.bak"};
  for (const auto& key : keys) {
    Error err = Put(key, key);
    ASSERT_FALSE(err) << key << ": " << err.message();
#ifdef _WIN32
    // Windows has no file named with "?" (under wine the server's file is listed but cannot be
    // opened): that object is read back through the server below, and the listing shows its name.
    if (key.find('?') != std::string::npos) continue;
#endif
    EXPECT_EQ(testutil::ReadFile(coll->dir / testutil::PathFromText(key)), key);
  }
  EXPECT_THAT(Keys("d"),
              ElementsAre("d/100%.bak", "d/a b#1?.bak", "d/sub#x/y.bak", "d/备份 2025.bak"));
  base::StringWriter w;
  ASSERT_FALSE(storage->Download(ctx, "d/a b#1?.bak", w));
  EXPECT_EQ(w.str(), "d/a b#1?.bak");
  // Deleting "d/a b#1?.bak" must not reach "d/a b" or the folder.
  ASSERT_FALSE(storage->Delete(ctx, "d/a b#1?.bak"));
  EXPECT_THAT(Keys("d"), ElementsAre("d/100%.bak", "d/sub#x/y.bak", "d/备份 2025.bak"));
}

TEST_P(WebDAVServerTest, KeysOfTheBaseCollectionAndPrefixForms) {
  ASSERT_FALSE(Put("x.bak", "x"));
  ASSERT_FALSE(Put("a/y.bak", "y"));
  EXPECT_THAT(Keys(""), ElementsAre("/x.bak", "a/y.bak"));
  EXPECT_THAT(Keys("a/"), ElementsAre("a/y.bak"));
  EXPECT_THAT(Keys("/a"), ElementsAre("a/y.bak"));
  // The listed key still addresses its object.
  base::StringWriter w;
  ASSERT_FALSE(storage->Download(ctx, "/x.bak", w));
  EXPECT_EQ(w.str(), "x");
  EXPECT_THAT(storage->Delete(ctx, "missing.bak").message(),
              HasSubstr("webdav delete failed: 404"));
}

// Bytes that differ from position to position, so a misplaced range shows.
std::string Pattern(size_t n) { return storagetest::Pattern(n, 12345); }

using storagetest::BrokenReader;

// The engine's rule: continue from the part, commit only with the full length, else discard
// and upload whole.
Error UploadLikeTheEngine(const Context& ctx, WebDAVStorage& s, const std::string& key,
                          const std::string& data) {
  const auto size = static_cast<int64_t>(data.size());
  auto offset = s.ResumableOffset(ctx, key);
  if (offset && *offset <= size) {
    base::StringReader rest(data.substr(static_cast<size_t>(*offset)));
    auto up = s.UploadResumable(ctx, key, rest, *offset);
    if (!up.err && up.n == size) return s.CommitResumable(ctx, key);
    if (!up.err) (void)s.DiscardResumable(ctx, key);
  }
  base::StringReader whole(data);
  return s.Upload(ctx, key, whole);
}

TEST_P(WebDAVServerTest, InterruptedUploadKeepsATruePrefixAndCompletes) {
  storage->SetChunkSize(64 * 1024);
  const std::string data = Pattern(500000);
  const std::string key = "r/big.bak";
  BrokenReader broken(data, 200000);
  auto up = storage->UploadResumable(ctx, key, broken, 0);
  ASSERT_TRUE(up.err);
  // The part is the data's beginning, and the call reports its length (except on rclone, which
  // may still be cutting the file of the aborted PUT when the length is asked).
  const std::string part = testutil::ReadFile(coll->dir / "r" / "big.bak.bnxpart");
  if (GetParam() != "rclone") {
    EXPECT_EQ(storage->ResumableOffset(ctx, key).value_or(-1), up.n);
    EXPECT_EQ(static_cast<int64_t>(part.size()), up.n);
  }
  EXPECT_TRUE(data.compare(0, part.size(), part) == 0) << "the part is not a prefix of the data";
  if (GetParam() == "apache") {
    EXPECT_EQ(up.n, 200000) << "Apache keeps every chunk that arrived";
  }

  Error err = UploadLikeTheEngine(ctx, *storage, key, data);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(testutil::ReadFile(coll->dir / "r" / "big.bak") == data);
}

TEST_P(WebDAVServerTest, RangedContinuationDependsOnTheServer) {
  storage->SetChunkSize(64 * 1024);
  const std::string data = Pattern(500000);
  const std::string key = "r/cont.bak";
  // A new part is written whole on every server, in chunks where ranges work.
  base::StringReader head(data.substr(0, 300000));
  auto up = storage->UploadResumable(ctx, key, head, 0);
  ASSERT_FALSE(up.err) << up.err.message();
  ASSERT_EQ(up.n, 300000);

  // Going on from beyond one chunk takes a ranged write.
  base::StringReader rest(data.substr(300000));
  up = storage->UploadResumable(ctx, key, rest, 300000);
  const std::string part_path = (coll->dir / "r" / "cont.bak.bnxpart").string();
  if (GetParam() == "apache") {
    ASSERT_FALSE(up.err) << up.err.message();
    EXPECT_EQ(up.n, 500000);
    ASSERT_FALSE(storage->CommitResumable(ctx, key));
    EXPECT_TRUE(testutil::ReadFile(coll->dir / "r" / "cont.bak") == data);
  } else if (GetParam() == "nginx") {
    // Refused with 501; the part is as it was.
    EXPECT_THAT(up.err.message(), HasSubstr("webdav 断点续传失败: 501"));
    EXPECT_EQ(up.n, 300000);
    EXPECT_TRUE(testutil::ReadFile(part_path) == data.substr(0, 300000));
  } else {
    // A ranged write is taken for the whole file. Only the probe of the first byte went there,
    // so the part is still the data's beginning and its length tells the caller to start over.
    EXPECT_EQ(up.err.message(), "webdav 断点续传失败: 服务器没有按 Content-Range 写入");
    EXPECT_EQ(up.n, 1);
  }
  EXPECT_NE(up.n == 500000, GetParam() != "apache");
  // Whatever the server did, what is left can be continued without corrupting the object.
  if (GetParam() == "apache") return;  // committed
  const std::string part = testutil::ReadFile(part_path);
  EXPECT_EQ(storage->ResumableOffset(ctx, key).value_or(-1), static_cast<int64_t>(part.size()));
  EXPECT_TRUE(data.compare(0, part.size(), part) == 0) << "the part is not a prefix of the data";
}

TEST_P(WebDAVServerTest, PingNeedsTheAccountWhereTheServerAsks) {
  ASSERT_FALSE(storage->Ping(ctx));
  WebDAVStorage wrong(coll->url, GetServer(GetParam()).get("USER"), "wrong-password");
  if (GetParam() == "rclone") {
    // rclone answers OPTIONS without checking the account; the first real request fails.
    EXPECT_FALSE(wrong.Ping(ctx));
  } else {
    EXPECT_EQ(wrong.Ping(ctx).message(), "webdav ping: 401");
  }
  EXPECT_THAT(wrong.List(ctx, "").err.message(), HasSubstr("webdav list failed: 401"));
}

TEST_P(WebDAVServerTest, TransfersAreBoundByStallsNotByTheRequestLimit) {
  // Ordinary requests get a very short limit; a transfer that keeps moving for longer completes.
  storage->SetHttpClient(base::HttpClient().WithTimeout(std::chrono::milliseconds(400)));
  class Trickle : public base::Reader {
   public:
    base::IoResult Read(std::span<char> buf) override {
      if (left_ == 0) return {0, base::ErrEOF};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      --left_;
      buf[0] = 'x';
      return {1, Error()};
    }

   private:
    int left_ = 8;
  };
  Trickle slow;
  Error err = storage->Upload(ctx, "slow.bak", slow);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(testutil::ReadFile(coll->dir / "slow.bak"), "xxxxxxxx");
}

TEST(WebDAVHttpsTest, PeerIsVerified) {
  const Server& s = GetServer("apache");
  if (s.fatal) FAIL() << s.error;
  if (!s.error.empty()) GTEST_SKIP() << s.error;
  auto c = NewCollection(s, "HTTPS_URL");
  auto storage = NewStorage(s, *c);
  // Without the test CA among its roots the client refuses the server.
  EXPECT_TRUE(storage->Ping(Context::Background()));
  storage->SetHttpClient(base::HttpClient::New({.extra_root_pems = {testutil::ReadFile(
                                                    testutil::BuildPath(s.get("CA_FILE")))}})
                             .value());
  EXPECT_FALSE(storage->Ping(Context::Background()));
}

}  // namespace
}  // namespace brennix::storage::webdav
