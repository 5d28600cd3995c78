// The chunked backup format (crypto.h) as streams: encryption of data while it is made, and
// decryption of data while it arrives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brennix::crypto {

// The chunked format written as a stream, for encrypting data while it is made: the header goes
// out with the first write (or Finish), a record for every full chunk, the last piece and the
// terminator at Finish. Every record but the last holds a full chunk, as EncryptFile writes them.
// Memory: one chunk. Errors are sticky.
class EncryptWriter : public base::Writer {
 public:
  // Fails only for a key of an invalid length; nothing is written then.
  static base::Result<std::unique_ptr<EncryptWriter>> New(base::Writer& out, std::string_view key);
  ~EncryptWriter() override;

  base::IoResult Write(std::span<const char> buf) override;
  // Seals what is left and writes the terminator. Writing after Finish fails.
  base::Error Finish();

 private:
  struct Impl;
  explicit EncryptWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The chunked format read as a stream, for decrypting data as it arrives (a download): the
// plaintext of each record goes to out as soon as the record opened. Several keys may be given:
// the first record decides which one is used (the first that opens it), and every later record
// must open with that key. Errors are sticky: a file without the magic gives
// ErrLegacyEncryptionFormat (that form cannot be read as a stream), a first record that no key
// opens gives ErrKeyMismatch, otherwise the texts of DecryptFile. Bytes after the terminator are
// ignored. Memory: one record.
class DecryptWriter : public base::Writer {
 public:
  // Fails for a key of an invalid length or when no key is given.
  static base::Result<std::unique_ptr<DecryptWriter>> New(base::Writer& out,
                                                          const std::vector<std::string>& keys);
  ~DecryptWriter() override;

  base::IoResult Write(std::span<const char> buf) override;
  // Success once the terminator arrived; "EOF" or "unexpected EOF" when the stream ended before.
  base::Error Finish();
  // Which of the keys opened the first record (0 until one did).
  size_t key_index() const;

 private:
  struct Impl;
  explicit DecryptWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennix::crypto
