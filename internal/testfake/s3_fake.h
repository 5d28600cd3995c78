// FakeS3Server: an in-process S3 service for tests (path-style addressing, on 127.0.0.1).
//
// It checks every request's Signature Version 4 the way the service does (from the request as
// received, with sigv4_verify) and refuses a mismatch with 403 SignatureDoesNotMatch. It keeps
// objects in memory and answers PUT/GET/HEAD/DELETE of objects, HEAD of a bucket, ListObjectsV2
// with paging, and multipart uploads (initiate, upload part, list parts with paging, complete,
// abort). Like the service it refuses an object upload without a declared length (411), parts
// listed out of order or with wrong ETags, and object-lock headers that are not both present.
//
// Faults are injected per operation name ("PutObject", "GetObject", "HeadObject",
// "DeleteObject", "HeadBucket", "ListObjectsV2", "CreateMultipartUpload", "UploadPart",
// "ListParts", "CompleteMultipartUpload", "AbortMultipartUpload"): a failing status, a dropped
// connection, a delay before the answer, a body that stalls half way, a 200 answer whose body is
// an <Error>, or one that is not XML at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testfake/test_ca.h"

namespace brennix::testfake {

struct FakeS3Options {
  std::string access_key = "AKIDFAKEEXAMPLE";
  std::string secret_key = "fake/secret+key";
  std::string region = "us-east-1";
  std::string service = "s3";
  std::vector<std::string> buckets = {"bk"};
  // Keys a ListObjectsV2 page holds when the request names no max-keys (the service: 1000).
  int page_size = 1000;
  // Parts a ListParts page holds when the request names no max-parts (the service: 1000).
  int parts_page_size = 1000;
  // Smallest size of every part but the last (the service: 5 MiB).
  int64_t min_part_size = 5 * 1024 * 1024;
  // Serve HTTPS with these files instead of plain HTTP.
  std::optional<TestCertificates> tls;
};

enum class FaultKind {
  kStatus,      // answer `status` with an S3 error body (`code`)
  kDrop,        // announce a body, send part of it and close the connection
  kDelay,       // wait `delay` and then answer normally
  kStallBody,   // GetObject: send half of the object, wait `delay`, send the rest
  kError200,    // answer 200 whose body is <Error> with `code` (the operation is not done)
  kGarbage200,  // answer 200 whose body is not XML (the operation is not done)
  kNoETag,      // UploadPart: store the part but answer 200 without an ETag header
};

struct FaultRule {
  std::string operation;
  FaultKind kind = FaultKind::kStatus;
  int status = 500;
  std::string code = "InternalError";
  std::chrono::milliseconds delay{0};
  int after = 0;  // matching requests let through before it hits
  int times = 1;  // how many matching requests it hits; -1 for all
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as received, percent-encoded
  std::string operation;
  std::string key;  // decoded object key ("" for bucket requests)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string auth_code;  // "" when the signature checked out, else the error code
  size_t body_size = 0;

  std::optional<std::string> Header(std::string_view name) const;
  // The names listed in SignedHeaders of the Authorization header.
  std::vector<std::string> SignedHeaders() const;
};

struct FakeObject {
  std::string data;
  std::string etag;           // quoted
  std::string last_modified;  // RFC 3339 with milliseconds and "Z"
  std::string lock_mode;
  std::string lock_retain_until;
};

class FakeS3Server {
 public:
  explicit FakeS3Server(FakeS3Options options = {});
  ~FakeS3Server();
  FakeS3Server(const FakeS3Server&) = delete;
  FakeS3Server& operator=(const FakeS3Server&) = delete;

  // "http://127.0.0.1:<port>" (or https).
  std::string Endpoint() const;
  int Port() const;
  const FakeS3Options& options() const { return options_; }

  void InjectFault(FaultRule rule);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  // The recorded requests of one operation, in arrival order.
  std::vector<RecordedRequest> Requests(const std::string& operation) const;
  void ClearRequests();
  // Called with every request as it arrives, after its signature check (on a server thread).
  void OnRequest(std::function<void(const RecordedRequest&)> observer);

  std::optional<FakeObject> Object(const std::string& bucket, const std::string& key) const;
  void PutObject(const std::string& bucket, const std::string& key, std::string data,
                 std::string last_modified = "");
  // Multipart uploads begun and neither completed nor aborted.
  size_t OpenUploads() const;
  // Part numbers stored for an open upload.
  std::vector<int> StoredParts(const std::string& upload_id) const;

  struct Impl;

 private:
  FakeS3Options options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennix::testfake
