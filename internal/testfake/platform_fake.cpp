/*
 * Requests are recorded first, then meet at most one fault, the token check and the route's
 * handler, in that order. Reply, oversized and redirect faults end a request early, while a delay
 * lets it go on to the token check. The test's calls and the server's threads share routes, data,
 * tokens, faults and the request log under one mutex, and a condition variable cuts delays short.
 * Handlers run with that mutex released, because the built-in ones lock it themselves.
 */
#include "internal/testfake/platform_fake.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/time.h"
#include "internal/testfake/digest.h"
#include "internal/testfake/loopback_server.h"

namespace brennix::testfake {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string NowRfc3339() { return base::Time::Now().UTC().FormatRFC3339(); }

// Invalid UTF-8 in a string is written as the replacement character; with the default error
// handler dump would throw inside a server thread.
PlatformAnswer JsonAnswer(const json& body) {
  PlatformAnswer a;
  a.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return a;
}

}  // namespace

// `after` and `times` keep their defaults, so the next request to path is hit and the one after it
// is served normally. The content type stays application/json even when the body is not JSON.
PlatformFault PlatformReply(std::string path, int status, std::string body) {
  PlatformFault f;
  f.path = std::move(path);
  f.kind = PlatformFaultKind::kReply;
  f.answer.status = status;
  f.answer.body = std::move(body);
  return f;
}

// Names compare without regard to case, and the first of several equal headers wins.
std::optional<std::string> PlatformRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (digest::Lower(k) == digest::Lower(name)) return v;
  return std::nullopt;
}

nlohmann::ordered_json PlatformRequest::Json() const {
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

struct FakePlatformServer::Impl {
  FakePlatformOptions options;
  std::unique_ptr<LoopbackServer> server;

  // Guards the fields declared after it. options and server are assigned only in the constructor
  // and need no lock.
  mutable std::mutex mu;
  // Wakes delayed handlers when the server stops or the faults are cleared.
  std::condition_variable cv;
  bool stopping = false;
  uint64_t clears = 0;                       // ClearFaults calls so far
  std::optional<std::string> token;          // expected X-Device-Token
  std::optional<std::string> rotated_token;  // handed out by the next heartbeat
  std::map<std::string, json> data;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<PlatformFault> faults;
  std::vector<PlatformRequest> requests;

  // A delay lasts its time, or until the server stops or the faults are cleared: a test can hold
  // a request until it is ready for the answer.
  void Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // Comparing with the count at the start, not with a flag, lets one ClearFaults end the delays
    // already waiting without anyone having to reset it for later ones. The wait releases mu, so
    // other requests are served meanwhile.
    const uint64_t at = clears;
    cv.wait_for(lock, d, [&] { return stopping || clears != at; });
  }

  // Looks through the faults in the order they were injected and matches on the path alone, not
  // the method. With after = 2 and times = 1, two requests pass, the third is hit and the fourth
  // passes again. A used-up fault stays in the list with times 0 and is skipped; a negative times
  // is not counted down. The caller gets a copy, which it can use without the lock.
  std::optional<PlatformFault> TakeFault(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto& f : faults) {
      if (f.path != path || f.times == 0) continue;
      if (f.after > 0) {
        // The search goes on after the countdown, so one request can count down several faults and
        // still be hit by a later one.
        --f.after;
        continue;
      }
      if (f.times > 0) --f.times;
      return f;
    }
    return std::nullopt;
  }

  // Null means that no data was set, and the routes then use their default; setting an explicit
  // null has the same effect.
  json DataFor(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = data.find(path);
    return it == data.end() ? json() : it->second;
  }

  // The eight routes of the platform client, each with its own envelope.
  void AddPlatformRoutes() {
    auto common = [this](const std::string& path) {
      // path is captured by value, since the parameter refers to a temporary string that is gone
      // long before the handler runs.
      return [this, path](const PlatformRequest&) {
        json body = {{"code", 0}, {"message", "ok"}};
        if (json d = DataFor(path); !d.is_null()) body["data"] = d;
        return JsonAnswer(body);
      };
    };
    for (const char* path :
         {"/v1/backups/report", "/v1/restores/report", "/v1/alerts/report", "/v1/storage/usage"}) {
      routes[{"POST", path}] = common(path);
    }
    routes[{"POST", "/v1/heartbeat"}] = [this](const PlatformRequest&) {
      json d = DataFor("/v1/heartbeat");
      if (d.is_null()) d = {{"server_time", NowRfc3339()}};
      {
        // Locked only after DataFor has returned, because std::mutex is not recursive and DataFor
        // takes it too.
        std::lock_guard lock(mu);
        if (rotated_token) {
          d["device_token"] = *rotated_token;
          // The heartbeat that receives the new token was itself checked against the old one, as
          // the token check runs before the handler. A reply fault on the heartbeat leaves the
          // rotation pending. If no token was expected before, checking starts here.
          token = std::move(rotated_token);
          // A moved-from optional still holds a value, so without the reset the next heartbeat
          // would rotate again to a leftover string.
          rotated_token.reset();
        }
      }
      return JsonAnswer({{"code", 0}, {"message", "ok"}, {"data", d}});
    };
    routes[{"POST", "/v1/config/storage"}] = [this](const PlatformRequest&) {
      json d = DataFor("/v1/config/storage");
      if (d.is_null()) d = json::object();
      // The text field is `msg` here, not `message` as in the other envelopes, and the sync route
      // below sends none.
      return JsonAnswer({{"code", 0}, {"msg", "ok"}, {"data", d}});
    };
    routes[{"POST", "/v1/config/sync"}] = [this](const PlatformRequest&) {
      json d = DataFor("/v1/config/sync");
      if (d.is_null()) d = {{"changed", false}};
      return JsonAnswer({{"code", 0}, {"data", d}});
    };
    routes[{"POST", "/v1/storage/credential"}] = [this](const PlatformRequest&) {
      json d = DataFor("/v1/storage/credential");
      if (d.is_null()) d = json::object();
      return JsonAnswer({{"code", 0}, {"message", "ok"}, {"data", d}});
    };
  }

  // fill takes precedence over body, and stream_length must be set along with it, since it becomes
  // the announced length.
  static void Send(httplib::Response& res, const PlatformAnswer& a) {
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.fill) {
      // The provider runs after Send has returned, so it holds its own copy of fill. httplib calls
      // it again with a growing offset until the length is reached: 2.5 MiB go out as 1, 1 and 0.5
      // MiB.
      res.set_content_provider(
          static_cast<size_t>(a.stream_length), a.content_type,
          [fill = a.fill](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string piece(std::min<size_t>(length, 1 << 20), '\0');
            fill(static_cast<int64_t>(offset), piece);
            return sink.write(piece.data(), piece.size());
          });
      return;
    }
    if (!a.body.empty()) res.set_content(a.body, a.content_type);
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    PlatformRequest rec;
    rec.method = req.method;
    // target is the undecoded request line text, whereas httplib's req.path is already
    // percent-decoded.
    std::string_view target = req.target;
    size_t q = target.find('?');
    rec.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    Handler handler;
    {
      // Logged before any fault or refusal, so tests see those requests too. The handler is copied
      // out under the same lock, so a later Route call does not affect a request already under
      // way, even one held by a delay.
      std::lock_guard lock(mu);
      requests.push_back(rec);
      if (auto it = routes.find({rec.method, rec.path}); it != routes.end()) handler = it->second;
    }

    if (auto fault = TakeFault(rec.path)) {
      switch (fault->kind) {
        case PlatformFaultKind::kReply:
          Send(res, fault->answer);
          return;
        case PlatformFaultKind::kDelay:
          // The token is checked after the wait, so a rotation during the delay counts for this
          // request.
          Pause(fault->delay);
          break;
        case PlatformFaultKind::kOversized: {
          std::string body = "{\"code\":0,\"message\":\"";
          // The opening takes 21 bytes and the closing 2: a size of 100 gives 77 fillers and
          // exactly 100 bytes. Sizes up to 23 give the 23-byte body with an empty message.
          body.append(fault->size > body.size() + 2 ? fault->size - body.size() - 2 : 0, 'x');
          body += "\"}";
          res.status = 200;
          res.set_content(body, "application/json");
          return;
        }
        case PlatformFaultKind::kRedirect:
          // 200 is the default of PlatformAnswer and is taken as "not set"; a 307, for example, is
          // kept.
          res.status = fault->answer.status == 200 ? 302 : fault->answer.status;
          res.set_header("Location", fault->location);
          return;
      }
    }
    {
      std::lock_guard lock(mu);
      // A missing header counts as an empty token.
      if (token && rec.Header("X-Device-Token").value_or("") != *token) {
        Send(res, JsonAnswer({{"code", 401}, {"message", "设备凭证无效"}}));
        return;
      }
    }
    // Reached only after the faults and the token check, so an unknown path can be hit by a fault,
    // and with a wrong token it gets the refusal instead of the 404.
    if (!handler) {
      // What the platform's router answers for a path it does not know.
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    // No lock is held here, so a handler may call SetData, Requests or other methods of the
    // server.
    Send(res, handler(rec));
  }
};

