#include "internal/client/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/base/http_client.h"
#include "internal/testfake/platform_fake.h"
#include "internal/testutil/test_ca.h"
#include "internal/testutil/testutil.h"

namespace brennix::client {
namespace {

using namespace std::chrono_literals;
using base::Error;
using json = nlohmann::json;
using testfake::FakePlatformServer;
using testfake::PlatformFault;
using testfake::PlatformFaultKind;
using testfake::PlatformReply;

constexpr char kUnsupported[] = "平台服务端暂不支持该功能，请先升级服务端后重试";
constexpr char kUnrecognised[] = "平台服务返回了无法识别的响应，请确认服务端版本已升级";

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

Client NewClient(const std::string& base, ClientOptions options = {}) {
  Client c = Client::New(base, std::move(options));
  c.SetDeviceToken("tok-1");
  c.SetFingerprint("fp-hdr");
  return c;
}

template <typename T>
Error ErrOf(const base::Result<T>& r) {
  return r ? Error() : r.error();
}

BackupReport SampleBackup() {
  BackupReport r;
  r.source_type = "sqlserver";
  r.source_name = "财务库";
  r.backup_source = "manual";
  r.backup_type = "full";
  r.status = "success";
  r.total_bytes = 1234;
  r.total_files = 1;
  r.files.push_back({"db.bak.zip.enc", 1234, "ab12", "20260102/db.bak.zip.enc", "s3", 4096});
  r.storage_results.push_back({"db.bak.zip.enc", "pool-1", "华东", "s3", "bk", "cn-east",
                               "https://s3.example", "p/", "p/20260102/db.bak.zip.enc", "success",
                               1234, "ab12", ""});
  return r;
}

// Each operation's request: path, headers, and the exact body bytes with their key order.
TEST(ClientTest, RequestsCarryExactBodiesAndHeaders) {
  FakePlatformServer server;
  Client c = NewClient(server.Endpoint());
  struct Case {
    std::string path;
    std::function<Error()> call;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/heartbeat",
       [&] {
         return ErrOf(c.HeartbeatWithClientKind(Bg(), "fp", "1.0.61", "host-1", "Windows", "key-1",
                                                "win10"));
       },
       R"({"client_kind":"win10","client_version":"1.0.61","encrypt_key":"key-1",)"
       R"("fingerprint":"fp","hostname":"host-1","os_version":"Windows"})"},
      {"/v1/heartbeat",
       [&] {
         return ErrOf(c.HeartbeatWithClientKind(Bg(), "fp", "1.0.61", "host-1", "Windows", "", ""));
       },
       R"({"client_version":"1.0.61","fingerprint":"fp","hostname":"host-1","os_version":"Windows"})"},
      {"/v1/backups/report", [&] { return c.ReportBackup(Bg(), SampleBackup()); },
       R"({"source_type":"sqlserver","source_name":"财务库","backup_source":"manual",)"
       R"("backup_type":"full","status":"success","total_bytes":1234,"total_files":1,)"
       R"("error_message":"","files":[{"file_name":"db.bak.zip.enc","file_size":1234,)"
       R"("sha256":"ab12","storage_key":"20260102/db.bak.zip.enc","storage_type":"s3",)"
       R"("original_size":4096}],"storage_results":[{"file_name":"db.bak.zip.enc",)"
       R"("pool_key":"pool-1","pool_name":"华东","storage_type":"s3","bucket":"bk",)"
       R"("region":"cn-east","endpoint":"https://s3.example","prefix":"p/",)"
       R"("object_key":"p/20260102/db.bak.zip.enc","status":"success","file_size":1234,)"
       R"("sha256":"ab12","error_message":""}]})"},
      {"/v1/backups/report",
       [&] {
         BackupReport r;
         r.status = "failed";
         r.error_message = "磁盘已满";
         return c.ReportBackup(Bg(), r);
       },
       R"({"source_type":"","source_name":"","backup_source":"","backup_type":"",)"
       R"("status":"failed","total_bytes":0,"total_files":0,"error_message":"磁盘已满",)"
       R"("files":null,"storage_results":null})"},
      {"/v1/restores/report",
       [&] {
         return c.ReportRestore(
             Bg(), {"20260102/a.zip", "a.zip", "directory", "D:\\r", "", "success", "", 1500});
       },
       R"({"backup_key":"20260102/a.zip","restored_name":"a.zip","restore_mode":"directory",)"
       R"("target_dir":"D:\\r","db_name":"","status":"success","error_message":"",)"
       R"("duration_ms":1500})"},
      {"/v1/alerts/report",
       [&] { return c.ReportAlert(Bg(), "ransomware_threat", "critical", "标题", "a \"b\""); },
       R"({"alert_type":"ransomware_threat","message":"a \"b\"","severity":"critical",)"
       R"("title":"标题"})"},
      {"/v1/config/storage", [&] { return ErrOf(c.FetchStorageConfig(Bg(), "fp")); },
       R"({"fingerprint":"fp"})"},
      {"/v1/config/sync", [&] { return ErrOf(c.SyncConfig(Bg(), "fp", 7)); },
       R"({"config_version":7,"fingerprint":"fp"})"},
      {"/v1/storage/credential", [&] { return ErrOf(c.GetUploadCredential(Bg(), "fp")); },
       R"({"fingerprint":"fp"})"},
      {"/v1/storage/usage", [&] { return c.ReportUsage(Bg(), "fp", 12); },
       R"({"fingerprint":"fp","used_mb":12})"},
  };
  for (const auto& tc : cases) {
    server.ClearRequests();
    Error err = tc.call();
    EXPECT_FALSE(err) << tc.path << ": " << err.message();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u) << tc.path;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, tc.path);
    EXPECT_EQ(reqs[0].body, tc.body) << tc.path;
    EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(reqs[0].Header("X-Device-Token").value_or(""), "tok-1");
    EXPECT_EQ(reqs[0].Header("X-Fingerprint").value_or(""), "fp-hdr");
  }

  // Empty token and identity send neither header.
  server.ClearRequests();
  Client bare = Client::New(server.Endpoint());
  ASSERT_FALSE(bare.ReportUsage(Bg(), "", 0));
  auto req = server.Requests().at(0);
  EXPECT_FALSE(req.Header("X-Device-Token"));
  EXPECT_FALSE(req.Header("X-Fingerprint"));
  EXPECT_EQ(req.body, R"({"fingerprint":"","used_mb":0})");

  // The base address is used as given: a trailing slash doubles the one before "v1".
  server.ClearRequests();
  (void)Client::New(server.Endpoint() + "/").ReportUsage(Bg(), "fp", 1);
  EXPECT_EQ(server.Requests().at(0).path, "//v1/storage/usage");
}

