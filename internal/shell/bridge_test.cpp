// The loopback bridge through real HTTP requests: who may call, what a call answers, the page's
// files, event streams (a stalled one included) and long calls beside polls.
#include "internal/shell/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/base/strings.h"
#include "internal/shell/bridge_test_client.h"

namespace brennix::shell {
namespace {

using namespace std::chrono_literals;

// A latch the held calls wait on.
struct Gate {
  // Guards inside and open, which the bridge's workers and the test thread both touch.
  std::mutex mu;
  // Shared by two kinds of waiters, held calls waiting for open and the test waiting for a count,
  // so each change wakes them all.
  std::condition_variable cv;
  // Counts the calls that have entered and is not lowered when they leave, so WaitInside(16) stays
  // true once 16 have come in.
  int inside = 0;
  bool open = false;
  void Enter() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // The flag is checked before sleeping, so a call that enters after Open passes straight
    // through.
    cv.wait(lock, [&] { return open; });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    // Bounded, so a call that does not reach the gate makes this return false after 30 seconds
    // instead of hanging the test.
    return cv.wait_for(lock, 30s, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A raw connection to the bridge, for requests no ordinary client sends.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A recv that gets nothing for 60 seconds fails, and ReadAnswer then returns what it has.
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // False once the peer has stopped taking data (it answered and closed).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // One send may take only part of the data, so the loop drops what was taken and offers the
      // rest. MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
      // would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the first answer's head and body (by its Content-Length) are in.
  std::string ReadAnswer() {
    std::string in;
    char buf[4096];
    for (;;) {
      // Searches the whole buffer after every read, so a blank line split between two reads is
      // still found.
      const size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        // The header name with its colon and space is 16 characters, so the number starts at at +
        // 16. A missing header gives npos, which is not below head_end, and a match inside the
        // body is ignored too; both count as length 0.
        const size_t length = at < head_end ? std::stoul(in.substr(at + 16)) : 0;
        // The 4 is the blank line's "\r\n\r\n": with head_end at 200 and a length of 53, the
        // answer is complete at 257 bytes. Anything after it is cut off.
        if (in.size() >= head_end + 4 + length) return in.substr(0, head_end + 4 + length);
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Closed, failed or timed out: the partial text goes back, and the caller's matchers report
      // what is wrong with it.
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The accept queue's length of the socket listening on 127.0.0.1:port in this process; -1 when
// none is found. For a listening socket the kernel reports it in tcpi_sacked.
int ListenBacklog(int port) {
  // The bridge runs inside the test process, so its listening socket is one of this process's
  // descriptors, and trying the numbers in turn finds it without access to the bridge's internals.
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    // Closed numbers and descriptors that are not sockets make getsockopt fail; connected sockets
    // report 0. Both are skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
      continue;
    }
    sockaddr_in addr{};
    // The length is read and written by these calls, so it is set again before each one.
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
      continue;
    }
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int>(info.tcpi_sacked);
  }
  return -1;
}

// Runs a real bridge over a small registry: Touch counts its runs, Echo returns its text, and Hold
// keeps its worker until the gate opens. A test calls Start itself, so that it can choose the
// options.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BindFunction<int>(registry_, "Touch", [this] { return ++touched_; });
    BindFunction<std::string, std::string>(registry_, "Echo", [](std::string s) { return s; });
    BindFunction<bool>(registry_, "Hold", [this] {
      gate_.Enter();
      return true;
    });
  }
  void TearDown() override {
    // The gate opens before Stop, which waits for the workers: a call still held in Hold would
    // keep it from returning.
    gate_.Open();
    if (bridge_) bridge_->Stop();
  }
  void Start(BridgeOptions options = {}) {
    bridge_ = std::make_unique<Bridge>(registry_, options);
    // An Error converts to true when it holds a failure, so false means the bridge started.
    ASSERT_FALSE(bridge_->Start());
    ASSERT_GT(bridge_->port(), 0);
  }
  std::unique_ptr<httplib::Client> Client() {
    // A client per request gives each its own connection, so calls made from several threads at
    // once really run side by side.
    auto c = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
    // Longer than the 30 seconds WaitInside may take, so a held call does not time out on the
    // client's side first.
    c->set_read_timeout(60, 0);
    c->set_write_timeout(60, 0);  // a large body on a loaded machine
    return c;
  }
  httplib::Headers Auth() const { return {{kTokenHeader, bridge_->Token()}}; }
  httplib::Result Post(const std::string& body, httplib::Headers headers = {}) {
    // No headers means the valid token. A test that wants a request without one must pass some
    // other header.
    if (headers.empty()) headers = Auth();
    return Client()->Post("/api/call", headers, body, "application/json");
  }
  // Dereferences the result, so callers first assert that an answer arrived.
  static Json Body(const httplib::Result& r) { return Json::parse(r->body); }

