// The OSS multipart adapter: the shared S3-style adapter, each request an object request with
// sub-resources, signed over them.
#include "internal/storage/object_multipart.h"
#include "internal/storage/oss/oss.h"

namespace brennix::storage::oss {

Error OSSStorage::UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                                  const MultipartUploadOptions& opts) {
  ObjectSender send = [this](const Context& c, const ObjectCall& call) {
    return doRequestWithSubresources(
        c, {call.method, call.key, {call.params.begin(), call.params.end()}, call.body, call.part});
  };
  return UploadObjectMultipart(ctx, "oss", send, key, r, opts);
}

Error OSSStorage::AbortMultipart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id) {
  ObjectSender send = [this](const Context& c, const ObjectCall& call) {
    return doRequestWithSubresources(
        c, {call.method, call.key, {call.params.begin(), call.params.end()}, call.body, call.part});
  };
  return AbortObjectMultipart(ctx, "oss", send, key, upload_id);
}

}  // namespace brennix::storage::oss
