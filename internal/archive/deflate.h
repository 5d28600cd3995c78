// The deflate engine of archive entries: raw deflate (RFC 1951) compressed in fixed blocks that
// join into one stream (the ZIP writer spreads them over its workers).
//
// Each block is compressed on its own, primed with the last 32 KiB of the input before it, and
// all but the last end on a byte boundary (a sync flush), so the pieces join into one valid
// stream; their CRC-32s are combined in order. A block's bytes depend only on its input and
// that history, so the stream is the same whatever the number of threads and however they are
// scheduled (a resumed upload of the same file relies on it).
//
// Blocks are deflated by ISA-L at its level 3: on text it writes about 5 % more than zlib's
// default level at a tenth of the CPU time. A small input that is a whole stream (a small file)
// is deflated at level 2, which starts a stream for less. A block it cannot shrink by 1 % is stored
// instead (deflate's stored blocks, which every reader accepts); for a block of 64 KiB or more a
// quick probe of a few samples finds most such blocks (random, already compressed data) before
// deflate is tried on the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::archive {

// Input bytes per block: large enough that the flush at each end costs nothing measurable,
// small enough that a few per thread in flight keep memory low.
inline constexpr size_t kDeflateBlockSize = 1 << 20;
// Deflate's window: how far back a match may reach.
inline constexpr size_t kDeflateWindow = 32 * 1024;

// Threads used when none are given: one per CPU this process may run on (its affinity), at
// least one. The thread that feeds the workers mostly waits on them, so it needs no core of its
// own.
int DefaultDeflateThreads();

// Compresses one block: raw deflate of in, primed with history (at most 32 KiB of the input
// before it), ending the stream when last and on a byte boundary (a sync flush) otherwise. Holds
// ISA-L's working buffers, reused block after block; one per thread.
class BlockCompressor {
 public:
  BlockCompressor();
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // out is replaced.
  base::Error Compress(std::string_view history, std::string_view in, bool last, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The CRC-32 (as ZIP stores it) of data, continued from crc.
uint32_t Crc32(uint32_t crc, std::string_view data);
// The CRC-32 of two pieces joined, from the CRC of each and the length of the second.
uint32_t Crc32Combine(uint32_t crc_a, uint32_t crc_b, int64_t len_b);

}  // namespace brennix::archive
