// The OSS multipart adapter: the shared S3-style adapter, each request an object request with
// sub-resources, signed over them.
#include "internal/storage/object_multipart.h"
#include "internal/storage/oss/oss.h"

namespace brennix::storage::oss {

Error OSSStorage::UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                                  const MultipartUploadOptions& opts) {
  ObjectSender send = [this](const Context& c, const ObjectCall& call) {
    return doRequestWithSubresources(c, {call.method,
                                         call.key,
                                         {call.params.begin(), call.params.end()},
                                         call.body,
                                         call.part,
                                         call.content_type,
                                         call.content_md5});
  };
  // OSS's initiation takes no lock headers; the completed object gets its own retention.
  const std::string until =
      lockDays > 0 ? now().AddDate(0, 0, lockDays).Format("2006-01-02T15:04:05Z") : "";
  return UploadObjectMultipart(ctx, "oss", send, key, r, opts, until);
}

Error OSSStorage::AbortMultipart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id) {
  ObjectSender send = [this](const Context& c, const ObjectCall& call) {
    return doRequestWithSubresources(c, {call.method,
                                         call.key,
                                         {call.params.begin(), call.params.end()},
                                         call.body,
                                         call.part,
                                         call.content_type,
                                         call.content_md5});
  };
  return AbortObjectMultipart(ctx, "oss", send, key, upload_id);
}

}  // namespace brennix::storage::oss
