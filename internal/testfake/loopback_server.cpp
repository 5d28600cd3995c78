#include "internal/testfake/loopback_server.h"

#include <chrono>

#include "internal/testutil/testutil.h"

namespace brennix::testfake {

using namespace std::chrono_literals;

LoopbackServer::LoopbackServer(const std::optional<testutil::TestCertificates>& tls,
                               Handler handler)
    : tls_(tls.has_value()) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(testutil::PathText(tls->cert).c_str(),
                                                   testutil::PathText(tls->key).c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *server_;
  // The library waits this long for every request on a connection, the first one too: a client
  // slowed by a loaded machine (wine especially) can take over a second between connecting and
  // sending, and a connection closed then answers it with nothing at all. Stopping waits for
  // the same time on a connection still open, so not longer than needed.
  s.set_keep_alive_timeout(5);
  // The library's 5 s also bounds each step of the TLS handshake, and a client under load can
  // stay longer than that between its hello and its finish (libcurl reads the whole system CA
  // bundle there); the server then drops the connection half way through the handshake.
  s.set_read_timeout(30s);
  s.set_write_timeout(30s);
  s.Get(".*", handler);
  s.Put(".*", handler);
  s.Post(".*", handler);
  s.Delete(".*", handler);
  port_ = s.bind_to_any_port("127.0.0.1");
  thread_ = std::jthread([srv = server_.get()] { srv->listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(1ms);
}

void LoopbackServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::Endpoint() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace brennix::testfake