FakePlatformServer::FakePlatformServer(FakePlatformOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->token = impl_->options.device_token;
  // Token and routes are in place before the server is created, because requests may arrive as
  // soon as it listens. Its callback keeps a plain pointer to the Impl, whose address does not
  // change.
  impl_->AddPlatformRoutes();
  impl_->server = std::make_unique<LoopbackServer>(
      impl_->options.tls, [impl = impl_.get()](const httplib::Request& req,
                                               httplib::Response& res) { impl->Handle(req, res); });
}

FakePlatformServer::~FakePlatformServer() {
  {
    // stopping is set before Stop so that held delays end at once. The lock is released first,
    // since a waking handler needs mu to go on.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->Stop();
}

std::string FakePlatformServer::Endpoint() const { return impl_->server->Endpoint(); }

int FakePlatformServer::Port() const { return impl_->server->port(); }

// Read by the built-in handlers at each request; a handler installed with Route does not see it.
void FakePlatformServer::SetData(const std::string& path, nlohmann::json data) {
  std::lock_guard lock(impl_->mu);
  impl_->data[path] = std::move(data);
}

void FakePlatformServer::RotateToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->rotated_token = std::move(token);
}

std::optional<std::string> FakePlatformServer::ExpectedToken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token;
}

void FakePlatformServer::Route(const std::string& method, const std::string& path,
                               Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}] = std::move(handler);
}

void FakePlatformServer::InjectFault(PlatformFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void FakePlatformServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
  ++impl_->clears;
  impl_->cv.notify_all();
}

std::vector<PlatformRequest> FakePlatformServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<PlatformRequest> FakePlatformServer::Requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<PlatformRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakePlatformServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace brennix::testfake
