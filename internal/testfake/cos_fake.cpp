/*
 * Turns a set of COS options into the dialect and the signature check that the shared object
 * server runs on. The constructor passes the base class a dialect whose authenticate callback
 * rebuilds the rules for each request, runs VerifyCosSignature and translates its verdict into an
 * AuthResult. Bucket host names are built from the same region and suffix in the dialect and in
 * HostNames, so the two must change together.
 */
#include "internal/testfake/cos_fake.h"

#include <chrono>

#include "internal/base/xml.h"
#include "internal/testfake/cos_verify.h"

namespace brennix::testfake {

namespace {

FakeDialect CosDialect(const FakeCOSOptions& o) {
  FakeDialect d;
  d.virtual_hosted = true;
  d.host_suffix = "cos." + o.region + ".localhost";
  d.header_prefix = "x-cos-";
  d.list_v2 = false;
  d.next_marker = o.next_marker;
  d.require_length = false;
  d.multipart_lock_headers = false;
  // Captures the options by value, because the callback outlives this function's reference
  // parameter.
  d.authenticate = [o](const RecordedRequest& rec, const std::string&) {
    CosRules rules;
    rules.secret_of = [o](std::string_view id) -> std::optional<std::string> {
      if (id == o.secret_id) return o.secret_key;
      return std::nullopt;
    };
    // The precise clock: time() lags behind it by a tick, and a request signed at the turn of a
    // second would look signed in the future.
    if (o.check_sign_time) {
      rules.now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    }
    CosVerifyResult r = VerifyCosSignature({rec.method, rec.target, rec.headers}, rules);
    if (r.ok) return AuthResult::Ok();
    AuthResult out{false, r.status, r.code, r.message, ""};
    // Only a mismatch gets this far with both strings computed; earlier refusals leave them empty.
    // They are escaped because the canonical request can contain "&".
    if (r.code == "SignatureDoesNotMatch") {
      out.extra_xml = "<StringToSign>" + base::EscapeXmlText(r.string_to_sign) +
                      "</StringToSign><FormatString>" + base::EscapeXmlText(r.http_string) +
                      "</FormatString>";
    }
    return out;
  };
  return d;
}

}  // namespace

// The base is initialised before options_, so it and CosDialect read the options before they are
// moved from.
FakeCOSServer::FakeCOSServer(FakeCOSOptions options)
    : FakeObjectServer(options, CosDialect(options)), options_(std::move(options)) {}

std::string FakeCOSServer::ServiceDomain() const { return "localhost:" + std::to_string(Port()); }

std::vector<std::string> FakeCOSServer::HostNames(const FakeCOSOptions& options) {
  std::vector<std::string> names;
  for (const auto& b : options.buckets) {
    // Bucket "photos" in region "ap-test" gives "photos.cos.ap-test.localhost".
    names.push_back(b + ".cos." + options.region + ".localhost");
  }
  return names;
}

}  // namespace brennix::testfake
