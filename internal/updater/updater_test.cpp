/*
 * Drives the updater against a fake update server in the same process, and checks its helpers for
 * versions, addresses, file names and queries from tables of cases. UpdateServer holds the check
 * reply, the release bytes and their signature; a test rewrites these under a mutex and the route
 * handlers read them under the same one. UpdaterTest pairs one such server with one temp folder
 * used as the updater's temp root, so that folder shows what a download left behind. Server state
 * has to be set first, because the release record takes its digest from the payload held at that
 * moment.
 */
#include "internal/updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/platform/files.h"
#include "internal/testfake/platform_fake.h"
#include "internal/testfake/update_fake.h"
#include "internal/testutil/testutil.h"

namespace brennix::updater {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testfake::FakePlatformServer;
using testfake::PlatformAnswer;
using testfake::PlatformRequest;
namespace fs = std::filesystem;

// Static, so the returned reference stays valid for the whole run.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

using TestKey = testfake::UpdateSigningKey;

// The release signing key of this test binary, and a stranger's.
const TestKey& SigningKey() { return testfake::TestUpdateSigningKey(); }
// Generated on the first call and then kept. Its signatures are well formed but must not verify
// with SigningKey's public half.
const TestKey& OtherKey() {
  static const TestKey key = testfake::NewUpdateSigningKey();
  return key;
}

// Takes the digest as hex and returns raw signature bytes; a caller that wants the text form
// passes them through Base64Encode.
std::string Sign(const TestKey& key, const std::string& digest_hex) {
  return testfake::SignUpdateDigest(key, digest_hex);
}

std::string HexSha256(const std::string& data) { return testfake::UpdateDigest(data); }

// The update server: the check route, one release file and its signature, and redirect hops
// "/hop/N" that lead in N steps to the release file.
class UpdateServer {
 public:
  // The handlers capture this, so the object has to stay where it was built; the mutex member
  // already rules out copying and moving it.
  UpdateServer() {
    server.Route("GET", "/v1/updates/check", [this](const PlatformRequest&) {
      std::lock_guard lock(mu);
      PlatformAnswer a;
      // Serialised under the lock, so a check gets the old reply or the new one, not a mixture.
      a.body = reply.dump();
      return a;
    });
    server.Route("GET", "/files/brennix-1.0.62.exe", [this](const PlatformRequest&) {
      std::lock_guard lock(mu);
      return Raw(payload);
    });
    server.Route("GET", "/files/brennix.sig", [this](const PlatformRequest&) {
      std::lock_guard lock(mu);
      return Raw(signature);
    });
    // "/hop/3" answers with "/hop/2", that with "/hop/1", and that with the file: three redirects.
    // Hops 5 and 6 lie beyond the four that the updater follows.
    for (int n = 1; n <= 6; ++n) {
      std::string next = n == 1 ? "/files/brennix-1.0.62.exe" : "/hop/" + std::to_string(n - 1);
      // next is captured by value because it ends with each pass of the loop, while the handler
      // runs later.
      server.Route("GET", "/hop/" + std::to_string(n), [this, next](const PlatformRequest&) {
        PlatformAnswer a;
        a.status = 302;
        a.headers = {{"Location", server.Endpoint() + next}};
        return a;
      });
    }
    // Makes payload and signature agree from the start. The text is 24 bytes with its line end,
    // the file_size that FullRelease announces.
    SetPayload("release bytes of 1.0.62\n");
  }

  // Static, so a test can answer a route of its own with it, as the installer case of the full
  // update does.
  static PlatformAnswer Raw(const std::string& body) {
    PlatformAnswer a;
    a.body = body;
    a.content_type = "application/octet-stream";
    return a;
  }

  // A correctly signed release with this payload.
  void SetPayload(const std::string& data) {
    // Bytes and signature change under one lock, so a handler never finds one replaced without the
    // other. The base64 text ends in a line break, which the updater has to tolerate.
    std::lock_guard lock(mu);
    payload = data;
    signature = base::Base64Encode(Sign(SigningKey(), HexSha256(data))) + "\n";
  }
  // Must follow SetPayload, which would overwrite this value with a valid signature.
  void SetSignature(std::string sig) {
    std::lock_guard lock(mu);
    signature = std::move(sig);
  }
  // Puts the record inside the usual envelope with code 0; SetReply replaces the envelope itself,
  // for another code or a body of the wrong shape.
  void SetData(json data) {
    std::lock_guard lock(mu);
    reply = {{"code", 0}, {"data", std::move(data)}};
  }
  void SetReply(json r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }

  std::string URL(const std::string& path) const { return server.Endpoint() + path; }

  // The digest is that of the current payload, so a record made before SetPayload no longer fits
  // the served bytes. The lock is not taken: call this from the thread that does the setting.
  ReleaseInfo Release() const {
    ReleaseInfo r;
    r.Version = "1.0.62";
    r.URL = URL("/files/brennix-1.0.62.exe");
    r.SHA256 = HexSha256(payload);
    r.SignatureURL = URL("/files/brennix.sig");
    return r;
  }

  FakePlatformServer server;
  std::mutex mu;
  // nlohmann reads a list of pairs that start with a string as an object, so this is {"code":0}.
  // Until a test sets something, a check finds no data member.
  json reply = {{"code", 0}};
  std::string payload;
  std::string signature;
};

// Everything not set here keeps its default. A test that installs must therefore give
// executable_path and the starters itself, or the running test binary would be the file replaced.
UpdaterOptions TestOptions(const std::string& temp_root,
                           std::string pem = SigningKey().public_pem) {
  UpdaterOptions o;
  o.public_key_pem = std::move(pem);
  o.temp_root = temp_root;
  o.timeout = 10s;
  return o;
}

// ---- Pure rules ------------------------------------------------------------------------------

TEST(VersionTest, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    int order;
    bool valid;
  } cases[] = {
      {"1.0", "1.0.0", 0, true},
      {"1.0.61-beta", "1.0.61", 0, true},
      {"v1.0.62", "1.0.61", 1, true},
      {"V1.0.62+build", "1.0.61", 1, true},
      {" 1.0.61.1 ", "1.0.61", 1, true},
      {"1.0.60", "1.0.61", -1, true},
      {"1.10", "1.9", 1, true},
      {"1.0.x", "1.0.61", 0, false},
      {"", "1.0", 0, false},
      {"v", "1.0", 0, false},
      {"1..2", "1.0", 0, false},
      {"1.-2", "1.0", 0, false},
      {"1.99999999999999999999", "1.0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto [order, valid] = compareVersions(c.a, c.b);
    EXPECT_EQ(valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(order, c.order);
    }
  }
  // Blanks around a single part are dropped as well, not just those around the whole text.
  EXPECT_EQ(parseVersionParts("v1. 2 .3").first, (std::vector<int64_t>{1, 2, 3}));
  // Both leading letters go, so the prefix is stripped repeatedly and in either case.
  EXPECT_EQ(normalizeVersion(" vV1.2 "), "1.2");
}

TEST(AddressRuleTest, HttpsOrLocalHttp) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
  } cases[] = {
      {"https://updates.example.com/x", ""},
      {" HTTPS://updates.example.com ", ""},
      {"http://localhost/x", ""},
      {"http://LocalHost:8080/x", ""},
      {"http://127.0.0.1/x", ""},
      {"http://127.9.9.9:81", ""},
      {"http://[::1]:8080/x", ""},
      {"http://updates.example.com/x", "下载地址必须使用 HTTPS"},
      {"http://localhost.example.com/x", "下载地址必须使用 HTTPS"},
      {"http://10.0.0.1/x", "下载地址必须使用 HTTPS"},
      {"ftp://updates.example.com/x", "下载地址必须以 http:// 或 https:// 开头"},
      {"https:///path", "下载地址无效"},
      {"no address", "下载地址无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The label passed in becomes the start of the message, which lets one rule serve download,
    // signature, redirect and check addresses.
    EXPECT_EQ(validateSecureUpdateURL(c.url, "下载地址").message(), c.error);
  }
  // Upper case is accepted, but blanks are not trimmed: a caller has to trim before asking.
  EXPECT_TRUE(isSHA256Hex(std::string(64, 'A')));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSHA256Hex(" " + std::string(64, 'a')));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a') + "g"));
}

