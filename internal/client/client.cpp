#include "internal/client/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/http_redirect.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace brennix::client {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr char kUnsupported[] = "平台服务端暂不支持该功能，请先升级服务端后重试";
constexpr char kUnrecognised[] = "平台服务返回了无法识别的响应，请确认服务端版本已升级";
constexpr char kRedirectLabel[] = "重定向地址";
constexpr int kMaxRedirects = 10;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Error DecodeUpdateInfo(const json& v, UpdateInfo& out, const std::string& where) {
  if (Error err = base::JsonExpectObject(v, where)) return err;
  Error err;
  base::JsonFields f(v, where, &err);
  f.Text("version", out.version);
  f.Text("download_url", out.download_url);
  f.Text("release_notes", out.release_notes);
  f.Text("checksum_sha256", out.checksum_sha256);
  f.Flag("force", out.force);
  f.Integer("file_size", out.file_size);
  f.Text("signature_url", out.signature_url);
  return err;
}

Error DecodeHeartbeat(const json& v, HeartbeatResult& out, const std::string& where) {
  if (Error err = base::JsonExpectObject(v, where)) return err;
  Error err;
  base::JsonFields f(v, where, &err);
  f.Text("server_time", out.server_time);
  f.Flag("update_available", out.update_available);
  f.Record("update", out.update,
           [](const json& u, std::optional<UpdateInfo>& dst, const std::string& w) {
             dst.emplace();
             return DecodeUpdateInfo(u, *dst, w);
           });
  f.Text("storage_mode", out.storage_mode);
  f.Text("storage_plan", out.storage_plan);
  f.Integer("storage_quota_mb", out.storage_quota_mb);
  f.Integer("storage_used_mb", out.storage_used_mb);
  f.Text("storage_expires", out.storage_expires);
  f.Integer("max_storage_pools", out.max_storage_pools);
  f.Text("device_token", out.device_token);
  return err;
}

Error DecodeStorage(const json& v, PlatformStorage& out, const std::string& where) {
  if (Error err = base::JsonExpectObject(v, where)) return err;
  Error err;
  base::JsonFields f(v, where, &err);
  f.Text("pool_key", out.pool_key);
  f.Text("pool_name", out.pool_name);
  f.Text("type", out.type);
  f.Text("storage_type", out.storage_type);
  f.Text("bucket", out.bucket);
  f.Text("region", out.region);
  f.Text("endpoint", out.endpoint);
  f.Text("access_key", out.access_key);
  f.Text("secret_key", out.secret_key);
  f.Text("prefix", out.prefix);
  f.Flag("object_lock", out.object_lock);
  f.Integer("lock_days", out.lock_days);
  return err;
}

Error DecodeStorages(const json& v, std::vector<PlatformStorage>& out, const std::string& where) {
  if (!v.is_array()) return base::JsonTypeError(v, where, "[]PlatformStorage");
  out.clear();
  Error first;
  for (const auto& item : v) {
    out.emplace_back();
    if (Error err = DecodeStorage(item, out.back(), "PlatformStorage"); err && !first) first = err;
  }
  return first;
}

Error DecodeConfig(const json& v, PlatformConfig& out, const std::string& where) {
  if (Error err = base::JsonExpectObject(v, where)) return err;
  Error err;
  base::JsonFields f(v, where, &err);
  f.Record("storages", out.storages, DecodeStorages);
  f.Record("storage", out.storage, DecodeStorage);
  f.Integer("config_version", out.config_version);
  f.Text("encrypt_key", out.encrypt_key);
  f.Text("storage_mode", out.storage_mode);
  f.Text("storage_plan", out.storage_plan);
  f.Integer("storage_quota_mb", out.storage_quota_mb);
  f.Integer("storage_used_mb", out.storage_used_mb);
  f.Text("storage_expires", out.storage_expires);
  f.Integer("max_storage_pools", out.max_storage_pools);
  return err;
}

Error DecodeCredential(const json& v, UploadCredential& out, const std::string& where) {
  if (Error err = base::JsonExpectObject(v, where)) return err;
  Error err;
  base::JsonFields f(v, where, &err);
  f.Text("type", out.type);
  f.Text("bucket", out.bucket);
  f.Text("region", out.region);
  f.Text("endpoint", out.endpoint);
  f.Text("access_key", out.access_key);
  f.Text("secret_key", out.secret_key);
  f.Text("session_token", out.session_token);
  f.Text("prefix", out.prefix);
  f.Integer("expire_at", out.expire_at);
  f.Integer("expires_in", out.expires_in);
  f.Text("credential_type", out.credential_type);
  return err;
}

