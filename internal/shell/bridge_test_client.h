// A client of the loopback bridge for tests: calls as the page makes them and an event stream
// read on a thread of its own. Header only; a test that includes it links cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/shell/bridge.h"
#include "internal/shell/json_codec.h"

namespace brennix::shell {

class BridgeClient {
 public:
  BridgeClient(int port, std::string token) : port_(port), token_(std::move(token)) {}

  // POST path with the token and a JSON body; the raw result.
  httplib::Result Post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {}) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    if (headers.empty()) headers = {{kTokenHeader, token_}};
    return c.Post(path.c_str(), headers, body, "application/json");
  }
  // A bound call: the answer's body ({"ok": ..., "result"/"error": ...}); null on no answer.
  Json Call(const std::string& method, const Json& args = Json::array()) const {
    auto r = Post("/api/call", DumpJSON(Json{{"method", method}, {"args", args}}));
    return r ? Json::parse(r->body) : Json();
  }
  // A route of the test host: its answer's body.
  Json Route(const std::string& path, const Json& body = Json::object()) const {
    auto r = Post(path, DumpJSON(body));
    return r ? Json::parse(r->body) : Json();
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  int port_;
  std::string token_;
};

// Reads one event stream; on_first (optional) runs at the first event, on the reading thread.
class EventStream {
 public:
  EventStream(int port, const std::string& token, std::function<void()> on_first = nullptr)
      : client_("127.0.0.1", port), on_first_(std::move(on_first)) {
    client_.set_read_timeout(300, 0);
    thread_ = std::thread([this, token] {
      client_.Get("/api/events", {{kTokenHeader, token}}, [this](const char* data, size_t n) {
        std::unique_lock lock(mu_);
        text_.append(data, n);
        cv_.notify_all();
        if (on_first_ && text_.find("event: ") != std::string::npos) {
          auto f = std::move(on_first_);
          on_first_ = nullptr;
          lock.unlock();
          f();
        }
        return !stop_;
      });
    });
  }
  ~EventStream() {
    stop_ = true;
    client_.stop();
    thread_.join();
  }

  struct Event {
    std::string name;
    Json payload;
  };
  // The events received so far, in order.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    size_t at = 0, end;
    while ((end = text_.find("\n\n", at)) != std::string::npos) {
      std::string frame = text_.substr(at, end - at);
      at = end + 2;
      if (frame.rfind("event: ", 0) != 0) continue;
      auto nl = frame.find('\n');
      out.push_back({frame.substr(7, nl - 7), Json::parse(frame.substr(nl + 7))});
    }
    return out;
  }
  // Waits until the stream's text holds needle.
  bool WaitFor(const std::string& needle, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Waits until pred holds for the events so far.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred(Events())) return true;
      std::unique_lock lock(mu_);
      const size_t seen = text_.size();
      if (!cv_.wait_until(lock, deadline, [&] { return text_.size() != seen; })) return false;
    }
  }

 private:
  httplib::Client client_;
  std::function<void()> on_first_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brennix::shell
