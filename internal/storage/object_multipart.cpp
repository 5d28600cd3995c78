#include "internal/storage/object_multipart.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/xml.h"
#include "internal/logger/logger.h"
#include "internal/storage/multipart.h"
#include "internal/storage/s3xml.h"

namespace brennix::storage {

namespace {

class ObjectMultipartBackend : public MultipartBackend {
 public:
  ObjectMultipartBackend(std::string_view service, const ObjectSender& send)
      : service_(service), send_(send) {}

  Result<std::string> CreateMultipart(const Context& ctx, const std::string& key) override {
    auto res = send_(ctx, {"POST", key, {{"uploads", ""}}, nullptr, nullptr, "", false});
    if (!res) return base::Fail(res.error());
    if (res->status != 200) {
      return base::Fail(
          fmt::format("{} 初始化分片上传失败: {} {}", service_, res->status, res->body));
    }
    auto id = DecodeInitiateResult(res->body);
    if (!id) return base::Fail(base::Wrap("解析分片上传响应失败", id.error()));
    if (base::TrimSpace(*id).empty()) return base::Fail("分片上传响应缺少 UploadId");
    return *id;
  }

  Result<std::string> UploadPart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id, int part_number,
                                 base::SectionReader& body) override {
    auto res = send_(ctx, {"PUT",
                           key,
                           {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                           nullptr,
                           &body,
                           "",
                           false});
    if (!res) return base::Fail(res.error());
    if (res->status != 200) return base::Fail(fmt::format("{} {}", res->status, res->body));
    std::string etag = base::TrimSpace(res->Header("ETag").value_or(""));
    if (etag.empty()) return base::Fail("分片上传响应缺少 ETag");
    return etag;
  }

  Result<std::vector<MultipartPart>> ListParts(const Context& ctx, const std::string& key,
                                               const std::string& upload_id) override {
    // One page only: parts past the service's first page count as missing and go up again.
    auto res = send_(ctx, {"GET", key, {{"uploadId", upload_id}}, nullptr, nullptr, "", false});
    if (!res) return base::Fail(res.error());
    if (res->status != 200) return base::Fail(fmt::format("{} {}", res->status, res->body));
    return DecodeListPartsResult(res->body);
  }

  Error CompleteMultipart(const Context& ctx, const std::string& key, const std::string& upload_id,
                          const std::vector<MultipartPart>& parts) override {
    auto body = BuildCompleteRequestBody(parts);
    if (!body) return body.error();
    auto res = send_(ctx, {"POST", key, {{"uploadId", upload_id}}, &*body, nullptr, "", false});
    if (!res) return res.error();
    if (res->status != 200) {
      return Error::New(
          fmt::format("{} 完成分片上传失败: {} {}", service_, res->status, res->body));
    }
    // A 200 answer is only a promise: the service may still fail while it assembles the parts.
    std::string failure;
    if (!IsCompletionResult(res->body, &failure)) {
      return Error::New(fmt::format("{} 完成分片上传失败: {} {}", service_, res->status, failure));
    }
    return Error();
  }

  Error AbortMultipart(const Context& ctx, const std::string& key,
                       const std::string& upload_id) override {
    auto res = send_(ctx, {"DELETE", key, {{"uploadId", upload_id}}, nullptr, nullptr, "", false});
    if (!res) return res.error();
    // 404: the upload is gone already (completed, aborted or expired).
    if (res->status != 204 && res->status != 200 && res->status != 404) {
      return Error::New(
          fmt::format("{} 取消分片上传失败: {} {}", service_, res->status, res->body));
    }
    return Error();
  }

 private:
  std::string_view service_;
  const ObjectSender& send_;
};

}  // namespace

std::string RetentionRequestBody(const std::string& retain_until) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Retention><Mode>COMPLIANCE</Mode>"
         "<RetainUntilDate>" +
         base::EscapeXmlText(retain_until) + "</RetainUntilDate></Retention>";
}

Error UploadObjectMultipart(const Context& ctx, std::string_view service, const ObjectSender& send,
                            const std::string& key, MultipartReader& r,
                            const MultipartUploadOptions& opts, const std::string& retain_until) {
  if (r.Size() <= 0) {
    return Error::New(fmt::format("{} multipart upload requires a non-empty source", service));
  }
  ObjectMultipartBackend backend(service, send);
  if (auto err = RunMultipartUpload(ctx, &backend, key, &r, opts); err) return err;
  if (retain_until.empty()) return Error();

  const std::string body = RetentionRequestBody(retain_until);
  ObjectCall call{"PUT", key, {{"retention", ""}}, &body, nullptr, "application/xml", true};
  Error not_locked;
  auto res = send(ctx, call);
  if (!res) {
    not_locked = base::Wrap(fmt::format("{} 对象锁设置失败", service), res.error());
  } else if (res->status != 200 && res->status != 204) {
    not_locked = Error::New(
        fmt::format("{} 对象锁设置失败: {} {}", service, res->status, base::TrimSpace(res->body)));
  }
  if (not_locked) {
    // The object is whole and stays; only its protection is missing, which the caller reports.
    logger::Warn("分片上传的备份未能锁定 [%s] %s: %v", service, key, not_locked);
    if (opts.OnNotLocked) opts.OnNotLocked(not_locked);
  }
  return Error();
}

Error AbortObjectMultipart(const Context& ctx, std::string_view service, const ObjectSender& send,
                           const std::string& key, const std::string& upload_id) {
  ObjectMultipartBackend backend(service, send);
  return backend.AbortMultipart(ctx, key, upload_id);
}

}  // namespace brennix::storage