// The whole reply body as one JSON value; the parser's own error otherwise, or a refusal of
// nesting too deep to handle safely.
Result<json> ParseBody(const std::string& body) { return base::ParseJson(body); }

bool SaysPageNotFound(std::string_view body) {
  return base::Contains(base::ToLower(base::TrimSpace(body)), "page not found");
}

// The common envelope: `code` 0 is success, anything else a refusal whose text is `message`.
// Gives `data` as it came (nullopt when the reply has none).
Result<std::optional<json>> ReadEnvelope(const std::string& body) {
  auto parsed = ParseBody(body);
  Error err = parsed ? base::JsonExpectObject(*parsed, "APIResponse") : parsed.error();
  int64_t code = 0;
  std::string message;
  if (!err) {
    base::JsonFields f(*parsed, "APIResponse", &err);
    f.Integer("code", code);
    f.Text("message", message);
  }
  if (err) return Fail(SaysPageNotFound(body) ? kUnsupported : kUnrecognised);
  if (code != 0) return Fail(Error::New(message));
  base::JsonFields f(*parsed, "APIResponse", &err);
  if (const json* data = f.Find("data")) {
    // The reply is ours to take apart: moving `data` out spares a deep copy.
    return std::optional<json>(std::move(const_cast<json&>(*data)));
  }
  // A present null and an absent key differ: the heartbeat accepts the one and not the other.
  if (parsed->is_object()) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (base::EqualFold(it.key(), "data")) return std::optional<json>(json(nullptr));
    }
  }
  return std::optional<json>();
}

// ---- Writing bodies.

ordered_json ListOrNull(ordered_json list) { return list.empty() ? ordered_json(nullptr) : list; }

ordered_json Encode(const BackupReport& r) {
  ordered_json files = ordered_json::array();
  for (const auto& f : r.files) {
    files.push_back({{"file_name", f.file_name},
                     {"file_size", f.file_size},
                     {"sha256", f.sha256},
                     {"storage_key", f.storage_key},
                     {"storage_type", f.storage_type},
                     {"original_size", f.original_size}});
  }
  ordered_json results = ordered_json::array();
  for (const auto& s : r.storage_results) {
    results.push_back({{"file_name", s.file_name},
                       {"pool_key", s.pool_key},
                       {"pool_name", s.pool_name},
                       {"storage_type", s.storage_type},
                       {"bucket", s.bucket},
                       {"region", s.region},
                       {"endpoint", s.endpoint},
                       {"prefix", s.prefix},
                       {"object_key", s.object_key},
                       {"status", s.status},
                       {"file_size", s.file_size},
                       {"sha256", s.sha256},
                       {"error_message", s.error_message}});
  }
  return {{"source_type", r.source_type},
          {"source_name", r.source_name},
          {"backup_source", r.backup_source},
          {"backup_type", r.backup_type},
          {"status", r.status},
          {"total_bytes", r.total_bytes},
          {"total_files", r.total_files},
          {"error_message", r.error_message},
          {"files", ListOrNull(std::move(files))},
          {"storage_results", ListOrNull(std::move(results))}};
}

ordered_json Encode(const RestoreReport& r) {
  return {{"backup_key", r.backup_key},
          {"restored_name", r.restored_name},
          {"restore_mode", r.restore_mode},
          {"target_dir", r.target_dir},
          {"db_name", r.db_name},
          {"status", r.status},
          {"error_message", r.error_message},
          {"duration_ms", r.duration_ms}};
}

// ---- The transport.

// Collects a reply body up to a limit.
class CappedWriter : public base::Writer {
 public:
  CappedWriter(std::string* out, size_t limit) : out_(out), limit_(limit) {}
  base::IoResult Write(std::span<const char> buf) override {
    if (out_->size() + buf.size() > limit_) {
      return {0, Error::New(fmt::format("平台服务响应超过 {}，已停止读取", SizeText(limit_)))};
    }
    out_->append(buf.data(), buf.size());
    return {buf.size(), {}};
  }

