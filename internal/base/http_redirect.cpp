#include "internal/base/http_redirect.h"

#include <fmt/format.h>

#include <optional>

#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace brennix::base {

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a redirect answer; an empty Location is no target (resolved, it would name the
// same address and repeat the request).
std::optional<std::string> RedirectTarget(const HttpResponse& response) {
  if (!IsRedirect(response.status)) return std::nullopt;
  auto location = response.Header("Location");
  if (!location || TrimSpace(*location).empty()) return std::nullopt;
  return std::string(*location);
}

// Swallows the body of a redirect answer.
class Discard : public Writer {
 public:
  IoResult Write(std::span<const char> buf) override { return {buf.size(), {}}; }
};

}  // namespace

Result<HttpResponse> DoWithRedirects(const HttpClient& client, const Context& ctx,
                                     HttpRequest request, const RedirectPolicy& policy) {
  auto caller_writer = std::move(request.body_writer);
  Discard discard;
  request.body_writer = [&](const HttpResponse& head) -> Writer* {
    if (RedirectTarget(head)) return &discard;
    return caller_writer ? caller_writer(head) : nullptr;
  };
  for (int redirects = 0;; ++redirects) {
    auto response = client.Do(ctx, request);
    if (!response) return response;
    auto location = RedirectTarget(*response);
    if (!location) return response;
    const bool keep_method = response->status == 307 || response->status == 308;
    if (keep_method && request.body_reader != nullptr) return response;

    auto target = ResolveURL(request.url, *location);
    if (!target) {
      return Fail(Wrap(
          fmt::format("{} \"{}\": failed to parse Location header", request.method, request.url),
          target.error()));
    }
    HttpRequest next = request;
    next.url = *target;
    if (!keep_method && request.method != "GET" && request.method != "HEAD") {
      next.method = "GET";
      next.body.reset();
      next.body_reader = nullptr;
      next.body_length = -1;
    }
    if (redirects >= policy.max_redirects) {
      if (policy.too_many) return Fail(policy.too_many(next));
      return Fail(fmt::format("stopped after {} redirects", policy.max_redirects));
    }
    if (policy.check_target) {
      if (Error err = policy.check_target(next.url)) return Fail(err);
    }
    request = std::move(next);
  }
}

}  // namespace brennix::base
