// The deflate engine of archive entries: raw deflate (RFC 1951) compressed in fixed blocks on
// worker threads and joined into one stream.
//
// Each block is compressed on its own, primed with the last 32 KiB of the input before it, and
// all but the last end on a byte boundary (a sync flush), so the pieces join into one valid
// stream; their CRC-32s are combined in order. A block's bytes depend only on its input and
// that history, so the stream is the same whatever the number of threads and however they are
// scheduled (a resumed upload of the same file relies on it).
//
// A block that ISA-L's fastest level cannot shrink by 1 % is stored instead (deflate's stored
// blocks, which every reader accepts): deflate would spend most of its time on such data for
// next to nothing. Everything else goes through zlib at its default level, which keeps the
// ratio of archives written before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::archive {

// Input bytes per block: large enough that the flush at each end costs nothing measurable,
// small enough that a few per thread in flight keep memory low.
inline constexpr size_t kDeflateBlockSize = 1 << 20;

// Threads used when none are given: half the cores, at least one.
int DefaultDeflateThreads();

// Receives compressed output in order; an error stops the compression and is returned as it is.
using DeflateSink = std::function<base::Error(std::string_view)>;

// One stream after another (Reset starts the next). Blocks of a stream are compressed on up to
// threads workers, started when a stream first needs them; at most two blocks per thread are
// in flight, so memory depends on the thread count and not on the input. With one thread, or a
// stream of one block, all work happens on the calling thread.
class Deflater {
 public:
  explicit Deflater(int threads = DefaultDeflateThreads());
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater();

  // Starts a new stream; what is left of the previous one is dropped.
  void Reset();
  // Takes data, passing finished output to sink.
  base::Error Write(std::string_view data, const DeflateSink& sink);
  // Ends the stream and passes the remaining output to sink.
  base::Error Finish(const DeflateSink& sink);
  // The CRC-32 of the stream's input, once Finish has succeeded.
  uint32_t crc32() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennix::archive
