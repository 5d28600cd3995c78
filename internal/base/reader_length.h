// A length that a stream can tell before it is read, so that an upload can declare it: some
// services (S3 among them) refuse a body sent without a Content-Length.
#pragma once

#include <cstdint>

#include "internal/base/io.h"

namespace brennix::base {

// Implemented beside Reader by streams that know how many bytes remain (an open file of known
// size, a string). Wrappers that pass every byte through unchanged forward it.
class LengthTeller {
 public:
  virtual ~LengthTeller() = default;
  // Bytes left before the end of the stream.
  virtual int64_t RemainingLength() const = 0;
};

// What r tells of its remaining length, or -1 when it does not tell.
inline int64_t RemainingLength(const Reader& r) {
  auto* teller = dynamic_cast<const LengthTeller*>(&r);
  return teller ? teller->RemainingLength() : -1;
}

}  // namespace brennix::base
