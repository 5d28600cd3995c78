// Text from Windows tools: SQL Server's tools and the system's own commands print in the
// console code page, which on a Simplified Chinese Windows is 936 (GBK), not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace brennix::platform {

// GBK (code page 936, including 0x80 as the euro sign) to UTF-8. Never fails: a byte sequence
// that is not GBK becomes U+FFFD (a lead byte with an impossible trail byte replaces the lead
// byte only, so the ASCII that follows survives).
std::string DecodeGBK(std::string_view bytes);

// True when bytes is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUTF8(std::string_view bytes);

// Tool output as UTF-8 text: kept as it is when it already is valid UTF-8 (plain ASCII
// included), else decoded from GBK.
std::string DecodeToolOutput(std::string_view bytes);

}  // namespace brennix::platform
