// FakeObjectServer: the in-process S3-style object service that the fake S3, COS and OSS servers
// share (on 127.0.0.1). It keeps buckets and objects in memory and answers PUT/GET/HEAD/DELETE
// of objects, HEAD of a bucket, bucket listings with paging, and multipart uploads (initiate,
// upload part, list parts with paging, complete, abort). Like the services it refuses parts
// listed out of order or with wrong ETags, too small parts, object-lock headers that are not
// both present, and retention requests without a valid mode and date in the future or without
// the Content-MD5 of their body.
//
// What differs between the services is a FakeDialect: how a request names its bucket (in the
// path or as the first label of the host), how its signature is checked, which listing form it
// speaks, the prefix of its own headers, and whether an upload must declare its length.
//
// Faults are injected per operation name ("PutObject", "GetObject", "HeadObject",
// "DeleteObject", "HeadBucket", "ListObjects" or "ListObjectsV2", "CreateMultipartUpload",
// "UploadPart", "ListParts", "CompleteMultipartUpload", "AbortMultipartUpload",
// "PutObjectRetention"): a failing
// status, a dropped connection, a delay before the answer, a body that stalls half way, a 200
// answer whose body is an <Error>, or one that is not XML at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/testutil/test_ca.h"

namespace brennix::testfake {

enum class FaultKind {
  kStatus,         // answer `status` with an error body (`code`)
  kDrop,           // announce a body, send part of it and close the connection
  kDelay,          // wait `delay` and then answer normally
  kStallBody,      // GetObject: send half of the object, wait `delay`, send the rest
  kError200,       // answer 200 whose body is <Error> with `code` (the operation is not done)
  kGarbage200,     // answer 200 whose body is not XML (the operation is not done)
  kNoETag,         // UploadPart: store the part but answer 200 without an ETag header
  kBlankUploadId,  // CreateMultipartUpload: answer 200 with an UploadId of spaces only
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

// A fault with the given fields, hitting once.
inline FaultRule Fault(std::string operation, FaultKind kind = FaultKind::kStatus, int status = 500,
                       std::string code = "InternalError",
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                       int after = 0) {
  FaultRule f;
  f.operation = std::move(operation);
  f.kind = kind;
  f.status = status;
  f.code = std::move(code);
  f.delay = delay;
  f.after = after;
  return f;
}

struct RecordedRequest {
  std::string method;
  std::string target;  // as received, percent-encoded
  std::string operation;
  std::string bucket;
  std::string key;  // decoded object key ("" for bucket requests)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string auth_code;  // "" when the signature checked out, else the error code
  size_t body_size = 0;

  std::optional<std::string> Header(std::string_view name) const;
  // The header names the Authorization header says it signed (SigV4's SignedHeaders, COS's
  // q-header-list), in their order there.
  std::vector<std::string> SignedHeaders() const;
  // The decoded query parameters in the order received.
  std::vector<std::pair<std::string, std::string>> Query() const;
};

struct FakeObject {
  std::string data;
  std::string etag;           // quoted
  std::string last_modified;  // RFC 3339 with milliseconds and "Z"
  std::string lock_mode;
  std::string lock_retain_until;
};

// The verdict of a signature check. A refusal carries the status, the service's error code and
// message, and extra XML for the error body (what the server signed, to diagnose a mismatch).
struct AuthResult {
  bool ok = false;
  int status = 403;
  std::string code;
  std::string message;
  std::string extra_xml;

  static AuthResult Ok() { return AuthResult{true, 200, "", "", ""}; }
};

struct FakeDialect {
  // Path style (/bucket/key) or virtual-hosted (Host "<bucket>.<host_suffix>", path /key).
  bool virtual_hosted = false;
  // The host after "<bucket>." that virtual-hosted requests must name (port not included).
  std::string host_suffix;
  // The prefix of the service's own headers: "x-amz-", "x-cos-", "x-oss-".
  std::string header_prefix = "x-amz-";
  // ListObjectsV2 (list-type=2, continuation tokens); otherwise the marker listing.
  bool list_v2 = true;
  // Marker listing: a truncated page names its last key in NextMarker.
  bool next_marker = true;
  // A PUT of an object or part without a declared length is refused with 411.
  bool require_length = true;
  // Initiating a multipart upload takes the object-lock headers (S3). COS and OSS document no
  // such headers there: their fakes ignore them, so the object is locked only by a retention
  // request (PUT ?retention) once it is complete.
  bool multipart_lock_headers = true;
  // Checks a request's signature from the request as received.
  std::function<AuthResult(const RecordedRequest& request, const std::string& body)> authenticate;
};

struct FakeStoreOptions {
  std::vector<std::string> buckets = {"bk"};
  // Most keys a listing page holds (the services: 1000); a request's max-keys may ask for fewer.
  int page_size = 1000;
  // Parts a ListParts page holds when the request names no max-parts (the services: 1000).
  int parts_page_size = 1000;
  // Smallest size of every part but the last.
  int64_t min_part_size = 5 * 1024 * 1024;
  // Serve HTTPS with these files instead of plain HTTP.
  std::optional<testutil::TestCertificates> tls;
};

class FakeObjectServer {
 public:
  FakeObjectServer(FakeStoreOptions options, FakeDialect dialect);
  ~FakeObjectServer();
  FakeObjectServer(const FakeObjectServer&) = delete;
  FakeObjectServer& operator=(const FakeObjectServer&) = delete;

  // "http://127.0.0.1:<port>" (or https).
  std::string Endpoint() const;
  int Port() const;
  const FakeStoreOptions& store_options() const { return store_options_; }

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
  FakeStoreOptions store_options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennix::testfake
