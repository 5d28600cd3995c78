// A throw-away certificate authority for tests that talk HTTPS to an in-process server.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace brennix::testutil {

struct TestCertificates {
  std::string ca_pem;          // the CA certificate, to hand to a client as an extra root
  std::filesystem::path cert;  // server certificate (PEM file) for 127.0.0.1 and localhost
  std::filesystem::path key;   // its private key (PEM file)
};

// Makes a fresh CA and a server certificate signed by it, both valid for one day, and writes the
// server's files into dir. The server certificate also names extra_dns_names (virtual-hosted
// buckets such as "bk.cos.ap-test.localhost", which libcurl resolves to the loopback address).
base::Result<TestCertificates> MakeTestCertificates(
    const std::filesystem::path& dir, const std::vector<std::string>& extra_dns_names = {});

}  // namespace brennix::testutil
