// FakeS3Server: an in-process S3 service for tests (path-style addressing, on 127.0.0.1).
//
// It checks every request's Signature Version 4 the way the service does (from the request as
// received, with sigv4_verify) and refuses a mismatch with 403 SignatureDoesNotMatch. The
// objects, listings (ListObjectsV2 with paging), multipart uploads and injected faults are those
// of the shared object-service fake (object_fake.h). Like the service it refuses an object
// upload without a declared length (411).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/testfake/object_fake.h"

namespace brennix::testfake {

// The store's options (ListObjectsV2 pages follow page_size when the request names no
// max-keys; the smallest part is 5 MiB, as at the service) and the account.
struct FakeS3Options : FakeStoreOptions {
  std::string access_key = "AKIDFAKEEXAMPLE";
  std::string secret_key = "fake/secret+key";
  std::string region = "us-east-1";
  std::string service = "s3";
};

class FakeS3Server : public FakeObjectServer {
 public:
  explicit FakeS3Server(FakeS3Options options = {});
  const FakeS3Options& options() const { return options_; }

 private:
  FakeS3Options options_;
};

}  // namespace brennix::testfake
