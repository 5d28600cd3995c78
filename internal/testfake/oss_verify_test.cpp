/*
 * Hand-built requests go through VerifyOssSignature, and the tests check the result it returns:
 * the string to sign and acceptance of a known-good request, the canonical resource by itself, and
 * the status and code of refusals. The signature refusals reuse the request that the first test
 * proves acceptable, each changing one thing in it or in the rules. That makes the first test the
 * base of the others: if it fails, a refusal below no longer shows that the changed part was the
 * cause.
 */
#include "internal/testfake/oss_verify.h"

#include <gtest/gtest.h>

namespace brennix::testfake {
namespace {

// The worked example of the service's signature version 1 documentation: an upload of "nelson"
// into bucket oss-example.
constexpr const char* kKeyId = "44CF9590006BF252F707";
constexpr const char* kSecret = "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV";

// Leaves `now` unset, which switches the Date check off; the example's fixed Date would otherwise
// be refused as skewed.
OssRules Rules() {
  OssRules rules;
  rules.secret_of = [](std::string_view id) -> std::optional<std::string> {
    if (id == kKeyId) return std::string(kSecret);
    return std::nullopt;
  };
  return rules;
}

// The order of the headers matters to the callers: the refusal cases overwrite Content-Type as
// headers[1] and Authorization as headers.back().
OssSignedRequest Example(const std::string& signature) {
  return OssSignedRequest{"PUT",
                          "/nelson",
                          {{"Content-Md5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM="},
                           {"Content-Type", "text/html"},
                           {"Date", "Thu, 17 Nov 2005 18:49:58 GMT"},
                           {"Host", "oss-example.oss-cn-hangzhou.aliyuncs.com"},
                           {"X-OSS-Meta-Author", "foo@bar.com"},
                           {"X-OSS-Magic", "abracadabra"},
                           {"Authorization", std::string("OSS ") + kKeyId + ":" + signature}},
                          "oss-example"};
}

TEST(OssVerify, AcceptsThePublishedExample) {
  auto r = VerifyOssSignature(Example("26TXwnWdrvca0KQk4pngjSvl/vJ="), Rules());
  EXPECT_TRUE(r.ok) << r.code << "\n" << r.string_to_sign;
  // The two X-OSS headers come out in lower case and sorted, magic before meta-author, although
  // the request lists them the other way round. Host does not appear at all.
  EXPECT_EQ(r.string_to_sign,
            "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 "
            "18:49:58 GMT\nx-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/"
            "nelson");
}

TEST(OssVerify, SignedResourceListsOnlySubResources) {
  // Sub-resources in byte order with their raw values, a bare name when empty; listing
  // parameters are not part of it.
  struct Case {
    std::string target, resource;
  };
  // In the second target partNumber moves ahead of uploadId, because "p" sorts before "u", and
  // %2B, %2F and %3D are decoded but not encoded again.
  std::vector<Case> cases = {
      {"/a%20b/%E4%B8%AD.bak?uploads=", "/bk/a b/中.bak?uploads"},
      {"/k?uploadId=Up%2B1%2FId%3D%3D&partNumber=12", "/bk/k?partNumber=12&uploadId=Up+1/Id=="},
      {"/?max-keys=1000&marker=x&prefix=p", "/bk/"},
      {"/?max-keys=1", "/bk/"},
  };
  for (const auto& c : cases) {
    // The signature "x" is not meant to match; the test relies on canonical_resource being filled
    // in for a refused request too.
    OssSignedRequest req{"GET", c.target, {{"Authorization", "OSS id:x"}}, "bk"};
    OssRules rules;
    rules.secret_of = [](std::string_view) { return std::optional<std::string>("s"); };
    EXPECT_EQ(VerifyOssSignature(req, rules).canonical_resource, c.resource) << c.target;
  }
}

TEST(OssVerify, RefusesWhatDoesNotMatch) {
  struct Case {
    std::string name;
    OssSignedRequest request;
    OssRules rules;
    int status;
    std::string code;
  };
  std::vector<Case> cases;
  // "yA=" and "yB=" differ only in bits that base64 padding leaves unused, so a lenient decoder
  // would get the same 20 bytes from both. The refusal therefore needs a comparison of the text or
  // a strict decoder.
  cases.push_back({"wrong signature", Example("26NBxoKdsyly4EDv6inkoDft/yB="), Rules(), 403,
                   "SignatureDoesNotMatch"});
  auto typed = Example("26TXwnWdrvca0KQk4pngjSvl/vJ=");
  typed.headers[1].second = "application/x-www-form-urlencoded";  // a library's own default
  cases.push_back({"content type added", typed, Rules(), 403, "SignatureDoesNotMatch"});
  auto other_bucket = Example("26TXwnWdrvca0KQk4pngjSvl/vJ=");
  other_bucket.bucket = "oss-example2";
  cases.push_back({"other bucket", other_bucket, Rules(), 403, "SignatureDoesNotMatch"});
  OssRules skewed = Rules();
  skewed.now = 1132253398 + 901;  // Date plus 15 minutes and a second
  cases.push_back(
      {"skewed", Example("26TXwnWdrvca0KQk4pngjSvl/vJ="), skewed, 403, "RequestTimeTooSkewed"});
  OssRules unknown;
  unknown.secret_of = [](std::string_view) { return std::optional<std::string>(); };
  cases.push_back(
      {"unknown id", Example("26TXwnWdrvca0KQk4pngjSvl/vJ="), unknown, 403, "InvalidAccessKeyId"});
  auto malformed = Example("x");
  malformed.headers.back().second = "AWS x:y";
  cases.push_back({"other scheme", malformed, Rules(), 400, "InvalidArgument"});
  for (const auto& c : cases) {
    auto r = VerifyOssSignature(c.request, c.rules);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
  }
  // The limit itself is still accepted: 900 seconds pass, while 901 in the skewed case above do
  // not.
  OssRules near = Rules();
  near.now = 1132253398 + 900;
  EXPECT_TRUE(VerifyOssSignature(Example("26TXwnWdrvca0KQk4pngjSvl/vJ="), near).ok);
}

}  // namespace
}  // namespace brennix::testfake
