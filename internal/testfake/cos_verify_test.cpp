/*
 * Checks VerifyCosSignature against two requests with known signatures, then against variations
 * that must be refused. The helpers build a complete signed request around a given signature, so a
 * case can alter one element and leave the rest valid. The refusal cases run from one table, which
 * expects status 403 and a specific code for each, so they also pin down which check catches which
 * change.
 */
#include "internal/testfake/cos_verify.h"

#include <gtest/gtest.h>

namespace brennix::testfake {
namespace {

// The worked examples of the service's "request signature" documentation: an upload and a
// download of "/exampleobject(腾讯云)" in bucket examplebucket-1250000000 (ap-beijing).
constexpr const char* kSecretId = "AKYIRah5evwswVqWfp9EegxTZOmAqdwp6J4c";
constexpr const char* kSecretKey = "BQVER16l1b9kFNSQOitCOgVbedMXGSyi";
constexpr const char* kHost = "examplebucket-1250000000.cos.ap-beijing.myqcloud.com";
constexpr const char* kObjectPath = "/exampleobject(%E8%85%BE%E8%AE%AF%E4%BA%91)";

// Leaves now unset, so the 2019 time ranges are not compared with a clock; all_params_signed keeps
// its default of true.
CosRules Rules() {
  CosRules rules;
  rules.secret_of = [](std::string_view id) -> std::optional<std::string> {
    if (id == kSecretId) return std::string(kSecretKey);
    return std::nullopt;
  };
  return rules;
}

// Uses one range for both q-sign-time and q-key-time, as both examples do.
std::string Auth(const std::string& time, const std::string& headers, const std::string& params,
                 const std::string& signature) {
  return std::string("q-sign-algorithm=sha1&q-ak=") + kSecretId + "&q-sign-time=" + time +
         "&q-key-time=" + time + "&q-header-list=" + headers + "&q-url-param-list=" + params +
         "&q-signature=" + signature;
}

// The refusal cases below pick headers by position (5 is x-cos-acl, 6 is x-cos-grant-read), so
// keep this order when adding a header.
CosSignedRequest UploadExample(const std::string& signature) {
  return CosSignedRequest{
      "PUT",
      kObjectPath,
      {{"Date", "Thu, 16 May 2019 06:45:51 GMT"},
       {"Host", kHost},
       {"Content-Type", "text/plain"},
       {"Content-Length", "13"},
       {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
       {"x-cos-acl", "private"},
       {"x-cos-grant-read", "uin=\"100000000011\""},
       {"Authorization",
        Auth("1557989151;1557996351",
             "content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-grant-read", "",
             signature)}}};
}

// The query puts response-content-type first while the signed list puts response-cache-control
// first, so acceptance depends on the verifier sorting the parameters.
CosSignedRequest DownloadExample(const std::string& signature) {
  return CosSignedRequest{
      "GET",
      std::string(kObjectPath) +
          "?response-content-type=application%2Foctet-stream&response-cache-control=max-age%3D600",
      {{"Date", "Thu, 16 May 2019 06:55:53 GMT"},
       {"Host", kHost},
       {"Authorization", Auth("1557989753;1557996953", "date;host",
                              "response-cache-control;response-content-type", signature)}}};
}

TEST(CosVerify, AcceptsThePublishedExamples) {
  auto up = VerifyCosSignature(UploadExample("3bedf4465763fcd0b8b2852fed3d91234b21cad3"), Rules());
  EXPECT_TRUE(up.ok) << up.code << "\n" << up.http_string;
  // The intermediate values the documentation prints.
  EXPECT_EQ(up.sign_key, "eba0344084c261bfc8c658e45c1d513bc4cf6147");
  // The empty line after the path is the empty parameter list. The path appears decoded, while
  // header values are encoded, so "/" in text/plain becomes "%2F".
  EXPECT_EQ(up.http_string,
            "put\n/exampleobject(腾讯云)\n\ncontent-length=13&content-md5=mQ%2FfVh815F3k6TAUm8m0eg%"
            "3D%3D&content-type=text%2Fplain&date=Thu%2C%2016%20May%202019%2006%3A45%3A51%20GMT&"
            "host=examplebucket-1250000000.cos.ap-beijing.myqcloud.com&x-cos-acl=private&x-cos-"
            "grant-read=uin%3D%22100000000011%22\n");
  EXPECT_EQ(up.string_to_sign,
            "sha1\n1557989151;1557996351\n8b2751e77f43a0995d6e9eb9477f4b685cca4172\n");

  auto down =
      VerifyCosSignature(DownloadExample("01681b8c9d798a678e43b685a9f1bba0f6c0e012"), Rules());
  EXPECT_TRUE(down.ok) << down.code << "\n" << down.http_string;
}

TEST(CosVerify, RefusesWhatDoesNotMatch) {
  struct Case {
    std::string name;
    CosSignedRequest request;
    CosRules rules;
    std::string code;
  };
  std::vector<Case> cases;
  // The default argument is evaluated at each call, so every case gets its own rules.
  auto add = [&](std::string name, CosSignedRequest req, std::string code,
                 CosRules rules = Rules()) {
    cases.push_back({std::move(name), std::move(req), std::move(rules), std::move(code)});
  };
  // Differs from the valid signature only in the last digit, 3 instead of 2.
  add("wrong signature", UploadExample("3b8851a11a569213c17ba8fa7dcf2abec6935173"),
      "SignatureDoesNotMatch");
  auto changed = UploadExample("3bedf4465763fcd0b8b2852fed3d91234b21cad3");
  // The header is still present and listed, so the request passes the earlier checks and fails
  // only when the signatures are compared.
  changed.headers[5].second = "public-read";  // x-cos-acl
  add("signed header changed", changed, "SignatureDoesNotMatch");
  auto other_path = UploadExample("3bedf4465763fcd0b8b2852fed3d91234b21cad3");
  other_path.target = "/exampleobject";
  add("other path", other_path, "SignatureDoesNotMatch");
  // Both signed parameters are intact; the added prefix is not in q-url-param-list, so the request
  // is refused before any signature is computed.
  auto plus = DownloadExample("01681b8c9d798a678e43b685a9f1bba0f6c0e012");
  plus.target += "&prefix=a+b";
  add("unsigned parameter", plus, "AccessDenied");
  auto missing = UploadExample("3bedf4465763fcd0b8b2852fed3d91234b21cad3");
  // The name stays in q-header-list, so the header lookup fails first and the code is AccessDenied
  // rather than a mismatch.
  missing.headers.erase(missing.headers.begin() + 6);  // x-cos-grant-read
  add("signed header missing", missing, "AccessDenied");
  CosRules unknown;
  // Knows no id at all, so even a correctly signed request stops at the secret lookup.
  unknown.secret_of = [](std::string_view) { return std::optional<std::string>(); };
  add("unknown id", UploadExample("3bedf4465763fcd0b8b2852fed3d91234b21cad3"), "InvalidAccessKeyId",
      unknown);
  CosRules later = Rules();
  later.now = 1557996352;  // one second after the range
  add("expired", UploadExample("3bedf4465763fcd0b8b2852fed3d91234b21cad3"), "AccessDenied", later);
  // With no Authorization header the verifier returns before it parses any field.
  add("no authorization", CosSignedRequest{"GET", "/", {{"Host", kHost}}}, "AccessDenied");

  // The case name is streamed into each expectation, as the loop would otherwise not show which
  // entry failed.
  for (const auto& c : cases) {
    auto r = VerifyCosSignature(c.request, c.rules);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
  }
  // The last second of the range still counts as inside, the counterpart of the expired case one
  // second later.
  CosRules inside = Rules();
  inside.now = 1557996351;
  EXPECT_TRUE(
      VerifyCosSignature(UploadExample("3bedf4465763fcd0b8b2852fed3d91234b21cad3"), inside).ok);
}

}  // namespace
}  // namespace brennix::testfake