  Registry registry_;
  // Atomic because workers raise it while the test thread reads it.
  std::atomic<int> touched_{0};
  Gate gate_;
  // Declared last and so destroyed first: the bridge refers to registry_, whose functions use
  // gate_ and touched_.
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, OnlyThePagesOwnRequestsGetThrough) {
  Start();
  const std::string port = std::to_string(bridge_->port());
  const std::string token = bridge_->Token();
  EXPECT_EQ(token.size(), 64u);  // 256 bits
  std::string wrong = token;
  // Changes one character and keeps the length, so the refusal comes from comparing the contents
  // and not from the size check.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // Host and Origin are checked before the token, so those cases carry the right token to show
  // that it does not make up for a wrong address. They answer 403, a bad token 401.
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{kTokenHeader, wrong}}, 401},
      {"token of another length", {{kTokenHeader, token + "00"}}, 401},
      {"rebinding name", {{kTokenHeader, token}, {"Host", "evil.example:" + port}}, 403},
      {"other port", {{kTokenHeader, token}, {"Host", "127.0.0.1:1"}}, 403},
      {"foreign origin", {{kTokenHeader, token}, {"Origin", "http://evil.example"}}, 403},
      {"opaque origin", {{kTokenHeader, token}, {"Origin", "null"}}, 403},
      {"origin on another port", {{kTokenHeader, token}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"the page", {{kTokenHeader, token}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"by name", {{kTokenHeader, token}, {"Host", "localhost:" + port}}, 200},
  };
  int allowed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = c.headers;
    // Keeps the "no token" case without one, since Post would fill in the token for an empty set.
    if (headers.empty()) headers.emplace("X-Other", "1");
    auto r = Post(R"({"method":"Touch","args":[]})", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    for (const auto& [k, v] : r->headers) {
      EXPECT_NE(base::ToLower(k).rfind("access-control", 0), 0u) << k;
    }
    // Adds 1 for an allowed case and 0 for a refused one; Touch must have run exactly that often.
    allowed += c.status == 200;
    EXPECT_EQ(touched_.load(), allowed);  // nothing called on a refusal
    if (c.status != 200) {
      EXPECT_EQ(Body(r)["ok"], false);
    }
  }

  // The event stream and a preflight are held to the same rules.
  auto events = Client()->Get("/api/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  auto preflight = Client()->Options(
      "/api/call", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(preflight);
  // The foreign Origin is refused before the token is looked at, hence 403 although the preflight
  // carries no token.
  EXPECT_EQ(preflight->status, 403);
  EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
}

TEST_F(BridgeTest, CallsAnswerResultsAndClearErrors) {
  Start();
  struct Case {
    const char* body;
    int status;
    const char* answer;
  };
  // A call handed to the registry answers 200 even when it fails there, with the reason in
  // "error". Only a body that is not JSON or has no text "method" gets 400. Touch without "args"
  // runs with an empty list.
  const Case cases[] = {
      {R"({"method":"Echo","args":["备份"]})", 200, R"({"ok":true,"result":"备份"})"},
      {R"({"method":"Touch"})", 200, R"({"ok":true,"result":1})"},
      {R"({"method":"Nope","args":[]})", 200, R"({"ok":false,"error":"unknown method \"Nope\""})"},
      {R"({"method":"Echo","args":[1]})", 200,
       R"({"ok":false,"error":"argument 1 of Echo: expected a text, got an integer"})"},
      {R"({"method":"Echo","args":"x"})", 200,
       R"({"ok":false,"error":"arguments of Echo must be a list, got a text"})"},
      {"{not json", 400, R"({"ok":false,"error":"request body is not valid JSON"})"},
      {R"({"args":[]})", 400,
       R"({"ok":false,"error":"request must be {\"method\": text, \"args\": list}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Post(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Compares the whole text, so key order counts too: "ok" comes before "error".
    EXPECT_EQ(r->body, c.answer);
  }
}

// Bodies that once took the process down or its memory up: each is refused with the answer a
// malformed or large body gets, and the next call is answered.
TEST_F(BridgeTest, HostileBodiesAreRefusedAndTheNextCallAnswers) {
  Start();
  // The brackets balance, so this is well-formed JSON, and only its depth of 50000 gets it
  // refused.
  const std::string deep =
      R"({"method":"Touch","args":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  auto r = Post(deep);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"ok":false,"error":"request body is not valid JSON"})");

  // Nesting the calls really use gets through.
  auto nested = Post(R"({"method":"Echo","args":["x"],"extra":[[[[[[[[{"a":[1]}]]]]]]]]})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->body, R"({"ok":true,"result":"x"})");

  // One byte over the default max_body_bytes: 16777217 against 16777216.
  auto large = Post(std::string((16 << 20) + 1, ' '));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);

  const std::string port = std::to_string(bridge_->port());
  const std::string chunked_head = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" +
                                   kTokenHeader + ": " + bridge_->Token() +
                                   "\r\nContent-Type: application/json\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n";
  {
    // A whole, valid call without a length: refused, not run.
    const std::string call = R"({"method":"Touch","args":[]})";
    RawConnection c(bridge_->port());
    ASSERT_TRUE(c.connected());
    std::ostringstream chunk;
    // A chunk's size is written in hexadecimal: the 28 bytes of this call give "1c". The
    // zero-sized chunk ends the body.
    chunk << std::hex << call.size() << "\r\n" << call << "\r\n0\r\n\r\n";
    ASSERT_TRUE(c.Send(chunked_head + chunk.str()));
    const std::string answer = c.ReadAnswer();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413 "));
    EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close"));
    EXPECT_THAT(answer,
                ::testing::EndsWith(R"({"ok":false,"error":"request body without a length"})"));
  }
  {
    // 64 MiB in chunks, sent while the answer is read: refused before it is taken in.
    RawConnection c(bridge_->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(chunked_head));
    // Sends on a second thread because the answer comes before the body is finished; sending
    // everything first could block on a peer that no longer reads.
    auto sender = std::async(std::launch::async, [&c] {
      // Hexadecimal 100000 is 1048576, the length of the data that follows.
      const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
      for (int i = 0; i < 64 && c.Send(chunk); ++i) {
      }
    });
    EXPECT_THAT(c.ReadAnswer(), ::testing::StartsWith("HTTP/1.1 413 "));
    sender.get();
  }
  // The refused bodies that name Touch did not run it, so the next call counts from 0 and answers
  // 1.
  EXPECT_EQ(touched_.load(), 0);

  auto next = Post(R"({"method":"Touch","args":[]})");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"({"ok":true,"result":1})");
}

