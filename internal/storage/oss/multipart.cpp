// The OSS multipart adapter: the shared S3-style adapter, each request an object request with
// sub-resources, signed over them.
#include "internal/storage/object_multipart.h"
#include "internal/storage/oss/oss.h"

namespace brennix::storage::oss {

namespace {

// Each multipart call as an object request with its sub-resources.
ObjectSender SenderOf(const OSSStorage& storage) {
  return [&storage](const Context& c, const ObjectCall& call) {
    return storage.doRequestWithSubresources(c, {call.method,
                                                 call.key,
                                                 {call.params.begin(), call.params.end()},
                                                 call.body,
                                                 call.part,
                                                 call.content_type,
                                                 call.content_md5});
  };
}

}  // namespace

Error OSSStorage::UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                                  const MultipartUploadOptions& opts) {
  // OSS's initiation takes no lock headers; the completed object gets its own retention.
  const std::string until =
      lockDays > 0 ? now().AddDate(0, 0, lockDays).Format("2006-01-02T15:04:05Z") : "";
  return UploadObjectMultipart(ctx, "oss", SenderOf(*this), key, r, opts, until);
}

Error OSSStorage::AbortMultipart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id) {
  return AbortObjectMultipart(ctx, "oss", SenderOf(*this), key, upload_id);
}

}  // namespace brennix::storage::oss
