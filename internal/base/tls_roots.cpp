#include "internal/base/tls_roots.h"

#include <openssl/err.h>

namespace brennix::base {

ParsedRoots ParseDerRoots(const std::vector<std::string>& der) {
  ParsedRoots out;
  for (const auto& encoded : der) {
    const auto* p = reinterpret_cast<const unsigned char*>(encoded.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(encoded.size()));
    if (cert == nullptr) {
      ++out.skipped;
      continue;
    }
    out.certs.emplace_back(cert);
  }
  // A failed parse leaves its reasons queued, where a later handshake would read them as its own.
  ERR_clear_error();
  return out;
}

bool AddRoots(X509_STORE* store, const std::vector<X509Ptr>& roots, bool lenient) {
  for (const auto& cert : roots) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) continue;
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // Already present (a reused store) is harmless.
    if (ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE || lenient) continue;
    return false;
  }
  return true;
}

}  // namespace brennix::base
