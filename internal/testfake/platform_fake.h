// FakePlatformServer: the in-process platform service for tests (cpp-httplib on 127.0.0.1 at an
// ephemeral port, HTTP or HTTPS with a throw-away CA). It answers the client's eight POST routes
// with the platform's envelopes, records every request, checks the device token when asked to,
// rotates it through the heartbeat, and injects faults per route. Later tests add their own
// routes (the update server's) with Route.
//
//   FakePlatformServer server;
//   server.SetData("/v1/heartbeat", {{"server_time", "2026-01-02T03:04:05Z"}});
//   server.InjectFault(PlatformReply("/v1/heartbeat", 502, ""));
//   ... client calls ...
//   server.Requests("/v1/heartbeat")[0].body
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/testutil/test_ca.h"

namespace brennix::testfake {

struct PlatformRequest {
  std::string method;
  std::string path;   // as received, before the query (a doubled slash stays doubled)
  std::string query;  // the raw text after "?", empty without one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes as received

  std::optional<std::string> Header(std::string_view name) const;
  // The body parsed as JSON (keys in the order sent); a discarded value when it is not JSON.
  nlohmann::ordered_json Json() const;
};

// An answer as a handler or a fault gives it.
struct PlatformAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // A large body made in pieces instead of `body`: stream_length bytes, fill(offset, out)
  // writing the bytes at offset into out (so that no answer is held whole in memory).
  int64_t stream_length = -1;
  std::function<void(int64_t offset, std::span<char> out)> fill;
};

enum class PlatformFaultKind {
  kReply,      // answer `answer` instead of the route (status and raw body as given)
  kDelay,      // wait `delay` (or until ClearFaults), then answer normally
  kOversized,  // answer 200 with a JSON body of `size` bytes
  kRedirect,   // answer `answer.status` (302 unless set) with Location `location`
};

struct PlatformFault {
  std::string path;  // the route it hits ("/v1/heartbeat")
  PlatformFaultKind kind = PlatformFaultKind::kReply;
  PlatformAnswer answer;
  std::chrono::milliseconds delay{0};
  size_t size = 0;
  std::string location;
  int after = 0;  // matching requests let through before it hits
  int times = 1;  // how many matching requests it hits; -1 for all
};

// A fault answering status with a raw body once.
PlatformFault PlatformReply(std::string path, int status, std::string body);

struct FakePlatformOptions {
  // Serve HTTPS with these files instead of plain HTTP.
  std::optional<testutil::TestCertificates> tls;
  // When set, a request without this X-Device-Token is refused with the refusal envelope
  // {"code":401,"message":"设备凭证无效"} (HTTP 200, as the platform answers refusals).
  std::optional<std::string> device_token;
};

class FakePlatformServer {
 public:
  explicit FakePlatformServer(FakePlatformOptions options = {});
  ~FakePlatformServer();
  FakePlatformServer(const FakePlatformServer&) = delete;
  FakePlatformServer& operator=(const FakePlatformServer&) = delete;

  // "http://127.0.0.1:<port>" (or https).
  std::string Endpoint() const;
  int Port() const;

  // The `data` a route's success envelope carries. Defaults: a heartbeat with the server's time,
  // an empty configuration for "/v1/config/storage", {"changed":false} for "/v1/config/sync", an
  // empty credential, and no `data` for the reports.
  void SetData(const std::string& path, nlohmann::json data);
  // Makes the next heartbeat hand out token (in `data.device_token`); from then on the server
  // expects it instead of the old one.
  void RotateToken(std::string token);
  // The token the server currently expects, if it checks one.
  std::optional<std::string> ExpectedToken() const;

  // Serves method and path with handler (replacing a route of the same method and path).
  // Handlers run on server threads; faults and the token check apply to them too.
  using Handler = std::function<PlatformAnswer(const PlatformRequest&)>;
  void Route(const std::string& method, const std::string& path, Handler handler);

  void InjectFault(PlatformFault fault);
  // Drops every fault; a request a delay holds is answered at once.
  void ClearFaults();

  std::vector<PlatformRequest> Requests() const;
  // The recorded requests to one path, in arrival order.
  std::vector<PlatformRequest> Requests(const std::string& path) const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennix::testfake
