#include "internal/base/tls_roots.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

namespace brennix::base {

namespace {

// Whether the store lets cert vouch for TLS servers. Its usage is what the certificate names,
// narrowed by the store's own property; none at all means every use when the system says so
// (CRYPT_E_NOT_FOUND), and no use otherwise.
bool ForServerAuthentication(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
  std::vector<BYTE> buffer(size > sizeof(CERT_ENHKEY_USAGE) ? size : sizeof(CERT_ENHKEY_USAGE));
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  size = static_cast<DWORD>(buffer.size());
  ::SetLastError(0);
  if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> roots;
  // The user's ROOT store, as CertOpenSystemStore opens it: it holds the machine's roots too,
  // and a service running as LocalSystem sees the machine's. Not "open existing": a user who
  // never added a root may have no key of their own for it (wine's prefixes have none).
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) return roots;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context it is given.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    if (!ForServerAuthentication(cert)) continue;
    roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return roots;
}

}  // namespace brennix::base
