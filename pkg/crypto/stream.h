// Encryption into the chunked backup format (crypto.h) as a stream, for data encrypted while it
// is made.
#pragma once

#include <memory>
#include <string_view>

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

}  // namespace brennix::crypto
