// The operating system's trusted roots for TLS, for where the TLS library cannot read them.
//
// On Linux libcurl reads the system's CA bundle itself and nothing here is needed. On Windows
// libcurl over OpenSSL has no bundle and reads no Windows store: the HTTP client asks this
// function instead. It is a package of its own (bnx_platform_tlsroots, Windows only) that needs
// nothing of ours, so that the HTTP client in internal/base can use it.
#pragma once

#include <string>
#include <vector>

namespace brennix::platform {

// The DER encodings of the certificates in the user's root store (which takes in the machine's)
// that the store lets vouch for TLS servers: a root whose usage the store narrows to other
// purposes (as Windows does for a root it distrusts for servers) is left out. Empty when the
// store cannot be opened. Windows only.
std::vector<std::string> SystemRootCertificates();

}  // namespace brennix::platform