TEST(ClientTest, DecodesReplies) {
  FakePlatformServer server;
  Client c = NewClient(server.Endpoint());
  server.SetData("/v1/heartbeat", {{"server_time", "2026-01-02T03:04:05+08:00"},
                                   {"update_available", true},
                                   {"update",
                                    {{"version", "1.0.62"},
                                     {"download_url", "https://dl.example/b.exe"},
                                     {"checksum_sha256", std::string(64, 'a')},
                                     {"force", true},
                                     {"file_size", 5000000000LL}}},
                                   {"storage_mode", "both"},
                                   {"storage_quota_mb", 10240},
                                   {"Storage_Used_MB", 17},  // keys match in any letter case
                                   {"max_storage_pools", 3},
                                   {"device_token", "tok-2"},
                                   {"unknown_key", {1, 2}}});
  auto hb = c.HeartbeatWithClientKind(Bg(), "fp", "1.0.61", "h", "Windows", "", "win10");
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(hb->server_time, "2026-01-02T03:04:05+08:00");
  EXPECT_TRUE(hb->update_available);
  ASSERT_TRUE(hb->update);
  EXPECT_EQ(hb->update->version, "1.0.62");
  EXPECT_TRUE(hb->update->force);
  EXPECT_EQ(hb->update->file_size, 5000000000LL);
  EXPECT_EQ(hb->storage_mode, "both");
  EXPECT_EQ(hb->storage_quota_mb, 10240);
  EXPECT_EQ(hb->storage_used_mb, 17);
  EXPECT_EQ(hb->max_storage_pools, 3);
  EXPECT_EQ(hb->device_token, "tok-2");

  json pool = {{"pool_key", "p1"},    {"pool_name", "池一"}, {"type", "cos"},
               {"bucket", "bk-1250"}, {"region", "ap-gz"},   {"endpoint", ""},
               {"access_key", "AK"},  {"secret_key", "SK"},  {"prefix", "tenants/t1/"},
               {"object_lock", true}, {"lock_days", 30}};
  json config = {{"storages", {pool}},
                 {"config_version", 9},
                 {"encrypt_key", "base64key"},
                 {"storage_mode", "platform"},
                 {"storage_used_mb", 5}};
  server.SetData("/v1/config/storage", config);
  auto fetched = c.FetchStorageConfig(Bg(), "fp");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->config_version, 9);
  EXPECT_EQ(fetched->encrypt_key, "base64key");
  auto pools = fetched->EffectiveStorages();
  ASSERT_EQ(pools.size(), 1u);
  const PlatformStorage& s = pools[0];
  EXPECT_EQ(s.pool_name, "池一");
  EXPECT_EQ(s.secret_key, "SK");
  EXPECT_TRUE(s.object_lock);
  EXPECT_EQ(s.lock_days, 30);

  server.SetData("/v1/config/sync", {{"changed", true}, {"config", config}});
  auto synced = c.SyncConfig(Bg(), "fp", 8);
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_TRUE(synced->changed);
  ASSERT_TRUE(synced->config);
  EXPECT_EQ(synced->config->config_version, 9);
  server.SetData("/v1/config/sync", {{"changed", false}, {"config", config}});
  synced = c.SyncConfig(Bg(), "fp", 9);
  ASSERT_TRUE(synced);
  EXPECT_FALSE(synced->changed);
  EXPECT_FALSE(synced->config);

  server.SetData("/v1/storage/credential", {{"type", "s3"},
                                            {"bucket", "b"},
                                            {"access_key", "AK"},
                                            {"secret_key", "SK"},
                                            {"session_token", "ST"},
                                            {"expire_at", 1767225600},
                                            {"expires_in", 3600}});
  auto cred = c.GetUploadCredential(Bg(), "fp");
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->session_token, "ST");
  EXPECT_EQ(cred->expire_at, 1767225600);
}

