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
};

using ObjectSender =
    std::function<Result<base::HttpResponse>(const Context& ctx, const ObjectCall& call)>;

// Runs the multipart driver over send. service ("cos", "oss") begins the texts of failures to
// initiate or complete, and of an empty source, which is refused before any request.
Error UploadObjectMultipart(const Context& ctx, std::string_view service, const ObjectSender& send,
                            const std::string& key, MultipartReader& r,
                            const MultipartUploadOptions& opts);
// Aborts one unfinished upload through send.
Error AbortObjectMultipart(const Context& ctx, std::string_view service, const ObjectSender& send,
                           const std::string& key, const std::string& upload_id);

}  // namespace brennix::storage
