// The fake platform program as a real process, driven over its control routes as the browser
// suites drive it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/process.h"
#include "internal/testfake/update_fake.h"
#include "internal/testutil/testutil.h"
#include "tools/fake_platform/fake_platform_process.h"

namespace brennix::fakeplatform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whether the signature file's text signs the SHA-256 of data under the public key pem, as the
// updater checks it.
bool SignatureVerifies(const std::string& pem, const std::string& signature_text,
                       const std::string& data) {
  // The BIO reads pem in place without copying it, so the string has to outlive the BIO; as a
  // parameter it does.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // The signature file is Base64 text, so white space around it is trimmed before decoding.
  // UpdateDigest gives hex, which is turned back into raw bytes because EVP_PKEY_verify takes the
  // digest itself. A key or text that cannot be read ends in false below, before anything is
  // dereferenced.
  auto sig = base::Base64Decode(base::TrimSpace(signature_text));
  auto digest = base::HexDecode(testfake::UpdateDigest(data));
  if (!key || !sig || !digest) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  // The init call has to come first: padding and digest type are settings of the verify operation
  // it begins. Naming SHA-256 does not hash anything here; it tells the check which digest type
  // the padded signature must declare.
  EVP_PKEY_verify_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  // The result is 1 for a match, 0 for a mismatch and may be negative for an error, so it is
  // compared with 1 and not used as a truth value.
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                         sig->size(), reinterpret_cast<const unsigned char*>(digest->data()),
                         digest->size()) == 1;
}

class FakePlatformTest : public ::testing::Test {
 protected:
  // Has to run before Control, Get, Download or CheckedRelease, since only this sets client_. The
  // process has printed both its lines by the time fake_.Start returns true, so address can be
  // used at once.
  void Start(std::vector<std::string> args = {}) {
    ASSERT_TRUE(fake_.Start(BRENNIX_FAKE_PLATFORM, dir_.path(), std::move(args))) << fake_.Errors();
    ASSERT_EQ(fake_.address.rfind("http://127.0.0.1:", 0), 0u) << fake_.address;
    EXPECT_EQ(fake_.update_url, fake_.address + "/v1/updates/check");
    client_ = std::make_unique<httplib::Client>(fake_.address);
  }
  void TearDown() override {
    // client_ is set only when Start got through, so a failed start is not reported twice; the
    // destructor of fake_ then ends whatever still runs. Status 0 shows that the program took
    // SIGTERM through its sigwait: death by the signal would give 128 + 15 = 143.
    if (client_) {
      EXPECT_EQ(fake_.Stop(), 0) << fake_.Errors();
    }
  }

