// File digests in the text form used across the system (BackupFile::SHA256, sidecar objects,
// the identity of a resumable upload), and digests of data in memory for names and signatures.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brennix::base {
class AsyncWriter;
}  // namespace brennix::base

namespace brennix::hash {

// SHA-256 of the file's contents as 64 lower-case hexadecimal characters. Reads the file once in
// fixed-size pieces; memory does not depend on the file size.
base::Result<std::string> FileSHA256(const std::string& path);

// SHA-256 of data fed in pieces, for hashing a stream in the same pass that stores it: write
// the pieces (or Copy into it), then take HexSum once.
class Sha256Stream : public base::Writer {
 public:
  Sha256Stream();
  ~Sha256Stream() override;
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  base::IoResult Write(std::span<const char> buf) override;
  // The digest of everything written, as 64 lower-case hexadecimal characters. Ends the stream.
  base::Result<std::string> HexSum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Forwards everything to another writer and digests what that writer took: a file stored or
// downloaded and its digest in one pass. Threaded, the digest is taken on a thread of its own
// beside what out does with the bytes (at the cost of a copy of each write).
class Sha256Tee : public base::Writer {
 public:
  explicit Sha256Tee(base::Writer& out, bool threaded = false);
  ~Sha256Tee() override;
  base::IoResult Write(std::span<const char> buf) override;
  base::Result<std::string> HexSum();

 private:
  base::Writer& out_;
  Sha256Stream digest_;
  std::unique_ptr<base::AsyncWriter> async_;  // feeds digest_ when threaded
};

// Digests and keyed digests (HMAC) of data in memory, as raw bytes.
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
// For the Content-MD5 header that some object-store requests must carry.
std::string Md5(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace brennix::hash
