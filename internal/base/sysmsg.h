// The system's error numbers as a person reads them. Windows hands its messages over in UTF-16
// with a trailing line break, and its numbers are Win32 codes or HRESULTs; this is the one place
// that turns them into our UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brennix::base {

// The system's message as we print it: the trailing line break ("\r\n") removed, the rest as the
// system wrote it (its closing full stop included).
std::string TrimMessageLineBreak(std::string_view text);

// A system number with its message, the one form every such text takes: "系统错误 126: <message>".
// A number with the top bit set is an HRESULT and is shown in hex ("系统错误 0x80004005:
// <message>"); without a message only the number is shown.
std::string SystemCodeText(std::uint32_t code, std::string_view message);

#ifdef _WIN32
// The system's message for a Win32 code or an HRESULT in UTF-8 (FormatMessageW in the user's
// language, never the ANSI code page), without its line break; empty when the system has none.
std::string Win32Message(std::uint32_t code);
// SystemCodeText with the system's message: for texts that show a number to a person.
std::string Win32CodeText(std::uint32_t code);
#endif

}  // namespace brennix::base
