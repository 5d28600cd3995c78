// LoopbackServer: a cpp-httplib server on 127.0.0.1 at an ephemeral port, HTTPS when given test
// certificates, that hands every GET, PUT, POST and DELETE to one handler on its own thread until
// it is stopped. The in-process fakes run on it.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/testutil/test_ca.h"

namespace brennix::testfake {

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer(const std::optional<testutil::TestCertificates>& tls, Handler handler);
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops serving and waits for the server's thread; harmless twice.
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string Endpoint() const;

 private:
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  int port_ = 0;
};

}  // namespace brennix::testfake
