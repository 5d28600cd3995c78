// Prints the device identity computed from the identifiers below a root directory (argument 1),
// or the error. Tests run it as root and as an unprivileged user and compare.
#include <cstdio>

#include "internal/client/fingerprint.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fingerprint_probe ROOT\n");
    return 2;
  }
  auto fp = brennix::client::GetMachineFingerprintFrom(
      *brennix::platform::NewHardwareIdentityAt(argv[1]));
  std::printf("%s\n", fp ? fp->c_str() : ("error: " + fp.error().message()).c_str());
  return 0;
}
