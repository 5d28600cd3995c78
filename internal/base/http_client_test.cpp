/*
 * Runs the libcurl client against a real httplib server inside the test process and checks both
 * ends: what Do returns, and what the server saw. The fixture starts a fresh plain server per
 * test; its echo handler records the request in a shared, mutex-guarded record that the test reads
 * once Do has returned. Handlers that must not answer in time wait on a gate, which teardown opens
 * before it stops the server, since stopping waits for running handlers. The TLS cases start their
 * own server or work on certificates directly.
 */
#include "internal/base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/tls_roots.h"
#include "internal/testutil/test_ca.h"
#include "internal/testutil/testutil.h"

namespace brennix::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A gate that handlers wait on; opening it (at the latest in the fixture's teardown) lets every
// waiting handler finish so that the server can stop.
class Gate {
 public:
  // Waits until opened or d passed; true when opened.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The wait gives up the lock while it sleeps, so Open can get in. The predicate covers a gate
    // opened before the wait began and spurious wake-ups; on timeout the result is the last value
    // of open_.
    return cv_.wait_for(lock, d, [&] { return open_; });
  }
  // Nothing closes the gate again, so a handler that arrives after this call passes straight
  // through. Several handlers may be waiting at once, hence notify_all.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An in-process server on 127.0.0.1 with a random port, plain or TLS.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    // In seconds. An idle connection has to outlive the gap between two requests sent back to
    // back, or the tests that count on its reuse would get a new one.
    server_->set_keep_alive_timeout(1);
    // Well above the library's 5 s, which also bounds each TLS handshake step: a loaded client
    // may spend longer than that reading the system CA bundle in the middle of its handshake.
    server_->set_read_timeout(30s);
    server_->set_write_timeout(30s);
    // Binding happens on the constructing thread, so port_ is set before the listening thread
    // starts and before a test can build a URL from it. The loop further down then holds the
    // constructor back until the server runs, so that the destructor's stop() meets a running
    // server.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // The join returns once listen_after_bind has come back, which needs the running handlers to
  // finish. A handler still waiting on a Gate would hold this up, so the gate has to be opened
  // first.
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::jthread thread_;
};

class FailingWriter : public Writer {
 public:
  // Accepts nothing and fails on the first call. The error is a public member so that a test can
  // compare the identity of what Do returns with it.
  IoResult Write(std::span<const char>) override { return {0, err}; }
  Error err = Error::New("disk full");
};

