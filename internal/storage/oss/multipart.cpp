// The OSS multipart adapter: the driver's four requests mapped onto the service's multipart
// upload API, each an object request with sub-resources, signed over them.
#include "internal/storage/multipart.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/storage/oss/oss.h"
#include "internal/storage/s3xml.h"

namespace brennix::storage::oss {

namespace {

class ossMultipartBackend : public MultipartBackend {
 public:
  explicit ossMultipartBackend(const OSSStorage* storage) : s(storage) {}

  Result<std::string> CreateMultipart(const Context& ctx, const std::string& key) override {
    auto res =
        s->doRequestWithSubresources(ctx, {"POST", key, {{"uploads", ""}}, nullptr, nullptr});
    if (!res) return base::Fail(res.error());
    if (res->status != 200) {
      return base::Fail(fmt::format("oss 初始化分片上传失败: {} {}", res->status, res->body));
    }
    auto id = DecodeInitiateResult(res->body);
    if (!id) return base::Fail(base::Wrap("解析分片上传响应失败", id.error()));
    if (base::TrimSpace(*id).empty()) return base::Fail("分片上传响应缺少 UploadId");
    return *id;
  }

  Result<std::string> UploadPart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id, int part_number,
                                 base::SectionReader& body) override {
    auto res = s->doRequestWithSubresources(
        ctx, {"PUT",
              key,
              {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
              nullptr,
              &body});
    if (!res) return base::Fail(res.error());
    if (res->status != 200) return base::Fail(fmt::format("{} {}", res->status, res->body));
    std::string etag = base::TrimSpace(res->Header("ETag").value_or(""));
    if (etag.empty()) return base::Fail("分片上传响应缺少 ETag");
    return etag;
  }

  Result<std::vector<MultipartPart>> ListParts(const Context& ctx, const std::string& key,
                                               const std::string& upload_id) override {
    // One page only: parts past the service's first page count as missing and go up again.
    auto res = s->doRequestWithSubresources(
        ctx, {"GET", key, {{"uploadId", upload_id}}, nullptr, nullptr});
    if (!res) return base::Fail(res.error());
    if (res->status != 200) return base::Fail(fmt::format("{} {}", res->status, res->body));
    return DecodeListPartsResult(res->body);
  }

  Error CompleteMultipart(const Context& ctx, const std::string& key, const std::string& upload_id,
                          const std::vector<MultipartPart>& parts) override {
    auto body = BuildCompleteRequestBody(parts);
    if (!body) return body.error();
    auto res = s->doRequestWithSubresources(
        ctx, {"POST", key, {{"uploadId", upload_id}}, &*body, nullptr});
    if (!res) return res.error();
    if (res->status != 200) {
      return Error::New(fmt::format("oss 完成分片上传失败: {} {}", res->status, res->body));
    }
    // A 200 answer is only a promise: the service may still fail while it assembles the parts.
    std::string failure;
    if (!IsCompletionResult(res->body, &failure)) {
      return Error::New(fmt::format("oss 完成分片上传失败: {} {}", res->status, failure));
    }
    return Error();
  }

 private:
  const OSSStorage* s;
};

}  // namespace

Error OSSStorage::UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                                  const MultipartUploadOptions& opts) {
  if (r.Size() <= 0) return Error::New("oss multipart upload requires a non-empty source");
  ossMultipartBackend backend(this);
  return RunMultipartUpload(ctx, &backend, key, &r, opts);
}

}  // namespace brennix::storage::oss
