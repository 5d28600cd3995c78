// HttpClient: the one HTTP(S) client of the program, over libcurl.
//
// Every request is bound to a Context (cancellation and deadline end the transfer at once), has
// a whole-request limit and/or a stall limit, streams its body from a Reader (with or without a
// declared length) and its answer into a Writer. Peer verification is always on; extra roots are
// added to the system roots, never in place of them. Redirects are not followed unless asked.
//
// Copies are cheap and share one connection pool; a client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brennix::base {

// A request or answer header list in wire order; names compare without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called name, if any.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

// Identity of a request that ran past its whole-request limit.
extern const Error ErrHttpTimeout;  // "request timed out"
// Identity of a transfer during which no byte moved for the stall limit.
extern const Error ErrHttpStalled;  // "transfer stalled"

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  // The answer's body when it was not streamed into a writer.
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

struct HttpRequest {
  std::string method = "GET";
  // Sent as given (no normalisation of the path), so that a signed path goes out unchanged.
  std::string url;
  // A header set here replaces libcurl's own of that name; an empty value is sent empty.
  HttpHeaders headers;

  // The body: in memory (sent with its length), or streamed from body_reader with body_length
  // bytes (-1: unknown, sent chunked). Neither: no body (POST/PUT then send a length of 0).
  std::optional<std::string> body;
  Reader* body_reader = nullptr;
  int64_t body_length = -1;

  // Called once the answer's status and headers are in, before its body: a writer to stream the
  // body into, or nullptr to keep the body in HttpResponse::body.
  std::function<Writer*(const HttpResponse& head)> body_writer;
};

struct HttpClientOptions {
  // The whole request including reading the answer; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Abort when no byte moved in either direction for this long; zero means no limit.
  std::chrono::milliseconds stall_limit{0};
  // PEM certificates trusted in addition to the system roots.
  std::vector<std::string> extra_root_pems;
  // Storage backends never follow redirects: a redirect would carry a signature elsewhere.
  // When on, redirects are followed to https addresses only (never a downgrade to http).
  bool follow_redirects = false;
};

class HttpClient {
 public:
  // A client with the system roots only. Fails only when the extra roots do not parse.
  static Result<HttpClient> New(HttpClientOptions options = {});
  HttpClient();

  // Copies sharing this client's connections and roots, with another limit.
  HttpClient WithTimeout(std::chrono::milliseconds timeout) const;
  HttpClient WithStallLimit(std::chrono::milliseconds stall_limit) const;

  std::chrono::milliseconds timeout() const { return options_.timeout; }
  std::chrono::milliseconds stall_limit() const { return options_.stall_limit; }

  // Sends the request and returns the answer, whatever its status. A request that got no
  // answer, or whose transfer broke, fails with the transport's error ("Get \"url\": ..."); a
  // writer's failure is returned unchanged; the context's end is found by Is(err, Canceled) or
  // Is(err, DeadlineExceeded).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

  struct Shared;

 private:
  HttpClient(std::shared_ptr<Shared> shared, HttpClientOptions options);

  std::shared_ptr<Shared> shared_;
  HttpClientOptions options_;
};

}  // namespace brennix::base