// Yields its data in small pieces, then fails or ends.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, Error end) : data_(std::move(data)), end_(std::move(end)) {}
  // Data and the final error never come in the same result: the last piece is returned with no
  // error, and the next call gives 0 bytes with end_. Passing ErrEOF as end_ makes a normal end,
  // another error a broken body.
  IoResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, end_};
    // At most 7 bytes a call, whatever the buffer offers: "some bytes" (10 bytes) comes as 7, then
    // 3, then end_. This makes the client cope with short reads.
    size_t n = std::min<size_t>({buf.size(), 7, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string data_;
  Error end_;
  size_t pos_ = 0;
};

HttpRequest Req(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Streams the body into w whatever the status. The request keeps the bare pointer, so w must
// outlive each Do made with it.
HttpRequest Into(std::string url, Writer* w) {
  HttpRequest r = Req(std::move(url));
  r.body_writer = [w](const HttpResponse&) { return w; };
  return r;
}

// What the server saw of the last request.
struct Seen {
  // The handler writes these fields on a server thread while the test reads them on its own, so
  // both sides take this lock.
  std::mutex mu;
  std::string method, target, body;
  httplib::Headers headers;
  int remote_port = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(std::make_unique<httplib::Server>());
    // The answer repeats the request body after "answer:" and gives the body's size in a header,
    // so a test can check the upload from the client's side too. The target is recorded as it came
    // over the wire, before httplib decodes the path for routing.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(seen_.mu);
      seen_.method = req.method;
      seen_.target = req.target;
      seen_.body = req.body;
      seen_.headers = req.headers;
      seen_.remote_port = req.remote_port;
      res.set_header("X-Echo-Length", std::to_string(req.body.size()));
      res.set_content("answer:" + req.body, "text/plain");
    };
    (*server_)->Get("/echo.*", record);
    (*server_)->Put("/echo.*", record);
    (*server_)->Post("/echo.*", record);
    (*server_)->Delete("/echo.*", record);
    (*server_)->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<Error>NoSuchKey</Error>", "application/xml");
    });
    (*server_)->Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo");
    });
    (*server_)->Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      // Far longer than the limits under test, so the client gives up first. Teardown opens the
      // gate, and the handler ends then instead of sitting out the 30 s.
      gate_.WaitFor(30s);
      res.set_content("late", "text/plain");
    });
    // Sends ten pieces of 100 bytes, pausing between them; /trickle?pause=N in milliseconds,
    // and a pause of 0 after the fifth piece means "stop sending until the gate opens".
    (*server_)->Get("/trickle", [this](const httplib::Request& req, httplib::Response& res) {
      int pause = std::stoi(req.get_param_value("pause"));
      // The declared length of 1000 makes httplib call the provider again with a growing offset
      // until that much is written. Returning false breaks the answer off early.
      res.set_content_provider(1000, "application/octet-stream",
                               [this, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first piece goes out without a pause, so ten pieces have
                                 // nine pauses between them: pause=60 takes about 540 ms.
                                 if (offset > 0) {
                                   if (pause == 0 && offset == 500) {
                                     gate_.WaitFor(30s);
                                     return false;
                                   }
                                   // The gate serves as a sleep that can be interrupted: false
                                   // means the pause ran its course, true that the test is over
                                   // and sending should stop. With pause=0 it returns at once, so
                                   // the first five pieces follow each other without delay.
                                   if (gate_.WaitFor(std::chrono::milliseconds(pause))) {
                                     return false;
                                   }
                                 }
                                 std::string piece(100, 'x');
                                 sink.write(piece.data(), piece.size());
                                 return true;
                               });
    });
  }
  void TearDown() override {
    // Must come before the server is destroyed: its destructor waits for the handlers, and one
    // still held by the gate would delay it by up to 30 s.
    gate_.Open();
    server_.reset();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  Gate gate_;
  Seen seen_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpClientTest, BodiesGoOutWithTheirLengthOrChunked) {
  HttpClient client;
  const std::string payload(100000, 'p');
  struct Case {
    std::string name;
    std::string method;
    // Fills in the request's body. A streamed case puts its reader into the second argument,
    // because HttpRequest holds a bare pointer and the reader has to live until Do returns.
    std::function<void(HttpRequest&, std::unique_ptr<Reader>&)> body;
    std::string want_length;  // "" means: sent chunked
    std::string want_body;
  };
  std::vector<Case> cases = {
      {"memory", "PUT", [&](HttpRequest& r, auto&) { r.body = payload; }, "100000", payload},
      {"stream with length", "PUT",
       [&](HttpRequest& r, auto& keep) {
         keep = std::make_unique<PieceReader>(payload, ErrEOF);
         r.body_reader = keep.get();
         r.body_length = static_cast<int64_t>(payload.size());
       },
       "100000", payload},
      {"stream without length", "PUT",
       [&](HttpRequest& r, auto& keep) {
         keep = std::make_unique<PieceReader>("abc", ErrEOF);
         r.body_reader = keep.get();
       },
       "", "abc"},
      {"post without body", "POST", [](HttpRequest&, auto&) {}, "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = Url("/echo");
    std::unique_ptr<Reader> keep;
    c.body(req, keep);
    auto res = client.Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.method, c.method);
    EXPECT_EQ(seen_.body, c.want_body);
    if (c.want_length.empty()) {
      EXPECT_FALSE(seen_.headers.count("Content-Length"));
      EXPECT_EQ(httplib::detail::get_header_value(seen_.headers, "Transfer-Encoding", 0, ""),
                std::string("chunked"));
    } else {
      EXPECT_EQ(httplib::detail::get_header_value(seen_.headers, "Content-Length", 0, ""),
                c.want_length);
    }
    // Nothing that a signature would not cover: no default type, no 100-continue.
    EXPECT_FALSE(seen_.headers.count("Content-Type"));
    EXPECT_FALSE(seen_.headers.count("Expect"));
  }
}

TEST_F(HttpClientTest, HeadersPathAndAnswer) {
  HttpClient client;
  HttpRequest req;
  req.method = "DELETE";
  // By default libcurl removes dot segments, which would turn this path into /echo/b%2Fc%24. The
  // /echo.* route matches that form as well, so it is the check of the recorded target that tells
  // the two apart.
  req.url = Url("/echo/a/../b%2Fc%24");
  req.headers = {{"Host", "example.test:9000"}, {"X-Amz-Date", "20130524T000000Z"}};
  auto res = client.Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  // Looked up in lower case although the server set X-Echo-Length, which checks that header names
  // compare without regard to case.
  EXPECT_EQ(res->Header("x-echo-length"), "0");
  EXPECT_EQ(res->body, "answer:");
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.method, "DELETE");
  EXPECT_EQ(seen_.target, "/echo/a/../b%2Fc%24");  // sent exactly as given
  EXPECT_EQ(httplib::detail::get_header_value(seen_.headers, "Host", 0, ""),
            std::string("example.test:9000"));
  EXPECT_EQ(httplib::detail::get_header_value(seen_.headers, "X-Amz-Date", 0, ""),
            std::string("20130524T000000Z"));
}