  // Posts body to path and expects {} back.
  void Control(const std::string& path, const json& body) {
    auto r = client_->Post(path, body.dump(), "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    EXPECT_EQ(r->body, "{}");
  }
  json Get(const std::string& path) {
    auto r = client_->Get(path);
    EXPECT_TRUE(r && r->status == 200) << path;
    // Parsing without exceptions turns a malformed body into a discarded value, so the caller's
    // comparison fails instead of the test throwing. No response at all gives null.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  std::string Download(const std::string& url) {
    auto r = client_->Get(url.substr(fake_.address.size()));
    EXPECT_TRUE(r && r->status == 200) << url;
    return r ? r->body : "";
  }
  // The check's `data`, with its release file and signature checked against the key file.
  json CheckedRelease() {
    // Needs a Start with --key-out set to update.pem in dir_. The program writes that file before
    // it prints its address, so it is complete once Start returns.
    json check = Get("/v1/updates/check");
    EXPECT_EQ(check["code"], 0);
    const json data = check["data"];
    const std::string file = Download(data["url"]);
    EXPECT_EQ(data["sha256"], testfake::UpdateDigest(file));
    EXPECT_TRUE(SignatureVerifies(testutil::ReadFile(dir_ / "update.pem"),
                                  Download(data["signature_url"]), file));
    return data;
  }

  // Members are destroyed in reverse order, so the process is stopped before the folder holding
  // its output files goes.
  testutil::TempDir dir_;
  FakePlatformProcess fake_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FakePlatformTest, UpdateCheckCarriesWhatTheControlRoutesSet) {
  Start({"--version", "2.0.1", "--key-out", (dir_ / "update.pem").string()});
  json release = CheckedRelease();
  EXPECT_EQ(release["version"], "2.0.1");
  EXPECT_FALSE(release.contains("force_update"));
  EXPECT_EQ(release["changelog"], "fixes");

  Control("/control/update", {{"version", "2.1.0"},
                              {"forceUpdate", true},
                              {"changelog", "修复若干问题"},
                              {"payload", "#!/bin/sh\nexit 0\n"}});
  // Checking the release again proves that digest and signature were renewed for the new payload,
  // not only that the fields changed.
  release = CheckedRelease();
  EXPECT_EQ(release["version"], "2.1.0");
  EXPECT_EQ(release["force_update"], true);
  EXPECT_EQ(release["changelog"], "修复若干问题");
  EXPECT_EQ(Download(release["url"]), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(std::string(release["url"]).ends_with("/files/brennix-2.1.0.exe"));

  // Any data in place of the record, then the edited record again.
  const json own = {{"version", "9.9.9"}, {"has_update", false}};
  // This `data` has no url or signature, so it is read with Get; CheckedRelease would have nothing
  // to download.
  Control("/control/update", {{"data", own}});
  EXPECT_EQ(Get("/v1/updates/check")["data"], own);
  // An explicit null is what resets the answer; a body without "data" leaves the override in
  // place. Equality with the earlier release shows that the edits outlived the override.
  Control("/control/update", {{"data", nullptr}});
  EXPECT_EQ(CheckedRelease(), release);
  Control("/control/update", {{"forceUpdate", false}});
  EXPECT_FALSE(CheckedRelease().contains("force_update"));
}

TEST_F(FakePlatformTest, PlatformDataFaultsAndTheRequestLog) {
  Start();
  Control("/control/platform-data",
          {{"path", "/v1/config/sync"}, {"data", {{"changed", true}, {"version", 3}}}});
  auto sync = client_->Post("/v1/config/sync", "{}", "application/json");
  ASSERT_TRUE(sync);
  EXPECT_EQ(json::parse(sync->body)["data"], json({{"changed", true}, {"version", 3}}));

  // The second heartbeat only, then every storage usage report until cleared.
  Control("/control/fault", {{"path", "/v1/heartbeat"},
                             {"status", 502},
                             {"body", "bad gateway"},
                             {"contentType", "text/plain"},
                             {"headers", {{"Retry-After", "1"}}},
                             {"after", 1}});
  Control("/control/fault", {{"path", "/v1/storage/usage"},
                             {"kind", "redirect"},
                             {"location", "http://127.0.0.1:9/elsewhere"},
                             {"times", -1}});
  httplib::Headers token = {{"X-Device-Token", "tok-1"}};
  std::vector<int> heartbeats;
  // With "after" 1 and "times" left at its default of 1, request 0 passes, request 1 gets the 502
  // and request 2 passes again. The number in each body lets the log check below prove the order.
  for (int i = 0; i < 3; ++i) {
    auto r = client_->Post("/v1/heartbeat", token, R"({"n":)" + std::to_string(i) + "}",
                           "application/json");
    ASSERT_TRUE(r);
    heartbeats.push_back(r->status);
    if (r->status == 502) {
      EXPECT_EQ(r->body, "bad gateway");
      EXPECT_EQ(r->get_header_value("Retry-After"), "1");
    }
  }
  EXPECT_EQ(heartbeats, (std::vector<int>{200, 502, 200}));
  for (int i = 0; i < 2; ++i) {
    auto r = client_->Post("/v1/storage/usage", "{}", "application/json");
    ASSERT_TRUE(r);
    // The client does not follow redirects by default, so the 302 itself is seen and the Location
    // is never contacted.
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "http://127.0.0.1:9/elsewhere");
  }
  Control("/control/clear-faults", json::object());
  EXPECT_EQ(client_->Post("/v1/storage/usage", "{}", "application/json")->status, 200);

  // Only the platform's requests are logged, in order, with what they carried.
  const json beats = Get("/control/requests?path=%2Fv1%2Fheartbeat");
  ASSERT_EQ(beats.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(beats[i]["method"], "POST");
    EXPECT_EQ(beats[i]["path"], "/v1/heartbeat");
    EXPECT_EQ(beats[i]["body"], R"({"n":)" + std::to_string(i) + "}");
    EXPECT_EQ(beats[i]["headers"]["X-Device-Token"], "tok-1");
  }
  std::vector<std::string> paths;
  for (const auto& r : Get("/control/requests")) paths.push_back(r["path"]);
  // One sync, three heartbeats and three usage reports, the last sent after the faults were
  // cleared: faulted requests are logged like the others.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/config/sync", "/v1/heartbeat", "/v1/heartbeat",
                                             "/v1/heartbeat", "/v1/storage/usage",
                                             "/v1/storage/usage", "/v1/storage/usage"}));
}