TEST_F(BridgeTest, ServesTheEmbeddedPage) {
  Start();
  auto page = Client()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->get_header_value("Content-Type"), ::testing::StartsWith("text/html"));
  EXPECT_THAT(page->body, ::testing::HasSubstr("/assets/bridge.js"));
  EXPECT_TRUE(page->has_header("Content-Security-Policy"));
  auto script = Client()->Get("/assets/bridge.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_THAT(script->get_header_value("Content-Type"), ::testing::StartsWith("text/javascript"));
  EXPECT_THAT(script->body, ::testing::HasSubstr("X-Brennix-Token"));
  // The path matches the assets route, so this 404 comes from FindAsset returning null.
  auto missing = Client()->Get("/assets/none.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The page's files need no token, but the Host check covers them as well.
  auto rebound = Client()->Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST_F(BridgeTest, EventsReachEveryStreamInOrder) {
  Start();
  EventStream a(bridge_->port(), bridge_->Token()), b(bridge_->port(), bridge_->Token());
  // The opening comment is sent after the stream has joined the hub. Emitting earlier could miss a
  // stream, since events go only to those already open.
  ASSERT_TRUE(a.WaitFor(": open") && b.WaitFor(": open"));
  bridge_->Emit("backup:status", Json{{"status", "running"}, {"message", "全量备份进行中..."}});
  bridge_->Emit("backup:progress", Json{{"percentage", 50}});
  bridge_->Emit("backup:status", Json{{"status", "done"}});
  for (auto* r : {&a, &b}) {
    ASSERT_TRUE(r->WaitFor(R"("done")"));
    auto events = r->Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "backup:status");
    EXPECT_EQ(DumpJSON(events[0].payload), R"({"status":"running","message":"全量备份进行中..."})");
    EXPECT_EQ(events[1].name, "backup:progress");
    EXPECT_EQ(DumpJSON(events[2].payload), R"({"status":"done"})");
  }
}

TEST_F(BridgeTest, AStalledPageLosesProgressFirstAndNeverBlocksTheEmitter) {
  // With the queue at 4, progress events 1 to 4 fill it, 5 pushes out 1, and the closing status
  // pushes out 2, leaving 3, 4, 5 and the status.
  Start({.event_queue_size = 4});
  // The reader stops reading at its first event until released, so the socket fills and the
  // stream's queue with it.
  std::promise<void> release;
  auto released = release.get_future().share();
  EventStream r(bridge_->port(), bridge_->Token(), [released] { released.wait(); });
  ASSERT_TRUE(r.WaitFor(": open"));
  bridge_->Emit("backup:status", Json{{"status", "running"}});
  // 200 events of 256 KiB come to 50 MiB, meant to be far more than the socket buffers take while
  // the reader stands still.
  const std::string big(256 << 10, 'x');
  for (int i = 0; i < 200; ++i) {
    bridge_->Emit("backup:progress", Json{{"current", i}, {"fileName", big}});
  }
  bridge_->Emit("backup:status", Json{{"status", "done"}});
  release.set_value();
  ASSERT_TRUE(r.WaitFor(R"({"status":"done"})"));
  auto events = r.Events();
  ASSERT_GE(events.size(), 2u);
  // 202 is the number emitted: 200 progress events and two statuses. Both statuses must arrive, as
  // the first and the last event.
  EXPECT_LT(events.size(), 202u);  // some progress was dropped
  EXPECT_EQ(DumpJSON(events.front().payload), R"({"status":"running"})");
  EXPECT_EQ(DumpJSON(events.back().payload), R"({"status":"done"})");
  int last = -1;
  for (const auto& e : events) {
    if (e.name != "backup:progress") continue;
    int current = e.payload["current"];
    EXPECT_GT(current, last);  // what arrives keeps its order
    last = current;
  }
}

TEST_F(BridgeTest, LongCallsLeaveRoomForPollsAndEvents) {
  Start();
  constexpr int kHeld = 16;  // more than a fixed pool of one per core
  std::vector<std::future<httplib::Result>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(
        std::async(std::launch::async, [this] { return Post(R"({"method":"Hold","args":[]})"); }));
  }
  // Makes sure all 16 calls occupy a worker before the stream and the short calls ask for theirs.
  ASSERT_TRUE(gate_.WaitInside(kHeld));

  EventStream events(bridge_->port(), bridge_->Token());
  ASSERT_TRUE(events.WaitFor(": open"));
  for (int i = 1; i <= 5; ++i) {
    auto r = Post(R"({"method":"Touch","args":[]})");
    ASSERT_TRUE(r);
    // Only this loop calls Touch, so the counter follows i from 1 to 5.
    EXPECT_EQ(Body(r)["result"], i);
    bridge_->Emit("backup:progress", Json{{"current", i}});
  }
  ASSERT_TRUE(events.WaitFor(R"({"current":5})"));
  EXPECT_EQ(bridge_->StreamCount(), 1u);

  // The held calls answer only after this, so it must come before their results are collected.
  gate_.Open();
  for (auto& f : held) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"ok":true,"result":true})");
  }
}