TEST(FileNameTest, FromAddressElseVersion) {
  // The name is the last path segment, without query or fragment, and a trailing slash is ignored.
  // Percent escapes are decoded before the name is cleaned: "%3A" becomes ":" and then "-", and
  // "%2e%2e" is recognised as "..". An address without a segment falls back to the version,
  // whereas a segment of dots gets the fixed name even when a version is known.
  struct Case {
    const char* url;
    const char* version;
    const char* name;
  } cases[] = {
      {"https://h/files/brennix-setup.exe?x=1#f", "1.0.62", "brennix-setup.exe"},
      {"https://h/releases/download/", "1.0.62", "download"},
      {"https://h", "1.0.62", "brennix-1.0.62.exe"},
      {"https://h/", "1.0.62", "brennix-1.0.62.exe"},
      {"https://h/", "", "brennix-update.exe"},
      {"https://h/a%3Ab%7Cc.exe", "", "a-b-c.exe"},
      {"https://h/%2E", "", "brennix-update.exe"},
      // A name of dots alone would name the download folder or its parent.
      {"https://h/files/%2e%2e", "1.0.62", "brennix-update.exe"},
      {"https://h/files/...", "", "brennix-update.exe"},
      {"https://h/files/..exe", "", "..exe"},
      {"", "1.0:62", "brennix-1.0-62.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ReleaseInfo r;
    r.URL = c.url;
    r.Version = c.version;
    EXPECT_EQ(releaseFileName(&r), c.name);
  }
  EXPECT_EQ(releaseFileName(nullptr), "brennix-update.exe");
  // Normalize was not called here, so releaseFileName has to look at DownloadURL itself when URL
  // is empty.
  ReleaseInfo alt;
  alt.DownloadURL = "https://h/x/alt.exe";
  EXPECT_EQ(releaseFileName(&alt), "alt.exe");
  // The backslash separates folders on every platform, so "C:\dir\" is dropped; the five forbidden
  // characters then become five dashes.
  EXPECT_EQ(safeUpdateFileName(" C:\\dir\\a\"*?<>.exe "), "a-----.exe");
  EXPECT_EQ(safeUpdateFileName("."), "brennix-update.exe");
}

TEST(CheckURLTest, SortedAndReplacingSameNamedValues) {
  // Sorting goes by key alone: the two values of "a" keep their order, 1 then 0. The old
  // version=0.1 gives way to 1.0.61, the blank is written as "+", and the fragment stays behind
  // the query.
  EXPECT_EQ(buildCheckURL("https://h/v1/updates/check?version=0.1&b=2&a=1&a=0#frag",
                          {{"version", "1.0.61"}, {"channel", "stable beta"}}),
            "https://h/v1/updates/check?a=1&a=0&b=2&channel=stable+beta&version=1.0.61#frag");
}

TEST(ResultTest, EmptyFieldsLeftOutOfJSON) {
  UpdateResult r;
  r.OldVersion = "1.0.61";
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(r.ToJSON().dump(),
            R"({"updated":false,"has_update":false,"old_version":"1.0.61","new_version":""})");
  r.Error = "x";
  r.FileSize = 5;
  EXPECT_EQ(r.ToJSON()["error"], "x");
  EXPECT_EQ(r.ToJSON()["file_size"], 5);
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a list.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Check against the update server -----------------------------------------------------------

class UpdaterTest : public ::testing::Test {
 protected:
  // The updater takes itself for 1.0.61, so the server's 1.0.62 is an update. Another pem changes
  // the key that signatures must verify with, while the server goes on signing with SigningKey.
  Updater Make(std::string pem = SigningKey().public_pem) {
    return Updater::New("1.0.61", srv.URL("/v1/updates/check"), "stable",
                        TestOptions(tmp.str(), std::move(pem)));
  }

  // Only the announced version varies; address, digest and signature are those of the one served
  // file. Any version can thus be announced with a download that verifies.
  json FullRelease(const std::string& version) const {
    ReleaseInfo r = srv.Release();
    return {{"version", version},   {"url", r.URL},
            {"sha256", r.SHA256},   {"signature_url", r.SignatureURL},
            {"changelog", "notes"}, {"file_size", 24}};
  }

  // Names left in the temp root after a download.
  std::vector<std::string> TempEntries() const {
    // Folders count too, so an empty list means that the private download folder itself was
    // removed, not just emptied.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().string());
    return out;
  }

  UpdateServer srv;
  testutil::TempDir tmp;
};

TEST_F(UpdaterTest, CheckSendsTheQueryAndJudgesTheVersion) {
  struct Case {
    const char* version;
    const char* found;  // empty: no update
  } cases[] = {
      {"v1.0.62", "1.0.62"}, {"1.0.61", ""},           {"1.0.60", ""},
      {"1.0.x", ""},         {"1.0.61.1", "1.0.61.1"},
  };
  Updater u = Make();
  u.SetFingerprint("  fp-1 \n");
  u.SetClientKind(" win10 ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The 403 inside the body must not stop the check: the release is judged by its data.
    srv.SetReply({{"code", 403}, {"data", FullRelease(c.version)}});
    auto got = u.Check(Bg());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->second, *c.found != '\0');
    // Rows without an update read first as well and expect its Version to be empty.
    EXPECT_EQ(got->first->Version, c.found);
  }
  auto req = srv.server.Requests("/v1/updates/check").back();
  // The system and architecture asked for are fixed, whatever platform the test runs on.
  // Fingerprint and client kind arrive trimmed.
  EXPECT_EQ(req.query,
            "arch=amd64&channel=stable&client_kind=win10&fingerprint=fp-1&os=windows&"
            "version=1.0.61");
}

TEST_F(UpdaterTest, CheckNeedsDigestAndSignatureAndHonoursTheMinimumVersion) {
  Updater u = Make();
  // Carries digest, address and notes only under their alternative names, so the values below can
  // have come only through the fallbacks.
  json alt = FullRelease("1.0.62");
  alt.erase("sha256");
  alt.erase("url");
  alt["checksum_sha256"] = srv.Release().SHA256;
  alt["download_url"] = srv.Release().URL;
  alt.erase("changelog");
  alt["release_notes"] = "alt notes";
  srv.SetData(alt);
  UpdateResult r = u.CheckOnly(Bg());
  EXPECT_TRUE(r.HasUpdate) << r.Error;
  EXPECT_EQ(r.DownloadURL, srv.Release().URL);
  EXPECT_EQ(r.SHA256, srv.Release().SHA256);
  EXPECT_EQ(r.Changelog, "alt notes");
  EXPECT_FALSE(r.ForceUpdate);

  // Each change damages a fresh, complete record, so one flaw alone decides the outcome. The check
  // itself must succeed and report no update: a missing, blank or 63-digit value is not an error
  // here.
  for (auto change : std::vector<std::function<void(json&)>>{
           [](json& j) { j.erase("sha256"); },
           [](json& j) { j.erase("signature_url"); },
           [](json& j) { j["signature_url"] = "  "; },
           [](json& j) { j["sha256"] = j["sha256"].get<std::string>().substr(1); },
       }) {
    json j = FullRelease("1.0.62");
    change(j);
    srv.SetData(j);
    auto got = u.Check(Bg());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->second) << j.dump();
  }

  json forced = FullRelease("1.0.62");
  // The minimum lies above the running 1.0.61, which makes the update urgent although "force" is
  // false.
  forced["min_client_version"] = "1.0.62";
  forced["force"] = false;
  srv.SetData(forced);
  EXPECT_TRUE(u.CheckOnly(Bg()).ForceUpdate);
}

