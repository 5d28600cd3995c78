// The COS multipart adapter: the shared S3-style adapter, each request sent through the
// backend's signed request form.
#include "internal/storage/cos/cos.h"
#include "internal/storage/object_multipart.h"

namespace brennix::storage::cos {

Error COSStorage::UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                                  const MultipartUploadOptions& opts) {
  ObjectSender send = [this](const Context& c, const ObjectCall& call) {
    return doRequestWithParams(c, {call.method, call.key, call.params, call.body, call.part});
  };
  return UploadObjectMultipart(ctx, "cos", send, key, r, opts);
}

Error COSStorage::AbortMultipart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id) {
  ObjectSender send = [this](const Context& c, const ObjectCall& call) {
    return doRequestWithParams(c, {call.method, call.key, call.params, call.body, call.part});
  };
  return AbortObjectMultipart(ctx, "cos", send, key, upload_id);
}

}  // namespace brennix::storage::cos
