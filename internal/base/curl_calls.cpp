#include "internal/base/curl_calls.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <string>

namespace brennix::base::curl {

namespace {

#ifdef _WIN32

Result<const Calls*> LoadOnce() {
  static Calls calls;
#define BRENNIX_CURL_DIRECT(name) calls.name = &::curl_##name;
  BRENNIX_CURL_CALLS(BRENNIX_CURL_DIRECT)
#undef BRENNIX_CURL_DIRECT
  calls.ssl_ctx_get_cert_store = &::SSL_CTX_get_cert_store;
  return &calls;
}

#else

// The library's run-time name (its soname), as the package installs it: the OpenSSL build.
constexpr const char* kCurlLibrary = "libcurl.so.4";

Result<const Calls*> LoadOnce() {
  // Everything bound now: a library missing underneath shows here, not halfway through a call.
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Fail(Error::New(std::string("load libcurl: ") + (why ? why : "")));
  }
  // Kept loaded for the process's life: its global state and connection pools live in it.
  static Calls calls;
#define BRENNIX_CURL_LOOKUP(name)                                                 \
  calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(lib, "curl_" #name)); \
  if (calls.name == nullptr) {                                                    \
    return Fail(Error::New("load libcurl: no function curl_" #name));             \
  }
  BRENNIX_CURL_CALLS(BRENNIX_CURL_LOOKUP)
#undef BRENNIX_CURL_LOOKUP
  // Looked up through libcurl's handle, which searches the libraries it brought in.
  calls.ssl_ctx_get_cert_store = reinterpret_cast<decltype(calls.ssl_ctx_get_cert_store)>(
      dlsym(lib, "SSL_CTX_get_cert_store"));
  if (calls.ssl_ctx_get_cert_store == nullptr) {
    return Fail(Error::New("load libcurl: its TLS library has no SSL_CTX_get_cert_store"));
  }
  return &calls;
}

#endif

}  // namespace

Result<const Calls*> Load() {
  static const Result<const Calls*> loaded = LoadOnce();
  return loaded;
}

}  // namespace brennix::base::curl