TEST_F(UpdaterTest, CheckFailures) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"", "check update: 未配置更新地址"},
      {"ftp://h/x", "check update: 更新地址必须以 http:// 或 https:// 开头"},
      {"http://updates.example.com/x", "check update: 更新地址必须使用 HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Updater u = Updater::New("1.0.61", c.url, "stable", TestOptions(tmp.str()));
    EXPECT_EQ(u.CheckOnly(Bg()).Error, c.error);
  }
  srv.server.InjectFault(testfake::PlatformReply("/v1/updates/check", 503, "busy"));
  EXPECT_EQ(Make().CheckOnly(Bg()).Error, "check update: check update failed: http 503");
  // An array where an object is expected must end as a reported error; its wording is left open.
  srv.SetReply(json::array());
  EXPECT_NE(Make().CheckOnly(Bg()).Error, "");
  // A reply nested too deep to copy safely is refused, not followed into a stack overflow.
  srv.server.InjectFault(testfake::PlatformReply(
      "/v1/updates/check", 200,
      R"({"code":0,"data":)" + std::string(30000, '[') + std::string(30000, ']') + "}"));
  EXPECT_EQ(Make().CheckOnly(Bg()).Error, "check update: json: nesting deeper than 128 levels");

  // An unreachable server: the text names the configured address, not the request with the
  // version and the device's fingerprint in its query.
  Updater closed = Updater::New("1.0.61", "http://127.0.0.1:9/v1/updates/check", "stable",
                                TestOptions(tmp.str()));
  closed.SetFingerprint("fp-secret");
  const std::string text = closed.CheckOnly(Bg()).Error;
  // rfind from position 0 is a prefix test. What follows the address is the system's connection
  // error, which differs between platforms.
  EXPECT_EQ(text.rfind("check update: Get \"http://127.0.0.1:9/v1/updates/check\": ", 0), 0u)
      << text;
  EXPECT_EQ(text.find("fingerprint"), std::string::npos) << text;
}

