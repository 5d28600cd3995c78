#include "internal/testfake/oss_fake.h"

#include <chrono>

#include "internal/base/xml.h"
#include "internal/testfake/oss_verify.h"

namespace brennix::testfake {

namespace {

FakeDialect OssDialect(const FakeOSSOptions& o) {
  FakeDialect d;
  d.virtual_hosted = true;
  d.host_suffix = "localhost";
  d.header_prefix = "x-oss-";
  d.list_v2 = false;
  d.next_marker = o.next_marker;
  d.require_length = false;
  d.multipart_lock_headers = false;
  d.authenticate = [o](const RecordedRequest& rec, const std::string&) {
    OssRules rules;
    rules.secret_of = [o](std::string_view id) -> std::optional<std::string> {
      if (id == o.access_key_id) return o.access_key_secret;
      return std::nullopt;
    };
    if (o.check_date) {
      rules.now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    }
    OssVerifyResult r =
        VerifyOssSignature({rec.method, rec.target, rec.headers, rec.bucket}, rules);
    if (r.ok) return AuthResult::Ok();
    AuthResult out{false, r.status, r.code, r.message, ""};
    if (r.code == "SignatureDoesNotMatch") {
      out.extra_xml = "<StringToSign>" + base::EscapeXmlText(r.string_to_sign) +
                      "</StringToSign><OSSAccessKeyId>" + base::EscapeXmlText(r.access_key_id) +
                      "</OSSAccessKeyId>";
    }
    return out;
  };
  return d;
}

}  // namespace

FakeOSSServer::FakeOSSServer(FakeOSSOptions options)
    : FakeObjectServer(options, OssDialect(options)), options_(std::move(options)) {}

std::string FakeOSSServer::ServiceEndpoint() const {
  return "http://localhost:" + std::to_string(Port());
}

}  // namespace brennix::testfake
