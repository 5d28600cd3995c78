// The deflate step of archive entries, kept behind NewDeflater so that a faster engine can
// replace zlib without touching the archive writer.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::archive {

// Receives compressed output; an error stops the compression and is returned as it is.
using DeflateSink = std::function<base::Error(std::string_view)>;

// A raw deflate stream (RFC 1951, no zlib or gzip wrapper), reused entry after entry.
class Deflater {
 public:
  virtual ~Deflater() = default;
  // Starts a new stream; compression state of the previous one is dropped.
  virtual base::Error Reset() = 0;
  // Compresses data, passing output to sink as it is produced.
  virtual base::Error Write(std::string_view data, const DeflateSink& sink) = 0;
  // Ends the stream and passes the remaining output to sink.
  virtual base::Error Finish(const DeflateSink& sink) = 0;
};

// The deflate engine of archives (zlib at its default level).
base::Result<std::unique_ptr<Deflater>> NewDeflater();

}  // namespace brennix::archive