// ---- Download and signature ------------------------------------------------------------------

TEST_F(UpdaterTest, DownloadVerifiesDigestAndSignature) {
  // Copied now, because SetPayload replaces srv.payload in the loop. good stays the signature over
  // these original bytes, whatever a row serves.
  const std::string payload = srv.payload;
  const std::string good = Sign(SigningKey(), HexSha256(payload));
  const std::string not_pem = "-----BEGIN NOTHING-----\n";
  std::string ec_pem;
  {
    // A valid public key of the wrong type: it parses, so it reaches the RSA check that text
    // without a PEM block never gets to. The raw handle belongs to this block and is freed once
    // its PEM text is made.
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ec_pem = testfake::PublicKeyPEM(ec);
    EVP_PKEY_free(ec);
  }
  // In "changed after signing" the announced digest is that of payload + "x", so the digest check
  // passes and only the signature can refuse the file.
  struct Case {
    const char* name;
    std::string signature;
    std::string pem;
    std::string served;  // the file served; the announced digest is its digest
    bool upper_digest;
    std::string error;  // a prefix; empty: verified
  } cases[] = {
      {"base64 with line end", base::Base64Encode(good) + "\r\n", SigningKey().public_pem, payload,
       false, ""},
      {"raw bytes", good, SigningKey().public_pem, payload, false, ""},
      {"upper-case digest", good, SigningKey().public_pem, payload, true, ""},
      {"empty", " \n", SigningKey().public_pem, payload, false, "signature is empty"},
      {"another key", Sign(OtherKey(), HexSha256(payload)), SigningKey().public_pem, payload, false,
       "signature verify: "},
      {"changed after signing", good, SigningKey().public_pem, payload + "x", false,
       "signature verify: "},
      {"EC key", good, ec_pem, payload, false, "not RSA public key"},
      {"no PEM block", good, not_pem, payload, false, "failed to parse PEM block"},
      {"no key configured", good, "", payload, false, "failed to parse PEM block"},
      {"oversized", std::string(64 * 1024, 'A'), SigningKey().public_pem, payload, false,
       "signature verify: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.SetPayload(c.served);
    srv.SetSignature(c.signature);
    // Taken after SetPayload so that the digest fits the bytes of this row.
    ReleaseInfo r = srv.Release();
    if (c.upper_digest) r.SHA256 = base::ToUpper(r.SHA256);
    auto got = Make(c.pem).Download(Bg(), r);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(testutil::ReadFile(*got), c.served);
      EXPECT_EQ(platform::BaseOf(*got), "brennix-1.0.62.exe");
      // A verified file and its folder are left to the caller. Without this removal, the next
      // refused row would find them and fail its check for an empty temp root.
      fs::remove_all(platform::DirOf(*got));
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, since the rest of a verification error may carry the crypto
      // library's own text.
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.error)) << got.error().message();
      EXPECT_TRUE(TempEntries().empty()) << "a refused download is left behind";
    }
  }
}

