// The body of a single upload from a stream, sent without holding the stream in memory.
//
// Services differ on bodies of unknown length: some refuse them (411), some take chunked
// transfer coding. So a body goes with its length whenever it can: the length the stream tells
// (an open file), else the stream is read ahead a little, and a short one (a sidecar, a test
// object, the configuration copy) goes from memory with its length; only a long stream that
// tells nothing goes chunked.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/http_client.h"
#include "internal/base/io.h"

namespace brennix::storage {

// How far a stream of unknown length is read ahead to learn its length.
inline constexpr size_t kLengthProbe = 8 * 1024 * 1024;

// Sets req's body to a body in memory when there is one, else to part, streamed from its start
// with its known length; with neither, req is left without a body.
void AttachStoredBody(base::HttpRequest& req, const std::string* body, base::SectionReader* part);

class UploadBody {
 public:
  // Sets req's body from r. The body may read from r and from this object, so both must outlive
  // the request. Fails with the stream's own error when reading ahead fails.
  base::Error Attach(base::Reader& r, base::HttpRequest& req, size_t probe = kLengthProbe);

 private:
  // The bytes read ahead, then the rest of the stream.
  class PrefixedReader : public base::Reader {
   public:
    PrefixedReader(std::string head, base::Reader& rest) : head_(std::move(head)), rest_(rest) {}
    base::IoResult Read(std::span<char> buf) override;

   private:
    std::string head_;
    base::Reader& rest_;
    size_t pos_ = 0;
  };
  std::optional<PrefixedReader> prefixed_;
};

}  // namespace brennix::storage