TEST(ClientTest, EffectiveStorages) {
  PlatformStorage single;
  single.type = "s3";
  PlatformStorage kind_only;
  kind_only.storage_type = "s3";  // `type` empty: the single pool does not count
  PlatformConfig many;
  many.storages = {single, single};
  many.storage = single;
  PlatformConfig one;
  one.storage = single;
  PlatformConfig none;
  none.storage = kind_only;
  EXPECT_EQ(many.EffectiveStorages().size(), 2u);
  EXPECT_EQ(one.EffectiveStorages().size(), 1u);
  EXPECT_TRUE(none.EffectiveStorages().empty());
}

// The operations grouped by how they read a reply.
enum class Op { kHeartbeat, kReport, kStorage, kSync, kCredential };

Error Call(const Client& c, Op op) {
  switch (op) {
    case Op::kHeartbeat:
      return ErrOf(c.HeartbeatWithClientKind(Bg(), "fp", "1.0.61", "h", "Windows", "k", "win10"));
    case Op::kReport:
      return c.ReportAlert(Bg(), "t", "warning", "title", "message");
    case Op::kStorage:
      return ErrOf(c.FetchStorageConfig(Bg(), "fp"));
    case Op::kSync:
      return ErrOf(c.SyncConfig(Bg(), "fp", 1));
    case Op::kCredential:
      return ErrOf(c.GetUploadCredential(Bg(), "fp"));
  }
  return {};
}

std::string PathOf(Op op) {
  switch (op) {
    case Op::kHeartbeat:
      return "/v1/heartbeat";
    case Op::kReport:
      return "/v1/alerts/report";
    case Op::kStorage:
      return "/v1/config/storage";
    case Op::kSync:
      return "/v1/config/sync";
    case Op::kCredential:
      return "/v1/storage/credential";
  }
  return "";
}