 private:
  static std::string SizeText(size_t n) {
    constexpr size_t kMiB = 1024 * 1024;
    return n % kMiB == 0 ? fmt::format("{} MiB", n / kMiB) : fmt::format("{} 字节", n);
  }
  std::string* out_;
  size_t limit_;
};

// The reason phrases of the status line (HTTP/2 sends none, so the text comes from here for
// every version).
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace

std::vector<PlatformStorage> PlatformConfig::EffectiveStorages() const {
  if (!storages.empty()) return storages;
  if (!storage.type.empty()) return {storage};
  return {};
}

Client Client::New(std::string base_url, ClientOptions options) {
  Client c;
  c.baseURL = std::move(base_url);
  c.max_reply_bytes_ = options.max_reply_bytes;
  base::HttpClientOptions http;
  http.timeout = options.timeout;
  http.extra_root_pems.push_back(kISRGRootX1);
  for (auto& pem : options.extra_root_pems) http.extra_root_pems.push_back(std::move(pem));
  // Redirects are followed by hand, so that each target passes the address rule first.
  http.follow_redirects = false;
  if (auto client = base::HttpClient::New(std::move(http))) {
    c.httpClient = std::move(*client);
  } else {
    c.setup_err_ = client.error();
  }
  return c;
}

Result<std::string> Client::post(const Context& ctx, const std::string& path,
                                 const std::string& body) const {
  if (setup_err_) return Fail(setup_err_);
  base::HttpRequest request;
  request.method = "POST";
  request.url = baseURL + path;
  // The body carries the device's secrets: nothing goes out over plain HTTP off this computer.
  if (Error err = base::ValidateSecureURL(request.url, kPlatformAddressLabel)) return Fail(err);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!deviceToken.empty()) request.headers.emplace_back("X-Device-Token", deviceToken);
  if (!fingerprint.empty()) request.headers.emplace_back("X-Fingerprint", fingerprint);
  request.body = body;
  std::string reply;
  CappedWriter capped(&reply, max_reply_bytes_);
  request.body_writer = [&](const base::HttpResponse&) -> base::Writer* { return &capped; };

  base::RedirectPolicy policy;
  policy.max_redirects = kMaxRedirects;
  policy.too_many = [&](const base::HttpRequest&) {
    return Error::New(
        fmt::format("Post \"{}\": stopped after {} redirects", request.url, kMaxRedirects));
  };
  policy.check_target = [](const std::string& url) {
    return base::ValidateSecureURL(url, kRedirectLabel);
  };
  auto response = base::DoWithRedirects(httpClient, ctx, request, policy);
  if (!response) return Fail(response.error());

  const int status = response->status;
  if (status >= 200 && status <= 299) return reply;
  std::string trimmed = base::TrimSpace(reply);
  if (status == 404 && SaysPageNotFound(trimmed)) return Fail(kUnsupported);
  std::string detail = trimmed;
  if (detail.empty()) {
    detail = base::TrimSpace(fmt::format("{} {}", status, ReasonPhrase(status)));
  }
  return Fail(fmt::format("平台服务返回异常: HTTP {} {}", status, detail));
}

Result<HeartbeatResult> Client::HeartbeatWithClientKind(
    const Context& ctx, const std::string& fingerprint_value, const std::string& client_version,
    const std::string& hostname, const std::string& os_version, const std::string& encrypt_key,
    const std::string& client_kind) const {
  json body = {{"fingerprint", fingerprint_value},
               {"client_version", client_version},
               {"hostname", hostname},
               {"os_version", os_version}};
  if (!encrypt_key.empty()) body["encrypt_key"] = encrypt_key;
  if (!client_kind.empty()) body["client_kind"] = client_kind;
  auto reply = post(ctx, "/v1/heartbeat", Dump(body));
  if (!reply) return Fail(reply.error());
  auto data = ReadEnvelope(*reply);
  if (!data) return Fail(data.error());
  if (!*data) return Fail("unexpected end of JSON input");
  HeartbeatResult result;
  if (Error err = DecodeHeartbeat(**data, result, "HeartbeatResult")) return Fail(err);
  return result;
}

namespace {

Error EnvelopeOnly(const Result<std::string>& reply) {
  if (!reply) return reply.error();
  if (auto data = ReadEnvelope(*reply); !data) return data.error();
  return {};
}

}  // namespace

