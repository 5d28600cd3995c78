// FakeCOSServer: an in-process Tencent COS service for tests, on the shared object-service core
// (object_fake.h): virtual-hosted buckets ("<bucket>.cos.<region>.localhost", which libcurl
// resolves to the loopback address), the marker listing, "x-cos-" headers, and every request's
// "q-sign-algorithm=sha1" signature checked with cos_verify the way the service checks it.
//
// The service speaks HTTPS only, and so does the backend: give the fake certificates made with
// HostNames(options) as extra names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/testfake/object_fake.h"

namespace brennix::testfake {

// The store's options (a listing page holds at most page_size keys, whatever max-keys asks; the
// smallest part is 1 MiB) and the account.
struct FakeCOSOptions : FakeStoreOptions {
  FakeCOSOptions() { min_part_size = 1024 * 1024; }
  std::string secret_id = "AKIDfakeCOSsecretId";
  std::string secret_key = "fakeCOSsecretKey/with+signs";
  std::string region = "ap-test";
  // A truncated listing page names its last key in NextMarker.
  bool next_marker = true;
  // The signature's time range must contain the fake's clock (off for tests that date their
  // requests with a clock of their own).
  bool check_sign_time = true;
};

class FakeCOSServer : public FakeObjectServer {
 public:
  explicit FakeCOSServer(FakeCOSOptions options = {});
  const FakeCOSOptions& options() const { return options_; }

  // The service domain to give the backend: "localhost:<port>".
  std::string ServiceDomain() const;
  // The host names of the buckets, for the server certificate.
  static std::vector<std::string> HostNames(const FakeCOSOptions& options);

 private:
  FakeCOSOptions options_;
};

}  // namespace brennix::testfake