TEST(ClientTest, ReplyCases) {
  const std::string kJsonError = "[json.exception.parse_error.101]";
  struct Case {
    std::string name;
    Op op;
    int status;
    std::string body;
    std::string want;  // "" for success; a text ending in "*" matches as a prefix
  };
  const Case cases[] = {
      {"success", Op::kReport, 200, R"({"code":0,"message":"ok"})", ""},
      {"refusal", Op::kReport, 200, R"({"code":1001,"message":"设备未授权"})", "设备未授权"},
      {"refusal heartbeat", Op::kHeartbeat, 200, R"({"code":-1,"message":"已停用","data":{}})",
       "已停用"},
      {"page not found", Op::kReport, 404, "404 page not found\n", kUnsupported},
      {"page not found any case", Op::kStorage, 404, "  404 Page NOT Found  ", kUnsupported},
      {"404 other body", Op::kReport, 404, "no such device",
       "平台服务返回异常: HTTP 404 no such device"},
      {"502 with page not found", Op::kReport, 502, "page not found\n",
       "平台服务返回异常: HTTP 502 page not found"},
      {"502 with body", Op::kHeartbeat, 502, "  upstream down \r\n",
       "平台服务返回异常: HTTP 502 upstream down"},
      {"502 without body", Op::kSync, 502, "", "平台服务返回异常: HTTP 502 502 Bad Gateway"},
      {"non-JSON heartbeat", Op::kHeartbeat, 200, "<html>maintenance</html>", kUnrecognised},
      {"non-JSON report", Op::kReport, 200, "<html>maintenance</html>", kUnrecognised},
      {"non-JSON saying page not found", Op::kReport, 200, "Page not found", kUnsupported},
      {"non-JSON storage", Op::kStorage, 200, "<html>", kJsonError + "*"},
      {"non-JSON sync", Op::kSync, 200, "<html>", kJsonError + "*"},
      {"non-JSON credential", Op::kCredential, 200, "<html>", kJsonError + "*"},
      {"code of wrong kind", Op::kReport, 200, R"({"code":"0"})", kUnrecognised},
      {"heartbeat data absent", Op::kHeartbeat, 200, R"({"code":0,"message":"ok"})",
       "unexpected end of JSON input"},
      {"heartbeat data null", Op::kHeartbeat, 200, R"({"code":0,"data":null})", ""},
      {"heartbeat data empty", Op::kHeartbeat, 200, R"({"code":0,"data":{}})", ""},
      {"heartbeat field of wrong kind", Op::kHeartbeat, 200,
       R"({"code":0,"data":{"storage_quota_mb":"12"}})",
       "json: cannot unmarshal string into field HeartbeatResult.storage_quota_mb of type int64"},
      {"storage refused", Op::kStorage, 200, R"({"code":3,"msg":"无可用存储池"})",
       "fetch storage config: 无可用存储池"},
      {"credential refused with message", Op::kCredential, 200,
       R"({"code":3,"message":"额度不足","msg":"quota"})", "get credential: 额度不足"},
      {"credential refused with msg", Op::kCredential, 200, R"({"code":3,"msg":"quota"})",
       "get credential: quota"},
      // A failed sync is never a changed configuration.
      {"sync code 500 changed", Op::kSync, 200,
       R"({"code":500,"message":"同步失败","data":{"changed":true,"config":{"config_version":5}}})",
       "sync config: 同步失败"},
      {"sync code 500 without message", Op::kSync, 200, R"({"code":500,"data":{"changed":true}})",
       "sync config: code 500"},
      // About 60 KB nested in `data`: copying it used to overflow the stack.
      {"heartbeat nested too deep", Op::kHeartbeat, 200,
       R"({"code":0,"data":)" + std::string(30000, '[') + std::string(30000, ']') + "}",
       kUnrecognised},
      {"sync nested too deep", Op::kSync, 200,
       R"({"code":0,"data":{"config":)" + std::string(30000, '[') + std::string(30000, ']') + "}}",
       "json: nesting deeper than 128 levels"},
  };
  FakePlatformServer server;
  Client c = NewClient(server.Endpoint());
  for (const auto& tc : cases) {
    server.InjectFault(PlatformReply(PathOf(tc.op), tc.status, tc.body));
    Error err = Call(c, tc.op);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.message();
    } else if (tc.want.ends_with("*")) {
      EXPECT_TRUE(err.message().starts_with(tc.want.substr(0, tc.want.size() - 1)))
          << tc.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.want) << tc.name;
    }
  }

  // The sync's refusal yields no configuration at all.
  server.InjectFault(
      PlatformReply("/v1/config/sync", 200, R"({"code":500,"data":{"changed":true,"config":{}}})"));
  EXPECT_FALSE(c.SyncConfig(Bg(), "fp", 1));
}