TEST_F(UpdaterTest, DownloadRefusals) {
  ReleaseInfo base = srv.Release();
  // Each change spoils one field of an otherwise valid record. The downgrade row uses 1.0.61,
  // equal to the running version: the target has to be strictly higher.
  struct Case {
    const char* name;
    std::function<void(ReleaseInfo&)> change;
    std::string error;
  } cases[] = {
      {"no version", [](ReleaseInfo& r) { r.Version = " "; }, "缺少服务端下发的目标版本，拒绝安装"},
      {"no host", [](ReleaseInfo& r) { r.URL = "https:///x.exe"; }, "下载地址无效"},
      {"plain http", [](ReleaseInfo& r) { r.URL = "http://example.com/x.exe"; },
       "下载地址必须使用 HTTPS"},
      {"bad version", [](ReleaseInfo& r) { r.Version = "1.x"; }, "更新包版本号无法识别: \"1.x\""},
      {"downgrade", [](ReleaseInfo& r) { r.Version = "1.0.61"; },
       "拒绝降级安装: 目标版本 1.0.61 不高于当前版本 1.0.61"},
      {"no digest", [](ReleaseInfo& r) { r.SHA256 = ""; }, "sha256 is required"},
      {"short digest", [](ReleaseInfo& r) { r.SHA256.pop_back(); }, "sha256 is invalid"},
      {"no signature", [](ReleaseInfo& r) { r.SignatureURL = ""; }, "signature_url is required"},
      {"plain http signature", [](ReleaseInfo& r) { r.SignatureURL = "http://example.com/s"; },
       "签名地址必须使用 HTTPS"},
      {"wrong digest", [](ReleaseInfo& r) { r.SHA256 = std::string(64, 'a'); },
       "sha256 mismatch: got " + base.SHA256 + ", want " + std::string(64, 'a')},
      {"missing file", [&](ReleaseInfo& r) { r.URL = srv.URL("/files/none.exe"); },
       "download failed: http 404"},
      {"missing signature", [&](ReleaseInfo& r) { r.SignatureURL = srv.URL("/none.sig"); },
       "download signature failed: http 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseInfo r = base;
    c.change(r);
    auto got = Make().Download(Bg(), r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // Holds for late refusals too: with a wrong digest the file has already been fetched and must
    // be deleted again.
    EXPECT_TRUE(TempEntries().empty());
  }
}

TEST_F(UpdaterTest, RedirectsAreCheckedAndCapped) {
  ReleaseInfo r = srv.Release();
  // Four redirects, 4 to 3 to 2 to 1 to the file, are the most that still succeed.
  r.URL = srv.URL("/hop/4");
  auto four = Make().Download(Bg(), r);
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(testutil::ReadFile(*four), srv.payload);

  r.URL = srv.URL("/hop/5");
  auto five = Make().Download(Bg(), r);
  ASSERT_FALSE(five);
  EXPECT_TRUE(base::HasSuffix(five.error().message(), ": 更新请求重定向次数过多"))
      << five.error().message();
  // The one request is the first download's. From "/hop/5" the step to the file would be the fifth
  // redirect, so it is refused before the file is asked for.
  EXPECT_EQ(srv.server.Requests("/files/brennix-1.0.62.exe").size(), 1u);

  // A documentation-only address: were it contacted, the request would hang until the limit.
  testfake::PlatformFault away;
  away.path = "/files/brennix-1.0.62.exe";
  away.kind = testfake::PlatformFaultKind::kRedirect;
  away.location = "http://192.0.2.1/brennix.exe";
  srv.server.InjectFault(away);
  r.URL = srv.Release().URL;
  auto start = std::chrono::steady_clock::now();
  auto refused = Make().Download(Bg(), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Get \"http://192.0.2.1/brennix.exe\": 重定向地址必须使用 HTTPS");
  // The request limit in TestOptions is 10 s, so finishing within 5 s shows that the address was
  // turned down before a connection was tried.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(UpdaterTest, DownloadGoesToAFreshPrivateFolder) {
  // Another user's folder under the old shared name, with a planted file: never used.
  const fs::path shared = tmp / "brennix_update";
  fs::create_directory(shared);
  // Open to everybody, so nothing but the updater's own choice keeps it from using this folder.
  fs::permissions(shared, fs::perms::all);
  testutil::WriteFile(shared / "brennix-1.0.62.exe", "planted");

  auto got = Make().Download(Bg(), srv.Release());
  ASSERT_TRUE(got) << got.error().message();
  const std::string dir = platform::DirOf(*got);
  EXPECT_NE(fs::path(dir), shared);
  // The new folder lies directly in the temp root, not inside the shared one.
  EXPECT_EQ(platform::DirOf(dir), tmp.str());
#ifndef _WIN32  // permission bits are Linux's; Windows keeps access lists
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: no access for group or others, on
  // the folder and on the file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(testutil::ReadFile(shared / "brennix-1.0.62.exe"), "planted");

  // No folder can be made: a clear failure, nothing fetched.
  Updater nowhere = Updater::New("1.0.61", "", "", TestOptions((tmp / "missing").string()));
  // The empty update address does not matter, as Download works from the addresses in the release.
  // It fails because the temp root does not exist and is not created.
  auto refused = nowhere.Download(Bg(), srv.Release());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::HasPrefix(refused.error().message(), "创建更新下载目录失败: "))
      << refused.error().message();
}

TEST_F(UpdaterTest, RunChecksDownloadsAndInstalls) {
  const fs::path app = tmp / "app";
  fs::create_directory(app);
  testutil::WriteFile(app / "brennix", "old program");
  UpdaterOptions o = TestOptions(tmp.str());
  o.executable_path = (app / "brennix").string();
  // An empty list differs from an unset one, which would hand this test binary's own arguments to
  // the new program.
  o.restart_args = std::vector<std::string>{};
  std::vector<std::string> started;
  // Records the start instead of performing it. started is captured by reference and has to
  // outlive the updater.
  o.start_process = [&](const std::string& program, const std::vector<std::string>&) {
    started.push_back(program);
    return Error();
  };
  // Fails whenever it is called, so the first update below can succeed only by the plain route.
  o.start_installer = [](const std::string&) { return Error::New("Not authorized"); };
  Updater u = Updater::New("1.0.61", srv.URL("/v1/updates/check"), "stable", o);

  srv.SetData(FullRelease("1.0.62"));
  UpdateResult r = u.Run(Bg());
  EXPECT_EQ(r.Error, "");
  EXPECT_TRUE(r.Updated);
  EXPECT_EQ(r.NewVersion, "1.0.62");
  EXPECT_EQ(r.BackupPath, (app / "brennix.bak").string());
  // The downloaded bytes now stand under the old program's name, and the path started next is that
  // same one.
  EXPECT_EQ(testutil::ReadFile(app / "brennix"), srv.payload);
  EXPECT_EQ(started, (std::vector<std::string>{(app / "brennix").string()}));

  // An installer the launcher cannot start: the failure and the rollback hint.
  srv.server.Route("GET", "/files/brennix-setup.exe",
                   [&](const PlatformRequest&) { return UpdateServer::Raw(srv.payload); });
  json setup = FullRelease("1.0.63");
  // The same bytes under another file name: digest and signature still fit, and the name alone
  // sends the update to the installer route.
  setup["url"] = srv.URL("/files/brennix-setup.exe");
  srv.SetData(setup);
  r = u.Run(Bg());
  EXPECT_EQ(r.Error, "apply: start installer: Not authorized");
  EXPECT_EQ(r.RollbackHint, kRollbackHint);
  EXPECT_FALSE(r.Updated);

  // No update: nothing but the versions.
  srv.SetData(FullRelease("1.0.61"));
  // The updater keeps the version it was built with, so after the installation above 1.0.61 is
  // still its own version and no update.
  r = u.Run(Bg());
  EXPECT_EQ(r.ToJSON().dump(),
            R"({"updated":false,"has_update":false,"old_version":"1.0.61","new_version":""})");
  // The private download folders are gone after success and failure alike; the staging folder of
  // the installer route remains.
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"app", "brennix_update_staged"}));
}

}  // namespace
}  // namespace brennix::updater
