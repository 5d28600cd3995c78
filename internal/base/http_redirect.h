// Following redirects by hand, so that every target passes the caller's check before any
// connection is made to it (HttpClient's own following can only refuse non-https targets, with
// libcurl's text).
#pragma once

#include <functional>
#include <string>

#include "internal/base/http_client.h"

namespace brennix::base {

struct RedirectPolicy {
  // Redirects that may be followed; the one after them fails with too_many.
  int max_redirects = 10;
  // The failure when a request would be redirected once more than max_redirects allows.
  std::function<Error(const HttpRequest& next)> too_many;
  // Checks each target address before it is requested; an error ends the request with it.
  std::function<Error(const std::string& url)> check_target;
};

// Sends request with client and follows 301, 302, 303, 307 and 308 answers that carry a
// Location, as browsers and Go do: 301, 302 and 303 turn a request other than GET or HEAD into a
// GET without a body; 307 and 308 repeat the method and the body (a streamed body cannot be
// repeated: the redirect answer is then returned as it is). Headers are kept. The bodies of the
// redirect answers are discarded; request.body_writer sees only the final answer.
Result<HttpResponse> DoWithRedirects(const HttpClient& client, const Context& ctx,
                                     HttpRequest request, const RedirectPolicy& policy);

}  // namespace brennix::base