TEST(ClientTest, OversizedReplyAndTimeout) {
  FakePlatformServer server;
  Client c = NewClient(server.Endpoint());

  PlatformFault big;
  big.path = "/v1/heartbeat";
  big.kind = PlatformFaultKind::kOversized;
  big.size = 4 * 1024 * 1024 + 1;
  server.InjectFault(big);
  EXPECT_EQ(Call(c, Op::kHeartbeat).message(), "平台服务响应超过 4 MiB，已停止读取");
  big.path = "/v1/alerts/report";
  big.size = 4 * 1024 * 1024;  // exactly at the cap is read
  server.InjectFault(big);
  EXPECT_FALSE(Call(c, Op::kReport));

  PlatformFault slow;
  slow.path = "/v1/alerts/report";
  slow.kind = PlatformFaultKind::kDelay;
  slow.delay = 3s;
  server.InjectFault(slow);
  ClientOptions options;
  options.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  Error err = Call(NewClient(server.Endpoint(), options), Op::kReport);
  EXPECT_TRUE(base::Is(err, base::ErrHttpTimeout)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The backup key and the device token never travel over plain HTTP off this computer.
TEST(ClientTest, AddressRuleForBaseAndRedirects) {
  for (const char* base : {"http://platform.example.com", "http://10.1.2.3:8080",
                           "ftp://platform.example.com", "platform.example.com"}) {
    Client c = NewClient(base);
    Error err = Call(c, Op::kHeartbeat);
    EXPECT_TRUE(err.message().starts_with("平台服务地址")) << base << ": " << err.message();
  }
  EXPECT_EQ(Call(NewClient("http://platform.example.com"), Op::kReport).message(),
            "平台服务地址必须使用 HTTPS");

  FakePlatformServer server;
  Client c = NewClient(server.Endpoint());
  PlatformFault off_box;
  off_box.path = "/v1/heartbeat";
  off_box.kind = PlatformFaultKind::kRedirect;
  off_box.location = "http://platform.example.com/v1/heartbeat";
  server.InjectFault(off_box);
  EXPECT_EQ(Call(c, Op::kHeartbeat).message(), "重定向地址必须使用 HTTPS");
  EXPECT_EQ(server.Requests().size(), 1u);

  // A 307 to this computer is followed with the same method and body.
  server.ClearRequests();
  PlatformFault local = off_box;
  local.answer.status = 307;
  local.location = "/v1/heartbeat?hop=1";
  server.InjectFault(local);
  EXPECT_FALSE(Call(c, Op::kHeartbeat));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].query, "hop=1");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[1].Header("X-Device-Token").value_or(""), "tok-1");

  // An endless chain stops after ten redirects.
  server.ClearRequests();
  PlatformFault loop = off_box;
  loop.location = server.Endpoint() + "/v1/heartbeat";
  loop.answer.status = 308;
  loop.times = -1;
  server.InjectFault(loop);
  EXPECT_EQ(Call(c, Op::kHeartbeat).message(),
            "Post \"" + server.Endpoint() + "/v1/heartbeat\": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 11u);
}

// A redirect answer without a target is the answer: following it would send the request, with
// the device token and the key, to the same address again.
TEST(ClientTest, EmptyLocationIsNotFollowed) {
  FakePlatformServer server;
  Client c = NewClient(server.Endpoint());
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.ClearRequests();
    PlatformFault empty;
    empty.path = "/v1/heartbeat";
    empty.kind = PlatformFaultKind::kRedirect;
    empty.answer.status = status;
    empty.location = "";
    server.InjectFault(empty);
    Error err = Call(c, Op::kHeartbeat);
    EXPECT_TRUE(err.message().starts_with(fmt::format("平台服务返回异常: HTTP {} ", status)))
        << err.message();
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(ClientTest, HttpsTrustsOnlyKnownRoots) {
  testutil::TempDir dir;
  auto certs = testutil::MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs) << certs.error().message();
  testfake::FakePlatformOptions options;
  options.tls = *certs;
  FakePlatformServer server(options);

  ClientOptions trusted;
  trusted.extra_root_pems = {certs->ca_pem};
  Client c = NewClient(server.Endpoint(), trusted);
  EXPECT_FALSE(Call(c, Op::kHeartbeat));
  EXPECT_FALSE(Call(c, Op::kStorage));
  EXPECT_EQ(server.Requests().size(), 2u);

  server.ClearRequests();
  Error err = Call(NewClient(server.Endpoint()), Op::kHeartbeat);
  EXPECT_TRUE(err) << "an unknown CA must not be trusted";
  EXPECT_TRUE(err.message().starts_with("Post \"" + server.Endpoint() + "/v1/heartbeat\": "))
      << err.message();
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientTest, TokenCheckAndRotation) {
  testfake::FakePlatformOptions options;
  options.device_token = "tok-1";
  FakePlatformServer server(options);
  Client c = NewClient(server.Endpoint());
  ASSERT_FALSE(Call(c, Op::kReport));

  Client stranger = Client::New(server.Endpoint());
  EXPECT_EQ(Call(stranger, Op::kReport).message(), "设备凭证无效");

  server.RotateToken("tok-2");
  auto hb = c.HeartbeatWithClientKind(Bg(), "fp", "1.0.61", "h", "Windows", "", "");
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(hb->device_token, "tok-2");
  EXPECT_EQ(Call(c, Op::kReport).message(), "设备凭证无效");
  c.SetDeviceToken(hb->device_token);
  EXPECT_FALSE(Call(c, Op::kReport));
}

}  // namespace
}  // namespace brennix::client
