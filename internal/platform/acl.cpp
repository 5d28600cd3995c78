/*
 * Builds access lists as plain values and computes service SIDs from names, calling nothing of the
 * system's access-control API. OwnerOnly makes the full-control entries, and FolderWithWriters
 * starts from that list and appends to it, so those entries come first. ServiceSid stands apart:
 * it hashes the converted name and prints the digest as numbers. No state is kept between calls.
 */
#include "internal/platform/acl.h"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/base/strings.h"

namespace brennix::platform::acl {

namespace {

// Ignoring case lets "s-1-5-18" match kLocalSystem, so that spelling adds no second entry.
bool SameSid(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

// UTF-16LE bytes of the UTF-8 text with ASCII letters upper-cased; a byte that does not decode
// stands for itself, as the system would never have named the service with it.
std::string UpperUtf16Le(std::string_view text) {
  std::string out;
  auto put = [&out](std::uint32_t unit) {
    out += static_cast<char>(unit & 0xff);
    out += static_cast<char>(unit >> 8);
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xc0) {
      len = 2;
      cp = c & 0x1f;
    }
    if (len > 1) {
      // The length check comes first, so a sequence cut off by the end of the text is never read
      // past it.
      bool ok = i + len <= text.size();
      for (size_t k = 1; ok && k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        ok = (b & 0xc0) == 0x80;
        cp = (cp << 6) | (b & 0x3f);
      }
      if (!ok) {
        // Only the lead byte is consumed here; decoding resumes at the very next byte.
        cp = c;
        len = 1;
      }
    }
    i += len;
    if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving 0xD83D and
      // 0xDE00.
      cp -= 0x10000;
      put(0xd800 + (cp >> 10));
      put(0xdc00 + (cp & 0x3ff));
    } else {
      put(cp);
    }
  }
  return out;
}

}  // namespace

std::vector<Entry> OwnerOnly(std::string_view creator_sid, Target target) {
  const std::uint8_t inherit =
      target == Target::kFolder ? (kObjectInherit | kContainerInherit) : kNoInherit;
  std::vector<Entry> out = {{std::string(kLocalSystem), kFileAllAccess, inherit},
                            {std::string(kAdministrators), kFileAllAccess, inherit}};
  if (!creator_sid.empty() && !SameSid(creator_sid, kLocalSystem)) {
    out.push_back({std::string(creator_sid), kFileAllAccess, inherit});
  }
  return out;
}

std::vector<Entry> FolderWithWriters(std::string_view creator_sid,
                                     const std::vector<std::string>& writer_sids) {
  std::vector<Entry> out = OwnerOnly(creator_sid, Target::kFolder);
  const size_t full = out.size();
  for (const std::string& sid : writer_sids) {
    if (sid.empty()) continue;
    // The search also covers writers added earlier in this loop, which is what drops duplicates.
    const bool known =
        std::any_of(out.begin(), out.end(), [&](const Entry& e) { return SameSid(e.sid, sid); });
    if (!known) out.push_back({sid, kFolderAddFiles, kNoInherit});
  }
  // Read, write and delete for whoever makes a file here: the writers, for their own files only.
  if (out.size() > full) {
    // The three rights combine to 0x13019F.
    out.push_back({std::string(kCreatorOwner), kFileGenericRead | kFileGenericWrite | kDelete,
                   kObjectInherit | kInheritOnly});
  }
  return out;
}

std::string ServiceSid(std::string_view service_name) {
  const std::string data = UpperUtf16Le(service_name);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string out = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    // Each byte is widened before shifting, since a promoted int could overflow at 24 bits. Bytes
    // 01 02 00 00 give 513.
    const std::uint32_t sub = std::uint32_t{md[4 * i]} | std::uint32_t{md[4 * i + 1]} << 8 |
                              std::uint32_t{md[4 * i + 2]} << 16 |
                              std::uint32_t{md[4 * i + 3]} << 24;
    out += "-" + std::to_string(sub);
  }
  return out;
}

}  // namespace brennix::platform::acl
