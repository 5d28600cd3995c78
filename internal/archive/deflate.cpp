#include "internal/archive/deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/cpu.h"

namespace brennix::archive {
namespace {

using base::Error;

// Below this a block need only come out smaller than its stored form.
constexpr size_t kProbeFrom = 4096;
constexpr size_t kStoredMax = 65535;  // largest stored block
// A whole input below this (a small file) is deflated at ISA-L's level 2: on such inputs level 3
// spends most of its time starting a stream, and level 2 writes about 1 % more in two thirds of
// the time.
constexpr size_t kSmallWhole = 64 * 1024;
// Inputs from this size on are probed before they are deflated, and stored without trying when
// the probe finds nothing to save: on random data level 3 runs at a fifth of level 1's speed, and
// its full try of a block that is then stored cost more than all the rest of the block's way into
// the archive. The probe deflates a few samples of kProbeSample bytes spread over the input at
// level 1, which finds ordinary redundancy on the first sample of a text; level 1 misses repeats
// more than a few KiB apart, so when no sample shrinks, the first is tried once more at level 3.
// A sample is twice deflate's window, so that repeats as far apart as a match reaches show in it.
constexpr size_t kProbeSample = 64 * 1024;
constexpr size_t kProbeMaxSamples = 4;

// Deflate's stored blocks holding in; the final one is marked last when the stream ends here.
// Starts and ends on a byte boundary, as every block of ours does.
void AppendStored(std::string_view in, bool last, std::string& out) {
  do {
    const size_t n = std::min(in.size(), kStoredMax);
    const bool final_piece = n == in.size();
    out.push_back(static_cast<char>(last && final_piece ? 1 : 0));
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(in.data(), n);
    in.remove_prefix(n);
  } while (!in.empty());
}

// Bytes of in written as stored blocks.
size_t StoredSize(size_t n) {
  return n + 5 * std::max<size_t>(1, (n + kStoredMax - 1) / kStoredMax);
}

// What compresses one block: an ISA-L stream state and its level buffer, reused block after
// block.
class Compressor {
 public:
  Compressor() : level_buf_(ISAL_DEF_LVL3_DEFAULT), probe_buf_(ISAL_DEF_LVL1_DEFAULT) {}
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Compresses in, primed with history, into out (replaced).
  Error Compress(std::string_view history, std::string_view in, bool last, std::string& out) {
    // A block that deflate cannot shrink by 1 % is stored: deflate would spend its time on such
    // data for next to nothing. Where the probe already shows that, deflate is not tried at all.
    // A small input takes whichever form is smaller.
    if (in.size() >= kProbeSample && !AnySampleShrinks(in)) {
      out.clear();
      AppendStored(in, last, out);
      return {};
    }
    const size_t limit =
        in.size() >= kProbeFrom ? in.size() - in.size() / 100 : StoredSize(in.size());
    out.resize(limit);
    isal_zstream s;
    isal_deflate_init(&s);
    s.level = history.empty() && last && in.size() < kSmallWhole ? 2 : 3;
    s.level_buf = level_buf_.data();
    s.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    if (!history.empty() &&
        isal_deflate_set_dict(&s, reinterpret_cast<uint8_t*>(const_cast<char*>(history.data())),
                              static_cast<uint32_t>(history.size())) != COMP_OK) {
      return Error::New("deflate: dictionary refused");
    }
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uint32_t>(in.size());
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = static_cast<uint32_t>(out.size());
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    const int rc = isal_deflate(&s);
    // Output that does not fit below the limit means no saving worth having.
    const bool whole = rc == COMP_OK && s.avail_in == 0 && s.avail_out > 0 &&
                       (!last || s.internal_state.state == ZSTATE_END);
    if (whole) {
      out.resize(out.size() - s.avail_out);
      return {};
    }
    out.clear();
    AppendStored(in, last, out);
    return {};
  }

 private:
  // Whether deflate saves at least 1 % on one of the samples of in (at least kProbeSample
  // bytes): up to kProbeMaxSamples of them, the first at its start, the last at its end and the
  // rest evenly between. Samples are taken without history, so the answer depends on in alone.
  bool AnySampleShrinks(std::string_view in) {
    const size_t count = std::min(kProbeMaxSamples, in.size() / kProbeSample);
    for (size_t i = 0; i < count; ++i) {
      const size_t at = count == 1 ? 0 : i * (in.size() - kProbeSample) / (count - 1);
      if (SampleShrinks(in.substr(at, kProbeSample), 1)) return true;
    }
    return SampleShrinks(in.substr(0, kProbeSample), 3);
  }

  bool SampleShrinks(std::string_view sample, int level) {
    const size_t limit = sample.size() - sample.size() / 100;
    if (probe_out_.size() < limit) probe_out_.resize(limit);
    std::vector<uint8_t>& buf = level == 1 ? probe_buf_ : level_buf_;
    isal_zstream s;
    isal_deflate_init(&s);
    s.level = static_cast<uint32_t>(level);
    s.level_buf = buf.data();
    s.level_buf_size = static_cast<uint32_t>(buf.size());
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(sample.data()));
    s.avail_in = static_cast<uint32_t>(sample.size());
    s.next_out = reinterpret_cast<uint8_t*>(probe_out_.data());
    s.avail_out = static_cast<uint32_t>(limit);
    s.end_of_stream = 1;
    s.flush = NO_FLUSH;
    const int rc = isal_deflate(&s);
    return rc == COMP_OK && s.avail_in == 0 && s.avail_out > 0 &&
           s.internal_state.state == ZSTATE_END;
  }

  std::vector<uint8_t> level_buf_;
  std::vector<uint8_t> probe_buf_;
  std::string probe_out_;
};

}  // namespace

int DefaultDeflateThreads() { return std::max(1, platform::UsableCPUCount()); }

struct BlockCompressor::Impl {
  Compressor c;
};

BlockCompressor::BlockCompressor() : impl_(std::make_unique<Impl>()) {}
BlockCompressor::~BlockCompressor() = default;

Error BlockCompressor::Compress(std::string_view history, std::string_view in, bool last,
                                std::string& out) {
  return impl_->c.Compress(history, in, last, out);
}

uint32_t Crc32(uint32_t crc, std::string_view data) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

uint32_t Crc32Combine(uint32_t crc_a, uint32_t crc_b, int64_t len_b) {
  return static_cast<uint32_t>(crc32_combine(crc_a, crc_b, static_cast<z_off_t>(len_b)));
}

}  // namespace brennix::archive
