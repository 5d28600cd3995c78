// FakeOSSServer: an in-process Alibaba Cloud OSS service for tests, on the shared object-service
// core (object_fake.h): virtual-hosted buckets ("<bucket>.localhost", which libcurl resolves to
// the loopback address; the backend's endpoint is Endpoint()), the marker listing, "x-oss-"
// headers, and every request's signature version 1 checked with oss_verify the way the service
// checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/testfake/object_fake.h"

namespace brennix::testfake {

// The store's options (a listing page holds at most page_size keys, whatever max-keys asks; the
// smallest part is 100 KiB) and the account.
struct FakeOSSOptions : FakeStoreOptions {
  FakeOSSOptions() { min_part_size = 100 * 1024; }
  std::string access_key_id = "LTAIfakeOSSkeyId";
  std::string access_key_secret = "fakeOSSsecret/with+signs";
  // A truncated listing page names its last key in NextMarker.
  bool next_marker = true;
  // The Date header must lie within 15 minutes of the fake's clock (off for tests that date
  // their requests with a clock of their own).
  bool check_date = true;
};

class FakeOSSServer : public FakeObjectServer {
 public:
  explicit FakeOSSServer(FakeOSSOptions options = {});
  const FakeOSSOptions& options() const { return options_; }

  // The endpoint to give the backend: "http://localhost:<port>".
  std::string ServiceEndpoint() const;

 private:
  FakeOSSOptions options_;
};

}  // namespace brennix::testfake
