// libcurl's calls, through a table. On Linux the library, with the thirty-odd libraries beneath
// it (TLS, Kerberos, LDAP, SSH, IDN...), is loaded by the first HTTP client or parsed address
// rather than at every start of the program: mapping and relocating them cost each command-line
// run more than the rest of its start-up. The Windows build links it statically and its table
// holds the functions themselves. Only the HTTP client and the URL helpers use it.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "internal/base/error.h"

namespace brennix::base::curl {

// The functions used, by their names without "curl_". A call through the table takes the
// function's own parameter types; libcurl's option setters stay variadic.
#define BRENNIX_CURL_CALLS(X) \
  X(global_init)              \
  X(share_init)               \
  X(share_setopt)             \
  X(share_cleanup)            \
  X(easy_init)                \
  X(easy_cleanup)             \
  X(easy_setopt)              \
  X(easy_getinfo)             \
  X(easy_strerror)            \
  X(multi_init)               \
  X(multi_cleanup)            \
  X(multi_add_handle)         \
  X(multi_remove_handle)      \
  X(multi_perform)            \
  X(multi_info_read)          \
  X(multi_poll)               \
  X(multi_wakeup)             \
  X(slist_append)             \
  X(slist_free_all)           \
  X(url)                      \
  X(url_cleanup)              \
  X(url_set)                  \
  X(url_get)                  \
  X(url_strerror)             \
  X(free)

struct Calls {
#define BRENNIX_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  BRENNIX_CURL_CALLS(BRENNIX_CURL_MEMBER)
#undef BRENNIX_CURL_MEMBER
  // From the TLS library libcurl is built on (OpenSSL), which comes with it: the store of a new
  // TLS context, to add roots to.
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_get_cert_store = nullptr;
};

// The table, once per process: the first call loads the library (Linux), later ones give the
// same table or the same error, which names the library and why it could not be loaded.
Result<const Calls*> Load();

// The loaded table; only for code that has already had Load() succeed (a client that exists).
inline const Calls& Loaded() { return **Load(); }

}  // namespace brennix::base::curl

namespace brennix::base {

// The table, at the places that call libcurl.
inline const curl::Calls& Curl() { return curl::Loaded(); }

}  // namespace brennix::base
