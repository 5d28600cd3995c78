// Web addresses: parsing, resolving a redirect's Location, and the rule that keeps secrets off
// unencrypted connections (HTTPS everywhere, plain HTTP only to this computer itself).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::base {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 address
  std::string port;    // empty when the address names none
};

// The 16 bytes of an IP address written as text: an IPv4 address in dotted decimal (four parts,
// no leading zeros, as inet_pton takes it) comes back as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d); an IPv6 address in any RFC 4291 text form, with "::" and a trailing dotted
// IPv4 part, but without a zone ("%eth0") or brackets. Nothing for anything else.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view text);

// 127.0.0.0/8 (also written as ::ffff:127.x.y.z) or ::1.
bool IsLoopbackIP(std::string_view host);

// Parses an absolute address. Fails on anything libcurl's parser refuses, which includes an
// address without a scheme.
Result<URL> ParseURL(std::string_view text);

// The absolute address that ref (a Location header: absolute, or relative to base) names.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);

// Scheme "http" and a host that is "localhost" in any letter case or a loopback IP address
// (127.0.0.0/8, ::1). A host name that merely resolves to the loopback address does not count.
bool IsLocalHTTPURL(const URL& url);

// The address rule, with the label naming the address in the messages:
//   "<label>无效"                               unparseable, no scheme or no host;
//   "<label>必须使用 HTTPS"                     plain HTTP to anything but this computer;
//   "<label>必须以 http:// 或 https:// 开头"    any other scheme.
// The address is trimmed of surrounding white space first.
Error ValidateSecureURL(std::string_view address, std::string_view label);

}  // namespace brennix::base