Error Client::ReportBackup(const Context& ctx, const BackupReport& report) const {
  return EnvelopeOnly(post(ctx, "/v1/backups/report", Dump(Encode(report))));
}

Error Client::ReportRestore(const Context& ctx, const RestoreReport& report) const {
  return EnvelopeOnly(post(ctx, "/v1/restores/report", Dump(Encode(report))));
}

Error Client::ReportAlert(const Context& ctx, const std::string& alert_type,
                          const std::string& severity, const std::string& title,
                          const std::string& message) const {
  json body = {
      {"alert_type", alert_type}, {"severity", severity}, {"title", title}, {"message", message}};
  return EnvelopeOnly(post(ctx, "/v1/alerts/report", Dump(body)));
}

Error Client::ReportUsage(const Context& ctx, const std::string& fingerprint_value,
                          int64_t used_mb) const {
  json body = {{"fingerprint", fingerprint_value}, {"used_mb", used_mb}};
  return EnvelopeOnly(post(ctx, "/v1/storage/usage", Dump(body)));
}

Result<PlatformConfig> Client::FetchStorageConfig(const Context& ctx,
                                                  const std::string& fingerprint_value) const {
  auto reply = post(ctx, "/v1/config/storage", Dump(json{{"fingerprint", fingerprint_value}}));
  if (!reply) return Fail(reply.error());
  auto parsed = ParseBody(*reply);
  if (!parsed) return Fail(parsed.error());
  Error err = base::JsonExpectObject(*parsed, "storageConfigResponse");
  int64_t code = 0;
  std::string msg;
  PlatformConfig config;
  if (!err) {
    base::JsonFields f(*parsed, "storageConfigResponse", &err);
    f.Integer("code", code);
    f.Text("msg", msg);
    f.Record("data", config, DecodeConfig);
  }
  if (err) return Fail(err);
  if (code != 0) return Fail("fetch storage config: " + msg);
  return config;
}

Result<SyncResult> Client::SyncConfig(const Context& ctx, const std::string& fingerprint_value,
                                      int64_t config_version) const {
  json body = {{"fingerprint", fingerprint_value}, {"config_version", config_version}};
  auto reply = post(ctx, "/v1/config/sync", Dump(body));
  if (!reply) return Fail(reply.error());
  auto parsed = ParseBody(*reply);
  if (!parsed) return Fail(parsed.error());
  Error err = base::JsonExpectObject(*parsed, "syncResponse");
  int64_t code = 0;
  std::string message, msg;
  SyncResult result;
  PlatformConfig config;
  if (!err) {
    base::JsonFields f(*parsed, "syncResponse", &err);
    f.Integer("code", code);
    f.Text("message", message);
    f.Text("msg", msg);
    if (const json* data = f.Find("data")) {
      err = base::JsonExpectObject(*data, "syncResponse.data");
      if (!err) {
        base::JsonFields d(*data, "syncResponse.data", &err);
        d.Flag("changed", result.changed);
        d.Record("config", config, DecodeConfig);
      }
    }
  }
  if (err) return Fail(err);
  // A refused sync changes nothing, whatever its `changed` says: applying it would write and
  // reload a configuration the platform did not stand behind.
  if (code != 0) {
    std::string why = !message.empty() ? message
                      : !msg.empty()   ? msg
                                       : fmt::format("code {}", code);
    return Fail("sync config: " + why);
  }
  if (!result.changed) return SyncResult{};
  result.config = std::move(config);
  return result;
}

Result<UploadCredential> Client::GetUploadCredential(const Context& ctx,
                                                     const std::string& fingerprint_value) const {
  auto reply = post(ctx, "/v1/storage/credential", Dump(json{{"fingerprint", fingerprint_value}}));
  if (!reply) return Fail(reply.error());
  auto parsed = ParseBody(*reply);
  if (!parsed) return Fail(parsed.error());
  Error err = base::JsonExpectObject(*parsed, "credentialResponse");
  int64_t code = 0;
  std::string message, msg;
  UploadCredential credential;
  if (!err) {
    base::JsonFields f(*parsed, "credentialResponse", &err);
    f.Integer("code", code);
    f.Text("message", message);
    f.Text("msg", msg);
    f.Record("data", credential, DecodeCredential);
  }
  if (err) return Fail(err);
  if (code != 0) return Fail("get credential: " + (message.empty() ? msg : message));
  return credential;
}

}  // namespace brennix::client
