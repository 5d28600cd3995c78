// The loopback bridge: the one transport between the page and the program, for the desktop
// window and the browser tests alike. An HTTP/JSON server on 127.0.0.1 at an ephemeral port:
//
//   GET  /, /assets/...   the embedded page files (assets.h)
//   POST /api/call        {"method": "SaveConfig", "args": [...]}
//                         -> {"ok": true, "result": ...} or {"ok": false, "error": "text"}
//   GET  /api/events      a streamed response of server-sent events ("event: backup:status",
//                         "data: {...}"), one stream per page
//
// It accepts only the page it serves: every request must name the bridge's own address in Host
// (a rebinding name is refused), a request that carries an Origin must come from that address,
// and every /api/ request carries the per-run token (256 random bits) in the header
// "X-Brennix-Token". No CORS headers are ever sent, so no other origin can read an answer.
//
// Each request runs on a worker of its own, taken from a pool that grows up to a bound, so long
// calls (drills, restores) never starve the page's polls and event streams. Emit never blocks:
// each stream has a bounded queue, and a page that stalls loses progress events first.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/shell/json_codec.h"
#include "internal/shell/registry.h"

namespace httplib {
class Server;
}

namespace brennix::shell {

class EventHub;

// The token's header.
inline constexpr const char* kTokenHeader = "X-Brennix-Token";

struct BridgeOptions {
  // Workers at most: one per request in flight and per open event stream.
  size_t max_workers = 64;
  // Undelivered events kept per stream.
  size_t event_queue_size = 256;
  // Largest request body accepted.
  size_t max_body_bytes = 16 << 20;
};

class Bridge {
 public:
  // A route under /api/ of the bridge's owner (the test host's /api/test/...): the request's
  // JSON body (null when empty) to the result or an error, answered like /api/call.
  using Route = std::function<base::Result<Json>(const Json& body)>;

  explicit Bridge(const Registry& registry, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds a POST route at path ("/api/test/clipboard"); call before Start.
  void AddRoute(const std::string& path, Route route);
  // Binds 127.0.0.1 at a free port and serves on a thread of its own.
  base::Error Start();
  // Ends the event streams, stops serving and waits for the workers; harmless twice.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  const std::string& Token() const { return token_; }
  // The page's address with the token in the fragment (never sent to the server).
  std::string PageURL() const;

  // Pushes one event to every open stream; never blocks.
  void Emit(const std::string& name, const Json& payload);
  // Open event streams (for tests and the test host).
  size_t StreamCount() const;

 private:
  // Why the request may not go on; empty when it may.
  std::string refusal(const std::string& host, const std::string& origin) const;

  const Registry& registry_;
  BridgeOptions options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<EventHub> hub_;
  std::vector<std::pair<std::string, Route>> routes_;
  std::thread thread_;
  std::once_flag stop_once_;
};

// 32 random bytes as 64 lower-case hexadecimal characters.
base::Result<std::string> NewBridgeToken();

}  // namespace brennix::shell
