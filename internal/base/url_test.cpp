/*
 * Table tests for the address rule, the IP parser and the resolving of redirects, with each row
 * pairing an input with its expected outcome. The first and last go through libcurl, so they also
 * need curl::Load to succeed. Outside Windows the IP rows are checked twice, against the table and
 * against the system's inet_pton.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cstring>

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
    // Comparing messages covers success too, since a passing address returns an Error whose
    // message is empty.
    EXPECT_EQ(ValidateSecureURL(c.address, "地址").message(), c.want) << c.address;
  }
}

// Our own parser replaces inet_pton (which Windows lacks in the same form); on Linux each case is
// also checked against inet_pton itself.
TEST(URLTest, ParsesIPAddressesAsInetPtonDoes) {
  struct Case {
    const char* text;
    bool valid;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},         {"127.255.0.9", true, true},
      {"128.0.0.1", true, false},        {"0.0.0.0", true, false},
      {"127.1", false, false},           {"01.2.3.4", false, false},
      {"256.1.1.1", false, false},       {"1.2.3.4.", false, false},
      {"1.2.3.4 ", false, false},        {"", false, false},
      {"::1", true, true},               {"::", true, false},
      {"0:0:0:0:0:0:0:1", true, true},   {"::ffff:127.0.0.2", true, true},
      {"::ffff:10.0.0.1", true, false},  {"::127.0.0.1", true, false},
      {"1:2:3:4:5:6:7:8", true, false},  {"1:2:3:4:5:6:7:8:9", false, false},
      {"1:2:3:4:5:6:7::", true, false},  {"1::2::3", false, false},
      {"1:2:3:4:5:6:1.2.3.4", true, false}, {"1:2:3:4:5:6:7:1.2.3.4", false, false},
      {":1::2", false, false},           {"1:", false, false},
      {"12345::", false, false},         {"[::1]", false, false},
      {"fe80::1%eth0", false, false},    {"FE80::ABCD", true, false},
      {"::1:", false, false},            {"localhost", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    EXPECT_EQ(ip.has_value(), c.valid);
    EXPECT_EQ(IsLoopbackIP(c.text), c.loopback);
#ifndef _WIN32
    unsigned char v4[4], v6[16];
    const bool is_v4 = inet_pton(AF_INET, c.text, v4) == 1;
    const bool is_v6 = inet_pton(AF_INET6, c.text, v6) == 1;
    EXPECT_EQ(ip.has_value(), is_v4 || is_v6);
    // A mismatch above does not end the test, so ip may be empty here, and v6 holds an address
    // only if inet_pton took the text.
    if (ip && is_v6) {
      EXPECT_EQ(std::memcmp(ip->data(), v6, 16), 0);
    }
    // inet_pton gives four bytes for IPv4, which ParseIP keeps at offset 12, behind the mapped
    // prefix.
    if (ip && is_v4) {
      EXPECT_EQ(std::memcmp(ip->data() + 12, v4, 4), 0);
    }
#endif
  }
}

TEST(URLTest, ResolvesLocation) {
  struct Case {
    std::string base, ref, want;
  };
  // In turn: a path from the root, a name replacing the last segment, a full address that ignores
  // the base, and "//host", which keeps only the base's scheme.
  const Case cases[] = {
      {"https://a.example/v1/heartbeat", "/v2/heartbeat", "https://a.example/v2/heartbeat"},
      {"https://a.example/v1/heartbeat", "beat2", "https://a.example/v1/beat2"},
      {"https://a.example/v1/x", "http://b.example:81/y", "http://b.example:81/y"},
      {"http://127.0.0.1:5000/a", "//other.example/b", "http://other.example/b"},
  };
  for (const auto& c : cases) {
    auto got = ResolveURL(c.base, c.ref);
    // ASSERT rather than EXPECT, because *got below needs a value; a failure ends the test at that
    // row.
    ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace brennix::base
