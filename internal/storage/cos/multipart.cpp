// The COS multipart adapter: the shared S3-style adapter, each request sent through the
// backend's signed request form.
#include "internal/storage/cos/cos.h"
#include "internal/storage/object_multipart.h"

namespace brennix::storage::cos {

Error COSStorage::UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                                  const MultipartUploadOptions& opts) {
  ObjectSender send = [this](const Context& c, const ObjectCall& call) {
    return doRequestWithParams(c, {call.method, call.key, call.params, call.body, call.part,
                                   call.content_type, call.content_md5});
  };
  // COS's initiation takes no lock headers; the completed object gets its own retention.
  const std::string until =
      lockDays > 0 ? now().AddDate(0, 0, lockDays).Format("2006-01-02T15:04:05Z") : "";
  return UploadObjectMultipart(ctx, "cos", send, key, r, opts, until);
}

Error COSStorage::AbortMultipart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id) {
  ObjectSender send = [this](const Context& c, const ObjectCall& call) {
    return doRequestWithParams(c, {call.method, call.key, call.params, call.body, call.part,
                                   call.content_type, call.content_md5});
  };
  return AbortObjectMultipart(ctx, "cos", send, key, upload_id);
}

}  // namespace brennix::storage::cos
