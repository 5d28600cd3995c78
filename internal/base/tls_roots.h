// Root certificates as OpenSSL holds them, for the HTTP client's trust store.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace brennix::base {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct ParsedRoots {
  std::vector<X509Ptr> certs;
  size_t skipped = 0;
};

// Parses DER certificates (a system store's). One that OpenSSL cannot read is left out and
// counted, and OpenSSL's error queue is left empty: a store may hold a certificate that only its
// own system understands, and that must not cost every connection its roots.
ParsedRoots ParseDerRoots(const std::vector<std::string>& der);

// Adds roots to a TLS context's store. A root already there is no failure. With lenient set, a
// root the store refuses is passed over (system roots); otherwise the first refusal fails (the
// roots a caller asked for). The error queue is left empty either way.
bool AddRoots(X509_STORE* store, const std::vector<X509Ptr>& roots, bool lenient);

#ifdef _WIN32
// The DER encodings of the certificates in the user's root store (which takes in the machine's)
// that the store lets vouch for TLS servers: a root whose usage the store narrows to other
// purposes (as Windows does for a root it distrusts for servers) is left out. Empty when the
// store cannot be opened. libcurl over OpenSSL reads no Windows store (on Linux it reads the
// system's bundle itself), so the HTTP client asks this instead.
std::vector<std::string> SystemRootCertificates();
#endif

}  // namespace brennix::base
