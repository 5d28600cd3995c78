// Digests, HMACs and encodings for the fakes' own signature checks (kept apart from the
// product's signers, so that the fakes judge them independently).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <string>
#include <string_view>

namespace brennix::testfake::digest {

// Returns the raw bytes, 20 for SHA-1, not hex. They may include NUL, so the string is built with
// an explicit length.
inline std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Also returns raw bytes; pass them through Hex or Base64 when a text form is needed.
inline std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

inline std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
inline std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
inline std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
inline std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}
inline std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

// Writes the high four bits first, in lower case: byte 0xb2 becomes "b2". Signatures are compared
// as text, so the case of the digits matters.
inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 8 + 1. The returned count excludes the NUL, so the
  // resize drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Empty when text is not base64.
inline std::string Unbase64(std::string_view text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock reports malformed input with a negative count.
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  // The decoded count includes a zero byte for each "=" of padding. "TQ==" decodes to 3 bytes, and
  // removing two leaves "M".
  while (!text.empty() && text.back() == '=') {
    out.pop_back();
    text.remove_suffix(1);
  }
  return out;
}

// Everything but A-Z a-z 0-9 - _ . ~ (and "/" when kept) as "%" and two upper-case hex digits.
inline std::string UriEncode(std::string_view s, bool keep_slash = false) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 from becoming negative indexes: 0xE8 gives
  // "%E8". Multi-byte UTF-8 characters are therefore encoded byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required, since std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes whitespace at both ends only; inner runs stay as they are, and an all-blank string
// becomes empty.
inline std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace brennix::testfake::digest
