#include "internal/testfake/sigv4_verify.h"

#include <gtest/gtest.h>

namespace brennix::testfake {
namespace {

struct Vector {
  std::string name;
  SigV4Request request;
};

SigV4Rules Rules(std::string service, bool s3, std::string key, std::string secret) {
  SigV4Rules r;
  r.service = std::move(service);
  r.region = "us-east-1";
  r.s3 = s3;
  r.secret_of = [key, secret](std::string_view ak) -> std::optional<std::string> {
    if (ak == key) return secret;
    return std::nullopt;
  };
  return r;
}

// AWS's generic Signature Version 4 test suite (service "service", 2015-08-30).
TEST(SigV4Verify, AcceptsTheGenericTestSuite) {
  const std::string cred =
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=";
  auto req = [&](std::string method, std::string target, std::string sig) {
    return SigV4Request{method,
                        target,
                        {{"Host", "example.amazonaws.com"},
                         {"X-Amz-Date", "20150830T123600Z"},
                         {"Authorization", cred + sig}},
                        ""};
  };
  std::vector<Vector> vectors = {
      {"get-vanilla",
       req("GET", "/", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31")},
      {"post-vanilla",
       req("POST", "/", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b")},
      {"get-vanilla-query-order-key-case",
       req("GET", "/?Param2=value2&Param1=value1",
           "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500")},
      {"get-utf8", req("GET", "/\xE1\x88\xB4",
                       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85")},
      {"get-space", req("GET", "/example space/",
                        "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741")},
      {"get-relative-relative",
       req("GET", "/example1/example2/../..",
           "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31")},
  };
  auto rules = Rules("service", false, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  for (const auto& v : vectors) {
    auto r = VerifySigV4(v.request, rules);
    EXPECT_TRUE(r.ok) << v.name << ": " << r.code << "\n" << r.canonical_request;
  }
}

// The S3 examples of the header-based authentication guide (examplebucket, 2013-05-24).
std::vector<Vector> S3Examples() {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string scope =
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
      "aws4_request,SignedHeaders=";
  return {
      {"GET object",
       {"GET",
        "/test.txt",
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", empty},
         {"x-amz-date", "20130524T000000Z"},
         {"Authorization", scope +
                               "host;range;x-amz-content-sha256;x-amz-date,Signature="
                               "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}},
        ""}},
      {"PUT object with $ sent percent-encoded",
       {"PUT",
        "/test%24file.text",
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256",
          "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
         {"Authorization",
          scope + "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,Signature="
                  "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"}},
        "Welcome to Amazon S3."}},
      {"GET bucket lifecycle",
       {"GET",
        "/?lifecycle",
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", empty},
         {"Authorization", scope +
                               "host;x-amz-content-sha256;x-amz-date,Signature="
                               "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"}},
        ""}},
      {"GET bucket list",
       {"GET",
        "/?max-keys=2&prefix=J",
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", empty},
         {"Authorization", scope +
                               "host;x-amz-content-sha256;x-amz-date,Signature="
                               "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}},
        ""}},
  };
}

SigV4Rules S3Rules() {
  return Rules("s3", true, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
}

TEST(SigV4Verify, AcceptsTheS3Examples) {
  for (const auto& v : S3Examples()) {
    auto r = VerifySigV4(v.request, S3Rules());
    EXPECT_TRUE(r.ok) << v.name << ": " << r.code << "\n" << r.canonical_request;
  }
  // The example's canonical URI is the key with "$" encoded, whichever way the path was sent.
  auto put = S3Examples()[1].request;
  put.target = "/test$file.text";
  auto r = VerifySigV4(put, S3Rules());
  EXPECT_TRUE(r.ok) << r.code;
  EXPECT_EQ(r.canonical_request.substr(0, r.canonical_request.find('\n', 4)),
            "PUT\n/test%24file.text");
}

TEST(SigV4Verify, RefusesWhatTheServiceRefuses) {
  struct Case {
    std::string name;
    std::function<void(SigV4Request&)> mutate;
    std::string code;
  };
  auto set_header = [](SigV4Request& r, const std::string& name, const std::string& value) {
    for (auto& h : r.headers)
      if (h.first == name) h.second = value;
  };
  std::vector<Case> cases = {
      {"one signature digit changed",
       [&](SigV4Request& r) {
         auto& auth = r.headers.back().second;
         auth.back() = auth.back() == '1' ? '2' : '1';
       },
       "SignatureDoesNotMatch"},
      {"path changed", [](SigV4Request& r) { r.target = "/test.txt2"; }, "SignatureDoesNotMatch"},
      {"signed header value changed",
       [&](SigV4Request& r) { set_header(r, "Range", "bytes=0-10"); }, "SignatureDoesNotMatch"},
      {"unsigned x-amz header added",
       [](SigV4Request& r) { r.headers.emplace_back("x-amz-object-lock-mode", "COMPLIANCE"); },
       "AccessDenied"},
      {"unknown access key",
       [&](SigV4Request& r) {
         auto& auth = r.headers.back().second;
         auth.replace(auth.find("AKIAIOSFODNN7EXAMPLE"), 20, "AKIAIOSFODNN7EXAMPLF");
       },
       "InvalidAccessKeyId"},
      {"body differs from its declared hash",
       [&](SigV4Request& r) {
         set_header(r, "x-amz-content-sha256",
                    "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b073");
       },
       "XAmzContentSHA256Mismatch"},
      {"no authorization", [](SigV4Request& r) { r.headers.pop_back(); }, "AccessDenied"},
  };
  for (const auto& c : cases) {
    auto req = S3Examples()[0].request;
    c.mutate(req);
    auto r = VerifySigV4(req, S3Rules());
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
  }

  auto other_region = S3Rules();
  other_region.region = "cn-north-1";
  auto r = VerifySigV4(S3Examples()[0].request, other_region);
  EXPECT_EQ(r.code, "AuthorizationHeaderMalformed");
  EXPECT_EQ(r.status, 400);
}

}  // namespace
}  // namespace brennix::testfake