// httplib serves HEAD through the GET route. The answer then announces the length of "answer:" (7
// bytes) but carries no body, and a client that waited for those bytes would hang.
TEST_F(HttpClientTest, HeadGivesHeadersWithoutBody) {
  HttpClient client;
  HttpRequest req;
  req.method = "HEAD";
  req.url = Url("/echo");
  auto res = client.Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->Header("Content-Length"));
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpClientTest, BodyWriterChosenByStatus) {
  HttpClient client;
  StringWriter sink;
  auto only_200 = [&](const HttpResponse& head) -> Writer* {
    return head.status == 200 ? &sink : nullptr;
  };
  HttpRequest ok = Req(Url("/echo"));
  ok.body_writer = only_200;
  auto res = client.Do(Context::Background(), ok);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(sink.str(), "answer:");
  // A body streamed into a writer is not kept in the response as well.
  EXPECT_EQ(res->body, "");

  HttpRequest missing = Req(Url("/missing"));
  missing.body_writer = only_200;
  res = client.Do(Context::Background(), missing);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "<Error>NoSuchKey</Error>");
  EXPECT_EQ(sink.str(), "answer:");  // nothing more written
}

TEST_F(HttpClientTest, StreamErrorsComeBack) {
  HttpClient client;
  FailingWriter bad_sink;
  auto res = client.Do(Context::Background(), Into(Url("/echo"), &bad_sink));
  ASSERT_FALSE(res);
  // The writer's error must come back as it is, so identity is checked with SameAs. The reader's
  // error below is wrapped with method and URL, so there Is has to look inside.
  EXPECT_TRUE(res.error().SameAs(bad_sink.err));

  Error broken = Error::New("read failed");
  PieceReader reader("some bytes", broken);
  HttpRequest put = Req(Url("/echo"), "PUT");
  put.body_reader = &reader;
  res = client.Do(Context::Background(), put);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), broken));
  EXPECT_THAT(res.error().message(), HasSubstr("Put \"" + Url("/echo") + "\": read failed"));
}

TEST_F(HttpClientTest, TransportFailureNamesMethodAndAddress) {
  HttpClient client;
  // Nothing listens on port 1 here.
  std::string url = "http://127.0.0.1:1/x";
  auto res = client.Do(Context::Background(), Req(url));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("Get \"" + url + "\": "));
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  HttpClient client;
  auto res = client.Do(Context::Background(), Req(Url("/redirect")));
  ASSERT_TRUE(res) << res.error().message();
  // Following the redirect would have given the 200 of /echo. A redirect counts as an answer, so
  // Do succeeds with it.
  EXPECT_EQ(res->status, 302);
}

TEST_F(HttpClientTest, CopiesShareConnections) {
  HttpClient client;
  HttpClient copy = client.WithTimeout(5s);
  ASSERT_TRUE(client.Do(Context::Background(), Req(Url("/echo"))));
  int first_port = 0;
  {
    // The lock is confined to this block because the handler takes the same mutex: held across the
    // next Do, it would block the answer until the copy's 5 s limit ran out.
    std::lock_guard lock(seen_.mu);
    first_port = seen_.remote_port;
  }
  ASSERT_TRUE(copy.Do(Context::Background(), Req(Url("/echo"))));
  std::lock_guard lock(seen_.mu);
  // remote_port is the client's end of the connection as the server sees it. A second connection
  // would come from another port, so equal ports show that the copy reused the first one.
  EXPECT_EQ(seen_.remote_port, first_port);
}

TEST_F(HttpClientTest, CancellationEndsAWaitingRequestAtOnce) {
  HttpClient client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of cancel. It fires after 100 ms, when the request should already
  // be waiting in /hang.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(ctx, Req(Url("/hang")));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), Canceled)) << res.error().message();
  // The handler would answer after 30 s, so ending within 5 s shows that the cancellation cut the
  // wait short. The bound is loose to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // An already ended context sends nothing.
  auto again = client.Do(ctx, Req(Url("/echo")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), Canceled));
}

TEST_F(HttpClientTest, ContextDeadlineEndsTheRequest) {
  HttpClient client;
  // The client itself has no limit here, so the context alone can end the request, and the error
  // must be DeadlineExceeded and not ErrHttpTimeout.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto res = client.Do(ctx, Req(Url("/hang")));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), DeadlineExceeded)) << res.error().message();
}

TEST_F(HttpClientTest, WholeRequestLimit) {
  HttpClient client = HttpClient().WithTimeout(150ms);
  auto res = client.Do(Context::Background(), Req(Url("/hang")));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrHttpTimeout)) << res.error().message();
}

