/*
 * Computes digests with OpenSSL, in one call for data in memory and piece by piece for streams and
 * files. The file digest copies the file into the stream class, and the tee feeds the same class
 * with whatever its target accepted, directly or through an asynchronous writer. A stream yields
 * its sum once: after that, or after a failure, its state stays unusable and calls return an
 * error.
 */
#include "pkg/hash/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>

#include "internal/base/async_writer.h"
#include "internal/base/strings.h"
#include "internal/platform/files.h"

namespace brennix::hash {

namespace {

constexpr size_t kPiece = 1 << 20;

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

base::Error DigestFailed() { return base::Error::New("sha256: digest failed"); }

// Returns raw bytes, as many as the algorithm yields: 16 for MD5, 20 for SHA-1, 32 for SHA-256.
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

struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, MdFree> md{EVP_MD_CTX_new()};
  // Relies on md being declared first, as members are initialised in that order. A failed setup is
  // kept here and surfaces at the first Write or HexSum, since the constructor reports nothing.
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}
Sha256Stream::~Sha256Stream() = default;
// A moved-from stream has a null state_, so it must be assigned to before it is used again.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

base::IoResult Sha256Stream::Write(std::span<const char> buf) {
  if (!state_->ok) return {0, DigestFailed()};
  // Empty pieces skip OpenSSL, as their data pointer may be null, and count as a successful write
  // of 0 bytes.
  if (!buf.empty() && EVP_DigestUpdate(state_->md.get(), buf.data(), buf.size()) != 1) {
    state_->ok = false;
    return {0, DigestFailed()};
  }
  return {buf.size(), base::Error()};
}

base::Result<std::string> Sha256Stream::HexSum() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->md.get(), digest, &len) != 1) {
    state_->ok = false;
    return base::Fail(DigestFailed());
  }
  state_->ok = false;  // finalised: further writes would hash nothing meaningful
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

base::Result<std::string> FileSHA256(const std::string& path) {
  auto f = platform::File::Open(path);
  if (!f) return base::Fail(f.error());
  Sha256Stream sum;
  if (auto copied = base::Copy(sum, *f, kPiece); copied.err) return base::Fail(copied.err);
  return sum.HexSum();
}

std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}
std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

Sha256Tee::Sha256Tee(base::Writer& out, bool threaded) : out_(out) {
  if (threaded) async_ = std::make_unique<base::AsyncWriter>(digest_);
}

// Defined here, where AsyncWriter is a complete type. async_ is destroyed before the digest_ it
// writes to, being declared after it.
Sha256Tee::~Sha256Tee() = default;

base::IoResult Sha256Tee::Write(std::span<const char> buf) {
  auto r = out_.Write(buf);
  // Decided by the count, not the error: if out takes 3 bytes of "abcdef" and then fails, the
  // digest covers "abc".
  if (r.n > 0) {
    // A digest takes every write; the threaded one's copy is all that could fail, and cannot.
    if (async_) {
      (void)async_->Write(buf.first(r.n));
    } else {
      (void)digest_.Write(buf.first(r.n));
    }
  }
  return r;
}

base::Result<std::string> Sha256Tee::HexSum() {
  if (async_) {
    // Must precede the sum: bytes still queued for the other thread would be missing from the
    // digest.
    if (auto err = async_->Flush(); err) return base::Fail(err);
  }
  return digest_.HexSum();
}

}  // namespace brennix::hash
