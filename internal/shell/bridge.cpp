#include "internal/shell/bridge.h"

// Winsock keeps the backlog of a socket's first listen, so on Windows (where the library's
// implementation is compiled into this file) the library itself asks for the system's maximum.
#ifdef _WIN32
#define CPPHTTPLIB_LISTEN_BACKLOG 0x7fffffff  // Winsock's SOMAXCONN
#endif
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/shell/assets.h"

namespace brennix::shell {

namespace {

using namespace std::chrono_literals;

// An idle stream sends a comment this often, so that a page that went away is noticed.
constexpr auto kStreamKeepAlive = 15s;
// How long a worker keeps an idle connection for the next request.
constexpr time_t kKeepAliveSeconds = 2;
// How long a write may wait for a page that does not read. A busy page (a long render, a slow
// machine) must not lose its event stream after a few seconds: the stream's own queue already
// drops progress events while the page lags, and only a page gone this long is cut off.
constexpr time_t kWriteTimeoutSeconds = 60;

const char kJSONType[] = "application/json; charset=utf-8";

// The page comes from this bridge only; its files and its calls need nothing else.
const char kContentSecurityPolicy[] =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Workers started on demand up to a bound, kept once started: a request in flight or an open
// event stream holds one each, so a fixed small pool would let long calls starve the rest.
class ElasticPool : public httplib::TaskQueue {
 public:
  explicit ElasticPool(size_t max_workers) : max_(max_workers == 0 ? 1 : max_workers) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// One open event stream: its queue of framed events.
struct Stream {
  struct Item {
    bool progress;
    std::string frame;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;
  bool closed = false;
};

void ReplyJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpJSON(body), kJSONType);
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  ReplyJSON(res, status, Json{{"ok", false}, {"error", why}});
}

void ReplyResult(httplib::Response& res, const base::Result<Json>& result) {
  if (result) {
    ReplyJSON(res, 200, Json{{"ok", true}, {"result", *result}});
  } else {
    ReplyJSON(res, 200, Json{{"ok", false}, {"error", result.error().message()}});
  }
}

// The body as JSON; null when empty. Nesting is bounded before any value is built: copying a
// deep value (the call's arguments) recurses once per level.
base::Result<Json> ParseBody(const httplib::Request& req) {
  if (req.body.empty()) return Json();
  Json body = base::ParseJsonBounded<Json>(req.body);
  if (body.is_discarded()) return base::Fail("request body is not valid JSON");
  return body;
}

bool SameToken(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The library listens with a backlog of 5: a page's burst of calls beside its polls and event
// streams overflows that on a busy machine, and the kernel resets what does not fit. Listening
// again on the bound socket widens the queue to the system's maximum (the kernel caps SOMAXCONN
// at its own setting).
class Server : public httplib::Server {
 public:
#ifdef _WIN32
  bool WidenBacklog() { return true; }  // asked for at the first listen (above)
#else
  bool WidenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
#endif
};

}  // namespace

// The open streams; shared with their workers, which may outlive a Stop that is still running.
class EventHub {
 public:
  explicit EventHub(size_t queue_size) : queue_size_(queue_size == 0 ? 1 : queue_size) {}

  std::shared_ptr<Stream> Open() {
    auto s = std::make_shared<Stream>();
    std::lock_guard lock(mu_);
    if (closed_) {
      s->closed = true;
    } else {
      streams_.push_back(s);
    }
    return s;
  }
  void Remove(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    std::erase(streams_, s);
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

  void Publish(const std::string& name, const Json& payload) {
    Stream::Item item{name == "backup:progress",
                      "event: " + name + "\ndata: " + DumpJSON(payload) + "\n\n"};
    std::vector<std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mu_);
      streams = streams_;
    }
    for (const auto& s : streams) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed) continue;
        if (s->queue.size() >= queue_size_ && !makeRoom(*s, item.progress)) continue;
        s->queue.push_back(item);
      }
      s->cv.notify_one();
    }
  }

  void CloseAll() {
    std::vector<std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      streams.swap(streams_);
    }
    for (const auto& s : streams) {
      {
        std::lock_guard lock(s->mu);
        s->closed = true;
      }
      s->cv.notify_all();
    }
  }

 private:
  // A full queue drops its oldest progress event; with none left, a new progress event is the
  // one dropped, and only then the oldest of the rest.
  static bool makeRoom(Stream& s, bool incoming_progress) {
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
      if (it->progress) {
        s.queue.erase(it);
        return true;
      }
    }
    if (incoming_progress) return false;
    s.queue.pop_front();
    return true;
  }

  const size_t queue_size_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

