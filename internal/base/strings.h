// Text helpers with Go's semantics (strings, unicode/utf8, encoding/hex, encoding/base64,
// net/url), because our formats and signatures are defined in those terms.
//
// Strings are UTF-8 byte strings. Invalid bytes are never an error here: like Go, decoding
// reads each invalid byte as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brennix::base {

// ---- UTF-8 --------------------------------------------------------------------------------

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes used: 0 for empty input, 1 for an invalid byte
};
// The first code point of s (Go's utf8.DecodeRuneInString).
DecodedRune DecodeRune(std::string_view s);
// The last code point of s (Go's utf8.DecodeLastRuneInString).
DecodedRune DecodeLastRune(std::string_view s);
// Appends r in UTF-8 (surrogates and values past U+10FFFF become U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Rejects overlong forms, surrogates and values past U+10FFFF, as Go does.
bool IsValidUTF8(std::string_view s);
// The longest prefix of at most max_bytes that does not cut a code point in two.
std::string TruncateUTF8(std::string_view s, size_t max_bytes);

// Unicode White_Space (Go's unicode.IsSpace): ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpaceRune(char32_t r);

// ---- Go's strings package -----------------------------------------------------------------

std::string TrimSpace(std::string_view s);
// Removes leading/trailing code points that appear in cutset.
std::string Trim(std::string_view s, std::string_view cutset);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string TrimRight(std::string_view s, std::string_view cutset);
std::string TrimPrefix(std::string_view s, std::string_view prefix);
std::string TrimSuffix(std::string_view s, std::string_view suffix);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view substr);
// ASCII letters only; other bytes are left alone.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Case-insensitive equality under simple case folding: ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and full-width Latin letters, the Kelvin and Angstrom signs, long s.
bool EqualFold(std::string_view a, std::string_view b);
// Go's strings.Split: an empty s gives one empty element; an empty sep splits into code points.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Go's strings.ReplaceAll (an empty old inserts new before every code point and at the end).
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);

// ---- Encodings ----------------------------------------------------------------------------

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
// The value of one hex digit, or -1 for any other character.
int HexValue(char c);
// Either case; odd length or a non-hex character fails (Go's encoding/hex texts).
Result<std::string> HexDecode(std::string_view text);

// RFC 4648 standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Strict: bad characters, missing or misplaced padding and non-zero trailing bits fail
// ("illegal base64 data at input byte N"); "\r" and "\n" anywhere are skipped, as Go does.
Result<std::string> Base64Decode(std::string_view text);

// ---- URL escaping (upper-case hex) --------------------------------------------------------

// Go's url.PathEscape: one path segment; keeps A-Z a-z 0-9 - _ . ~ $ & + : = @.
std::string PathEscape(std::string_view s);
// Go's url.QueryEscape: keeps A-Z a-z 0-9 - _ . ~, space becomes "+".
std::string QueryEscape(std::string_view s);
// A whole URL path the way Go's url.URL writes it: PathEscape's set plus "/" , ";" and ",".
std::string EscapeURLPath(std::string_view s);
// RFC 3986 unreserved only (A-Z a-z 0-9 - _ . ~), optionally keeping "/"; space is "%20".
std::string EscapeRFC3986(std::string_view s, bool keep_slash = false);
// Go's url.PathUnescape ("+" stays) and url.QueryUnescape ("+" is a space); a bad escape fails
// with `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace brennix::base
