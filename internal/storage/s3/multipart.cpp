// The S3 multipart adapter: the driver's four requests mapped onto the S3 multipart API, each
// sent through the backend's signed request form.
#include "internal/storage/multipart.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/xml.h"
#include "internal/storage/s3/s3.h"
#include "internal/storage/s3/sigv4.h"

namespace brennix::storage::s3 {

namespace {

using base::TrimSpace;

// The root element, which must have the expected local name.
Result<pugi::xml_node> Decode(const base::XmlDocument& doc, std::string_view want) {
  pugi::xml_node root = doc.Root();
  if (base::LocalName(root) != want) {
    return base::Fail(
        fmt::format("expected element type <{}> but have <{}>", want, base::LocalName(root)));
  }
  return root;
}

class s3MultipartBackend : public MultipartBackend {
 public:
  explicit s3MultipartBackend(const S3Storage* storage) : s(storage) {}

  Result<std::string> CreateMultipart(const Context& ctx, const std::string& key) override {
    S3Storage::Call call;
    call.method = "POST";
    call.key = key;
    call.query = "uploads=";
    call.lock_headers = true;
    auto res = s->doRequestWith(ctx, s->http_client(), call);
    if (!res) return base::Fail(res.error());
    if (res->status != 200) {
      return base::Fail(fmt::format("s3 初始化分片上传失败: {} {}", res->status, res->body));
    }
    auto doc = base::XmlDocument::Parse(res->body);
    Result<pugi::xml_node> root =
        doc ? Decode(*doc, "InitiateMultipartUploadResult") : base::Fail(doc.error());
    if (!root) return base::Fail(base::Wrap("解析分片上传响应失败", root.error()));
    std::string id = base::ChildText(*root, "UploadId");
    if (TrimSpace(id).empty()) return base::Fail("分片上传响应缺少 UploadId");
    return id;
  }

  Result<std::string> UploadPart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id, int part_number,
                                 base::SectionReader& body) override {
    // The part is read whole first, so that reading (and any bandwidth wait in it) happens
    // before the request starts.
    body.Rewind();
    std::string data(static_cast<size_t>(body.Size()), '\0');
    if (!data.empty()) {
      auto [n, err] = base::ReadFull(body, std::span<char>(data.data(), data.size()));
      if (err) return base::Fail(err);
    }
    S3Storage::Call call;
    call.method = "PUT";
    call.key = key;
    call.query =
        fmt::format("partNumber={}&uploadId={}", part_number, escapeMultipartQuery(upload_id));
    call.body = &data;
    auto res = s->doRequestWith(ctx, s->http_client(), call);
    if (!res) return base::Fail(res.error());
    if (res->status != 200) return base::Fail(fmt::format("{} {}", res->status, res->body));
    std::string etag = TrimSpace(res->Header("ETag").value_or(""));
    if (etag.empty()) return base::Fail("分片上传响应缺少 ETag");
    return etag;
  }

  Result<std::vector<MultipartPart>> ListParts(const Context& ctx, const std::string& key,
                                               const std::string& upload_id) override {
    S3Storage::Call call;
    call.method = "GET";
    call.key = key;
    call.query = "uploadId=" + escapeMultipartQuery(upload_id);
    auto res = s->doRequestWith(ctx, s->http_client(), call);
    if (!res) return base::Fail(res.error());
    if (res->status != 200) return base::Fail(fmt::format("{} {}", res->status, res->body));
    auto doc = base::XmlDocument::Parse(res->body);
    if (!doc) return base::Fail(doc.error());
    auto root = Decode(*doc, "ListPartsResult");
    if (!root) return base::Fail(root.error());
    std::vector<MultipartPart> parts;
    for (const auto& p : base::ChildElements(*root, "Part")) {
      std::string number = TrimSpace(base::ChildText(p, "PartNumber"));
      char* end = nullptr;
      long n = std::strtol(number.c_str(), &end, 10);
      if (number.empty() || *end != '\0') {
        return base::Fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", number));
      }
      parts.push_back(MultipartPart{static_cast<int>(n), base::ChildText(p, "ETag")});
    }
    return parts;
  }

  Error CompleteMultipart(const Context& ctx, const std::string& key, const std::string& upload_id,
                          const std::vector<MultipartPart>& parts) override {
    auto body = BuildCompleteRequestBody(parts);
    if (!body) return body.error();
    S3Storage::Call call;
    call.method = "POST";
    call.key = key;
    call.query = "uploadId=" + escapeMultipartQuery(upload_id);
    call.body = &*body;
    auto res = s->doRequestWith(ctx, s->http_client(), call);
    if (!res) return res.error();
    if (res->status != 200) {
      return Error::New(fmt::format("s3 完成分片上传失败: {} {}", res->status, res->body));
    }
    // A 200 answer is only a promise: the service may still fail while it assembles the parts
    // and then sends an <Error> in the body. Only a completion result means the object exists.
    auto doc = base::XmlDocument::Parse(res->body);
    if (doc && base::LocalName(doc->Root()) == "CompleteMultipartUploadResult") return Error();
    if (doc && base::LocalName(doc->Root()) == "Error") {
      return Error::New(fmt::format("s3 完成分片上传失败: {} {}: {}", res->status,
                                    base::ChildText(doc->Root(), "Code"),
                                    base::ChildText(doc->Root(), "Message")));
    }
    return Error::New(fmt::format("s3 完成分片上传失败: {} {}", res->status, TrimSpace(res->body)));
  }

  Error AbortMultipart(const Context& ctx, const std::string& key,
                       const std::string& upload_id) override {
    S3Storage::Call call;
    call.method = "DELETE";
    call.key = key;
    call.query = "uploadId=" + escapeMultipartQuery(upload_id);
    auto res = s->doRequestWith(ctx, s->http_client(), call);
    if (!res) return res.error();
    // 404: the upload is gone already (completed, aborted or expired).
    if (res->status != 204 && res->status != 200 && res->status != 404) {
      return Error::New(fmt::format("s3 取消分片上传失败: {} {}", res->status, res->body));
    }
    return Error();
  }

 private:
  const S3Storage* s;
};

}  // namespace

Error S3Storage::UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                                 const MultipartUploadOptions& opts) {
  if (r.Size() <= 0) return Error::New("s3 multipart upload requires a non-empty source");
  s3MultipartBackend backend(this);
  return RunMultipartUpload(ctx, &backend, key, &r, opts);
}

Error S3Storage::AbortMultipart(const Context& ctx, const std::string& key,
                                const std::string& upload_id) {
  s3MultipartBackend backend(this);
  return backend.AbortMultipart(ctx, key, upload_id);
}

}  // namespace brennix::storage::s3