base::Result<std::string> NewBridgeToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Fail("random source failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Bridge::Bridge(const Registry& registry, BridgeOptions options)
    : registry_(registry),
      options_(options),
      hub_(std::make_shared<EventHub>(options.event_queue_size)) {}

Bridge::~Bridge() { Stop(); }

void Bridge::AddRoute(const std::string& path, Route route) {
  routes_.emplace_back(path, std::move(route));
}

std::string Bridge::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Bridge::PageURL() const { return Origin() + "/#token=" + token_; }

size_t Bridge::StreamCount() const { return hub_->Count(); }

void Bridge::Emit(const std::string& name, const Json& payload) { hub_->Publish(name, payload); }

std::string Bridge::refusal(const std::string& host, const std::string& origin) const {
  const std::string port = ":" + std::to_string(port_);
  const std::string h = base::ToLower(host);
  if (h != "127.0.0.1" + port && h != "localhost" + port) return "host not allowed";
  if (!origin.empty()) {
    const std::string o = base::ToLower(origin);
    if (o != "http://127.0.0.1" + port && o != "http://localhost" + port) {
      return "origin not allowed";
    }
  }
  return {};
}

base::Error Bridge::Start() {
  if (server_) return base::Error::New("bridge already started");
  auto token = NewBridgeToken();
  if (!token) return token.error();
  token_ = *token;

  auto owned = std::make_unique<Server>();
  Server& svr = *owned;
  server_ = std::move(owned);
  const size_t workers = options_.max_workers;
  svr.new_task_queue = [workers] { return new ElasticPool(workers); };
  svr.set_keep_alive_timeout(kKeepAliveSeconds);
  svr.set_write_timeout(kWriteTimeoutSeconds, 0);
  svr.set_payload_max_length(options_.max_body_bytes);

  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (auto why = refusal(req.get_header_value("Host"), req.get_header_value("Origin"));
        !why.empty()) {
      Refuse(res, 403, why);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The library reads a chunked body whole, past the size cap, and the page never sends one:
    // a body without a length is refused before a byte of it is read. The answer asks the
    // client to close; what it still sends is no request (no token) and the library drops the
    // connection after a few.
    if (req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
      Refuse(res, 413, "request body without a length");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/api/", 0) == 0) {
      res.set_header("Cache-Control", "no-store");
      if (!SameToken(req.get_header_value(kTokenHeader), token_)) {
        Refuse(res, 401, "missing or wrong token");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Get(R"(/|/index\.html|/assets/.+)", [](const httplib::Request& req, httplib::Response& res) {
    const Asset* asset = FindAsset(req.path);
    if (asset == nullptr) {
      res.status = 404;
      return;
    }
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(asset->Data), std::string(asset->ContentType));
  });

  svr.Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseBody(req);
    if (!body) return Refuse(res, 400, body.error().message());
    if (!body->is_object() || !body->contains("method") || !(*body)["method"].is_string()) {
      return Refuse(res, 400, "request must be {\"method\": text, \"args\": list}");
    }
    Json args = body->value("args", Json::array());
    if (args.is_null()) args = Json::array();
    ReplyResult(res, registry_.Call((*body)["method"].get<std::string>(), args));
  });

  svr.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = hub_->Open();
    auto hub = hub_;
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t offset, httplib::DataSink& sink) {
          // Opens the stream at once, so the page knows it listens before the first event.
          if (offset == 0) {
            static const char kOpen[] = ": open\n\n";
            return sink.write(kOpen, sizeof kOpen - 1);
          }
          std::unique_lock lock(stream->mu);
          if (!stream->cv.wait_for(lock, kStreamKeepAlive,
                                   [&] { return stream->closed || !stream->queue.empty(); })) {
            lock.unlock();
            static const char kPing[] = ": keep-alive\n\n";
            return sink.write(kPing, sizeof kPing - 1);
          }
          if (stream->closed) return false;
          std::string out;
          while (!stream->queue.empty()) {
            out += stream->queue.front().frame;
            stream->queue.pop_front();
          }
          lock.unlock();
          return sink.write(out.data(), out.size());
        },
        [stream, hub](bool) { hub->Remove(stream); });
  });

  for (const auto& [path, route] : routes_) {
    svr.Post(path, [route = route](const httplib::Request& req, httplib::Response& res) {
      auto body = ParseBody(req);
      if (!body) return Refuse(res, 400, body.error().message());
      ReplyResult(res, route(*body));
    });
  }

  // Loopback only, never every interface.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || !svr.WidenBacklog()) {
    server_.reset();
    port_ = 0;
    return base::Error::New("bridge: cannot listen on 127.0.0.1");
  }
  // The socket already listens: connections wait in its backlog until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {};
}

void Bridge::Stop() {
  std::call_once(stop_once_, [this] {
    hub_->CloseAll();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  });
}

}  // namespace brennix::shell