TEST_F(HttpClientTest, StallLimitLetsAMovingTransferFinish) {
  // Ten pieces 60 ms apart: longer than a whole-request limit of 200 ms, never stalled for 400.
  StringWriter sink;
  HttpRequest moving = Into(Url("/trickle?pause=60"), &sink);
  auto res = HttpClient().WithTimeout(200ms).Do(Context::Background(), moving);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrHttpTimeout));

  // The first run timed out midway and left the pieces that had arrived in the sink. Without
  // clearing, the full run would add its 1000 bytes to them and the size check would fail.
  sink.str().clear();
  res = HttpClient().WithStallLimit(400ms).Do(Context::Background(), moving);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(sink.str().size(), 1000u);
}

TEST_F(HttpClientTest, StallLimitEndsAStoppedTransfer) {
  // A first request opens the connection that the stalled one reuses, so that the limit times
  // the stall and not the setting up, which on a loaded machine can outlast a short limit.
  HttpClient client;
  ASSERT_TRUE(client.Do(Context::Background(), Req(Url("/echo"))));
  StringWriter sink;
  // pause=0 sends five pieces (500 bytes) at once and then nothing, with the answer still 500
  // bytes short of its declared length, so the client keeps waiting until the stall limit ends it.
  HttpRequest stuck = Into(Url("/trickle?pause=0"), &sink);
  auto res = client.WithStallLimit(500ms).Do(Context::Background(), stuck);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrHttpStalled)) << res.error().message();
  EXPECT_THAT(res.error().message(), HasSubstr("no data moved for 500ms"));
  EXPECT_EQ(sink.str().size(), 500u);  // what arrived stays written
}

TEST(HttpClientTls, VerifiesAgainstSystemAndExtraRoots) {
  // Holds the certificate and key files. Declared before the server, it is destroyed after it.
  testutil::TempDir dir;
  auto certs = testutil::MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs) << certs.error().message();
  TestServer server(std::make_unique<httplib::SSLServer>(testutil::PathText(certs->cert).c_str(),
                                                         testutil::PathText(certs->key).c_str()));
  server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  HttpRequest req = Req("https://127.0.0.1:" + std::to_string(server.port()) + "/hello");

  // The test CA is not among the system roots, so the handshake has to fail. The same request
  // succeeds below once that CA is passed as an extra root.
  auto without = HttpClient().Do(Context::Background(), req);
  ASSERT_FALSE(without);
  EXPECT_THAT(without.error().message(), HasSubstr("certificate"));

  HttpClientOptions options;
  options.extra_root_pems = {certs->ca_pem};
  auto client = HttpClient::New(options);
  ASSERT_TRUE(client) << client.error().message();
  auto with = client->Do(Context::Background(), req);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->body, "secure");

  // An extra root that does not parse makes New fail, unlike an unreadable system root, which is
  // skipped.
  options.extra_root_pems = {"not a certificate"};
  EXPECT_FALSE(HttpClient::New(options));
}

// A system store may hold a certificate OpenSSL cannot read: it is passed over, and leaves no
// error queued for the next handshake to take as its own.
TEST(HttpClientTls, UnreadableSystemRootsAreSkipped) {
  testutil::TempDir dir;
  auto certs = testutil::MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs) << certs.error().message();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certs->ca_pem.data(), static_cast<int>(certs->ca_pem.size())), &BIO_free);
  X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(ca);
  // A null pointer makes i2d_X509 allocate the buffer itself; it is copied into der and then
  // released with OPENSSL_free.
  unsigned char* raw = nullptr;
  int n = i2d_X509(ca.get(), &raw);
  ASSERT_GT(n, 0);
  std::string der(reinterpret_cast<char*>(raw), static_cast<size_t>(n));
  OPENSSL_free(raw);

  // The first three inputs (empty, plain text, half a certificate) cannot be read and count as
  // skipped. The last two both give the same certificate, which supplies the duplicate for the
  // store check below.
  ParsedRoots parsed =
      ParseDerRoots({"", "not a certificate", der.substr(0, der.size() / 2), der, der + "\x01"});
  EXPECT_EQ(parsed.certs.size(), 2u);  // trailing bytes after a whole certificate are ignored
  EXPECT_EQ(parsed.skipped, 3u);
  // OpenSSL keeps its error queue per thread, and peeking removes nothing, so zero means that the
  // three failed parses left no entry behind.
  EXPECT_EQ(ERR_peek_error(), 0u);

  // The same root twice in one store is no failure, strict or not.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  EXPECT_TRUE(AddRoots(store.get(), parsed.certs, /*lenient=*/false));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace brennix::base