// The overview alone makes six calls at once beside its polls and streams; a burst of 64 must all
// be answered, not reset because the accept queue was full.
TEST_F(BridgeTest, SixtyFourConcurrentCallsAllAnswer) {
  Start();
  // Stays at SOMAXCONN when the file cannot be opened.
  int system_max = SOMAXCONN;
  std::ifstream("/proc/sys/net/core/somaxconn") >> system_max;
  // The kernel uses the smaller of the two limits: with 128 in the file and a SOMAXCONN of 4096,
  // 128 is expected. The library's own backlog of 5 would fail here.
  EXPECT_EQ(ListenBacklog(bridge_->port()), std::min(system_max, SOMAXCONN));

  // Equal to the default max_workers: every worker is held at once, and no stream is open to take
  // one.
  constexpr int kCalls = 64;
  std::vector<std::future<httplib::Result>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(
        std::async(std::launch::async, [this] { return Post(R"({"method":"Hold","args":[]})"); }));
  }
  // Expected, not asserted, so the test goes on to open the gate: returning early would destroy
  // the futures, and those wait for calls that are still held.
  EXPECT_TRUE(gate_.WaitInside(kCalls));
  gate_.Open();
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, R"({"ok":true,"result":true})");
  }
}

}  // namespace
}  // namespace brennix::shell
