#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace brennix::base {
namespace {

TEST(URLTest, SecureAddressRule) {
  struct Case {
    std::string address;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {"https://platform.example.com", ""},
      {"HTTPS://platform.example.com/v1", ""},
      {"  https://platform.example.com  ", ""},
      {"http://localhost:8080", ""},
      {"http://LocalHost", ""},
      {"http://127.0.0.1:9000/x", ""},
      {"http://127.255.0.9", ""},
      {"http://[::1]:8443", ""},
      {"http://[::ffff:127.0.0.1]", ""},
      {"http://platform.example.com", "地址必须使用 HTTPS"},
      {"http://10.0.0.1", "地址必须使用 HTTPS"},
      {"http://128.0.0.1", "地址必须使用 HTTPS"},
      {"http://[::2]", "地址必须使用 HTTPS"},
      // A name that resolves to the loopback address is not this computer by rule.
      {"http://localhost.example.com", "地址必须使用 HTTPS"},
      {"http://127.0.0.1.nip.io", "地址必须使用 HTTPS"},
      {"ftp://platform.example.com", "地址必须以 http:// 或 https:// 开头"},
      {"platform.example.com", "地址无效"},
      {"", "地址无效"},
      {"http://", "地址无效"},
      {"https:///path", "地址无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateSecureURL(c.address, "地址").message(), c.want) << c.address;
  }
}

TEST(URLTest, ResolvesLocation) {
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      {"https://a.example/v1/heartbeat", "/v2/heartbeat", "https://a.example/v2/heartbeat"},
      {"https://a.example/v1/heartbeat", "beat2", "https://a.example/v1/beat2"},
      {"https://a.example/v1/x", "http://b.example:81/y", "http://b.example:81/y"},
      {"http://127.0.0.1:5000/a", "//other.example/b", "http://other.example/b"},
  };
  for (const auto& c : cases) {
    auto got = ResolveURL(c.base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace brennix::base
