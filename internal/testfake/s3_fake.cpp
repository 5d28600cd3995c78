/*
 * Sets up the shared object fake for S3 and supplies its signature check. That check turns a
 * recorded request into a SigV4Request, lets VerifySigV4 judge it against the single account in
 * the options, and maps the verdict to an AuthResult.
 */
#include "internal/testfake/s3_fake.h"

#include "internal/base/xml.h"
#include "internal/testfake/sigv4_verify.h"

namespace brennix::testfake {

namespace {

FakeDialect S3Dialect(const FakeS3Options& o) {
  FakeDialect d;
  d.virtual_hosted = false;
  d.header_prefix = "x-amz-";
  d.list_v2 = true;
  d.require_length = true;
  // Captures the options by value, since the dialect is kept after this function returns.
  d.authenticate = [o](const RecordedRequest& rec, const std::string& body) {
    SigV4Request sreq{rec.method, rec.target, rec.headers, body};
    SigV4Rules rules;
    rules.service = o.service;
    rules.region = o.region;
    rules.s3 = true;
    rules.secret_of = [o](std::string_view ak) -> std::optional<std::string> {
      if (ak == o.access_key) return o.secret_key;
      return std::nullopt;
    };
    SigV4Result check = VerifySigV4(sreq, rules);
    if (check.ok) return AuthResult::Ok();
    AuthResult out{false, check.status, check.code, check.message, ""};
    // Only here are both texts filled in for comparison with the client's own; they are escaped
    // because they become XML content.
    if (check.code == "SignatureDoesNotMatch") {
      out.extra_xml = "<StringToSign>" + base::EscapeXmlText(check.string_to_sign) +
                      "</StringToSign><CanonicalRequest>" +
                      base::EscapeXmlText(check.canonical_request) + "</CanonicalRequest>";
    }
    return out;
  };
  return d;
}

}  // namespace

FakeS3Server::FakeS3Server(FakeS3Options options)
    : FakeObjectServer(options, S3Dialect(options)), options_(std::move(options)) {}

}  // namespace brennix::testfake
