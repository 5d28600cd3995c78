// The multipart adapter of the S3-style services whose multipart API is the same and whose
// requests differ only in how they are addressed and signed (COS, OSS): the driver's four
// requests as object requests with parameters, each sent through the backend's signed form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/base/io.h"
#include "internal/storage/storage.h"

namespace brennix::storage {

// One object request of the adapter: the parameters in the order given (a blank value means a
// bare name such as "uploads"); a body either in memory or a part streamed with its length.
struct ObjectCall {
  std::string method;
  std::string key;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* body = nullptr;
  base::SectionReader* part = nullptr;
  // The body's type when it is not "application/octet-stream"; Content-MD5 of an in-memory body
  // sent and signed when asked.
  std::string content_type;
  bool content_md5 = false;
};

using ObjectSender =
    std::function<Result<base::HttpResponse>(const Context& ctx, const ObjectCall& call)>;

// Runs the multipart driver over send. service ("cos", "oss") begins the texts of failures to
// initiate or complete, and of an empty source, which is refused before any request.
// retain_until, when not empty, is the lock's end ("2006-01-02T15:04:05Z"): these services take
// no lock at initiation, so the completed object is locked by its own retention request. A
// refused lock leaves the upload successful and goes to opts.OnNotLocked.
Error UploadObjectMultipart(const Context& ctx, std::string_view service, const ObjectSender& send,
                            const std::string& key, MultipartReader& r,
                            const MultipartUploadOptions& opts,
                            const std::string& retain_until = "");
// The body of an object's retention request in mode COMPLIANCE.
std::string RetentionRequestBody(const std::string& retain_until);
// Aborts one unfinished upload through send.
Error AbortObjectMultipart(const Context& ctx, std::string_view service, const ObjectSender& send,
                           const std::string& key, const std::string& upload_id);

}  // namespace brennix::storage
