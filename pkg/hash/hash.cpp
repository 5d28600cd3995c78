#include "pkg/hash/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>

#include "internal/base/strings.h"
#include "internal/platform/files.h"

namespace brennix::hash {

namespace {

constexpr size_t kPiece = 1 << 20;

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

base::Error DigestFailed() { return base::Error::New("sha256: digest failed"); }

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

base::Result<std::string> FileSHA256(const std::string& path) {
  auto f = platform::File::Open(path);
  if (!f) return base::Fail(f.error());

  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(DigestFailed());
  }
  std::string buf(kPiece, '\0');
  for (;;) {
    auto [n, err] = f->Read(buf);
    if (n > 0 && EVP_DigestUpdate(md.get(), buf.data(), n) != 1) return base::Fail(DigestFailed());
    if (base::Is(err, base::ErrEOF)) break;
    if (err) return base::Fail(err);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return base::Fail(DigestFailed());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}
std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

}  // namespace brennix::hash