// A suite holds a request with a long delay until it is ready for the answer, then clears it.
TEST_F(FakePlatformTest, ClearingTheFaultsAnswersAHeldRequestAtOnce) {
  Start();
  Control("/control/fault",
          {{"path", "/v1/updates/check"}, {"kind", "delay"}, {"delayMs", 120000}});
  // A forced thread with its own client, because client_ polls the log meanwhile. The read timeout
  // of 300 seconds exceeds the 120 second delay, so the client cannot give up first.
  auto held = std::async(std::launch::async, [this] {
    httplib::Client c(fake_.address);
    c.set_read_timeout(std::chrono::seconds(300));
    auto r = c.Get("/v1/updates/check");
    return r ? r->status : -1;
  });
  // Waits up to a minute until the request is logged. Clearing the faults before it arrived would
  // leave nothing held to release.
  for (int i = 0; i < 600 && Get("/control/requests?path=%2Fv1%2Fupdates%2Fcheck").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Control("/control/clear-faults", json::object());
  // The limit is well short of the 120 second delay, so an answer in time comes from the clearing
  // and not from the delay running out.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(held.get(), 200);
}

TEST_F(FakePlatformTest, BadControlBodiesAreRefusedWithTheReason) {
  Start();
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/control/update", "[1]", "the body is not a JSON object"},
      {"/control/update", R"({"forceUpdate":"yes"})", "forceUpdate must be true or false"},
      {"/control/update", R"({"version":""})", "version must not be empty"},
      {"/control/platform-data", R"({"data":1})", "path is required"},
      {"/control/fault", R"({"status":500})", "path is required"},
      {"/control/fault", R"({"path":"/v1/heartbeat","kind":"boom"})",
       "kind must be reply, delay, oversized or redirect"},
      {"/control/fault", R"({"path":"/v1/heartbeat","delayMs":"5"})", "delayMs must be an integer"},
  };
  // The texts must equal those in main.cpp exactly, and the order of its checks decides which one
  // appears: {"status":500} passes the type checks and only then fails for its missing path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = client_->Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body, nullptr, false), json({{"error", c.error}}));
  }
  // Nothing of them took effect.
  EXPECT_EQ(Get("/v1/updates/check")["data"]["version"], "1.0.62");
  EXPECT_EQ(client_->Post("/v1/heartbeat", "{}", "application/json")->status, 200);
}

TEST(FakePlatformCommandLine, BadOptionsExitWithUsage) {
  // An unknown option, an option without its value, and an empty version, which passes the option
  // loop and is caught after it. Usage writes to standard error, hence combine_output, and returns
  // 2 before any server starts.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--port", "1"}, {"--key-out"}, {"--version", ""}}) {
    platform::Command cmd;
    cmd.program = BRENNIX_FAKE_PLATFORM;
    cmd.args = args;
    cmd.combine_output = true;
    auto r = platform::RunProcess(base::Context::Background(), cmd);
    EXPECT_TRUE(r.err) << args[0];
    EXPECT_NE(r.output.find("usage: brennix_fake_platform"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace brennix::fakeplatform
