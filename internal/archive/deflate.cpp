#include "internal/archive/deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brennix::archive {
namespace {

using base::Error;

constexpr size_t kHistory = 32 * 1024;  // deflate's window
// Below this a block goes straight to zlib: the probe would cost more than it could save.
constexpr size_t kProbeFrom = 4096;
constexpr size_t kStoredMax = 65535;  // largest stored block

Error ZlibError(const char* op, int code, const z_stream& zs) {
  std::string text = std::string("deflate ") + op + ": ";
  text += zs.msg != nullptr ? zs.msg : ("zlib error " + std::to_string(code));
  return Error::New(text);
}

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

// What compresses one block: a zlib stream and an ISA-L probe, reused block after block. Each
// thread has its own.
class BlockCompressor {
 public:
  BlockCompressor() : isal_level_(ISAL_DEF_LVL1_DEFAULT) {}
  ~BlockCompressor() {
    if (zlib_ready_) deflateEnd(&zs_);
  }
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // Compresses in, primed with history, into out (replaced).
  Error Compress(std::string_view history, std::string_view in, bool last, std::string& out) {
    out.clear();
    if (in.size() >= kProbeFrom && !Shrinks(history, in, last)) {
      AppendStored(in, last, out);
      return {};
    }
    return Deflate(history, in, last, out);
  }

 private:
  // Whether ISA-L's fastest level saves at least 1 % of the block.
  bool Shrinks(std::string_view history, std::string_view in, bool last) {
    const size_t limit = in.size() - in.size() / 100;
    probe_.resize(limit);
    isal_zstream s;
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = isal_level_.data();
    s.level_buf_size = static_cast<uint32_t>(isal_level_.size());
    if (!history.empty()) {
      isal_deflate_set_dict(&s, reinterpret_cast<uint8_t*>(const_cast<char*>(history.data())),
                            static_cast<uint32_t>(history.size()));
    }
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uint32_t>(in.size());
    s.next_out = probe_.data();
    s.avail_out = static_cast<uint32_t>(probe_.size());
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    // Output that does not fit below the limit means no saving worth having.
    if (isal_deflate(&s) != COMP_OK) return true;  // zlib decides on its own
    return s.avail_in == 0 && s.avail_out > 0 &&
           (last ? s.internal_state.state == ZSTATE_END : true);
  }

  Error Deflate(std::string_view history, std::string_view in, bool last, std::string& out) {
    if (!zlib_ready_) {
      int rc =
          deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) return ZlibError("init", rc, zs_);
      zlib_ready_ = true;
    } else if (int rc = deflateReset(&zs_); rc != Z_OK) {
      return ZlibError("reset", rc, zs_);
    }
    if (!history.empty()) {
      int rc = deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(history.data()),
                                    static_cast<uInt>(history.size()));
      if (rc != Z_OK) return ZlibError("dictionary", rc, zs_);
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    size_t produced = 0;
    out.resize(deflateBound(&zs_, in.size()) + 64);
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs_.avail_out = static_cast<uInt>(out.size() - produced);
      int rc = deflate(&zs_, flush);
      produced = out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError("write", rc, zs_);
      // A flush is complete once it leaves room in the output.
      if (!last && zs_.avail_in == 0 && zs_.avail_out > 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(produced);
    return {};
  }

  z_stream zs_{};
  bool zlib_ready_ = false;
  std::vector<uint8_t> isal_level_;
  std::vector<uint8_t> probe_;
};

// One block of input on its way through a worker.
struct Block {
  std::string data;  // the history (history_len bytes), then the block's input
  size_t history_len = 0;
  bool last = false;
  std::string out;
  uint32_t crc = 0;
  Error err;
  bool started = false;  // taken by a worker (guarded by the deflater's mutex)
  bool done = false;     // guarded by the deflater's mutex

  std::string_view history() const { return std::string_view(data).substr(0, history_len); }
  std::string_view input() const { return std::string_view(data).substr(history_len); }

  void CompressWith(BlockCompressor& c) {
    std::string_view in = input();
    crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    err = c.Compress(history(), in, last, out);
  }
};

}  // namespace

int DefaultDeflateThreads() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

struct Deflater::Impl {
  explicit Impl(int n) : threads(std::max(1, n)) {}

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      queue.clear();
    }
    work_cv.notify_all();
    workers.clear();  // joins
  }

  std::unique_ptr<Block> NewBlock() {
    if (spare.empty()) return std::make_unique<Block>();
    auto b = std::move(spare.back());
    spare.pop_back();
    b->data.clear();
    b->history_len = 0;
    b->last = false;
    b->err = Error();
    b->started = false;
    b->done = false;
    return b;
  }

  void Recycle(std::unique_ptr<Block> b) { spare.push_back(std::move(b)); }

  // A new block to fill, primed with the tail of the one before (if any).
  void StartFilling(const Block* before) {
    filling = NewBlock();
    if (before != nullptr) {
      std::string_view prev = before->input();
      std::string_view tail = prev.substr(prev.size() - std::min(prev.size(), kHistory));
      filling->data.assign(tail);
      filling->history_len = tail.size();
    }
    filling->data.reserve(filling->history_len + kDeflateBlockSize);
  }

  // Passes a finished block's output on, in stream order.
  Error Emit(std::unique_ptr<Block> b, const DeflateSink& sink) {
    Error err = b->err;
    if (!err) {
      const size_t n = b->input().size();
      crc = static_cast<uint32_t>(crc32_combine(crc, b->crc, static_cast<z_off_t>(n)));
      if (!b->out.empty()) err = sink(b->out);
    }
    Recycle(std::move(b));
    return err;
  }

  // Emits the blocks at the head of the line that are done; with wait, at least the first.
  Error EmitDone(bool wait, const DeflateSink& sink) {
    for (;;) {
      if (in_flight.empty()) return {};
      {
        std::unique_lock lock(mu);
        if (wait) {
          done_cv.wait(lock, [&] { return in_flight.front()->done; });
        } else if (!in_flight.front()->done) {
          return {};
        }
      }
      wait = false;
      auto b = std::move(in_flight.front());
      in_flight.pop_front();
      if (auto err = Emit(std::move(b), sink); err) return err;
    }
  }

  Error Dispatch(std::unique_ptr<Block> b, const DeflateSink& sink) {
    // Alone in flight and last, or with no workers to share with: compressed right here.
    if (threads == 1 || (b->last && in_flight.empty())) {
      b->CompressWith(local);
      return Emit(std::move(b), sink);
    }
    if (workers.empty()) {
      for (int i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
    }
    {
      std::lock_guard lock(mu);
      queue.push_back(b.get());
    }
    in_flight.push_back(std::move(b));
    work_cv.notify_one();
    const bool full = in_flight.size() >= 2 * static_cast<size_t>(threads);
    return EmitDone(full, sink);
  }

  void Work() {
    BlockCompressor c;
    for (;;) {
      Block* b;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        b = queue.front();
        queue.pop_front();
        b->started = true;
      }
      b->CompressWith(c);
      {
        std::lock_guard lock(mu);
        b->done = true;
      }
      done_cv.notify_all();
    }
  }

  // Drops the stream's blocks, once no worker holds one any more.
  void Drain() {
    {
      std::unique_lock lock(mu);
      queue.clear();
      done_cv.wait(lock, [&] {
        return std::all_of(in_flight.begin(), in_flight.end(),
                           [](const auto& b) { return !b->started || b->done; });
      });
    }
    while (!in_flight.empty()) {
      Recycle(std::move(in_flight.front()));
      in_flight.pop_front();
    }
    if (filling) Recycle(std::move(filling));
  }

  const int threads;
  BlockCompressor local;
  std::unique_ptr<Block> filling;
  std::deque<std::unique_ptr<Block>> in_flight;  // stream order
  std::vector<std::unique_ptr<Block>> spare;
  uint32_t crc = 0;
  Error err;

  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<Block*> queue;  // waiting for a worker
  bool stopping = false;
  std::vector<std::jthread> workers;  // last: joined first
};

Deflater::Deflater(int threads) : impl_(std::make_unique<Impl>(threads)) { Reset(); }

Deflater::~Deflater() = default;

void Deflater::Reset() {
  impl_->Drain();
  impl_->crc = 0;
  impl_->err = Error();
  impl_->StartFilling(nullptr);
}

Error Deflater::Write(std::string_view data, const DeflateSink& sink) {
  Impl& d = *impl_;
  if (d.err) return d.err;
  while (!data.empty()) {
    // A full block is sent off only once more input shows it is not the last.
    if (d.filling->input().size() == kDeflateBlockSize) {
      auto full = std::move(d.filling);
      d.StartFilling(full.get());
      if (auto err = d.Dispatch(std::move(full), sink); err) return d.err = err;
    }
    const size_t n = std::min(data.size(), kDeflateBlockSize - d.filling->input().size());
    d.filling->data.append(data.data(), n);
    data.remove_prefix(n);
  }
  return {};
}

Error Deflater::Finish(const DeflateSink& sink) {
  Impl& d = *impl_;
  if (d.err) return d.err;
  if (!d.filling) return d.err = Error::New("deflate: stream already finished");
  auto last = std::move(d.filling);
  last->last = true;
  if (auto err = d.Dispatch(std::move(last), sink); err) return d.err = err;
  while (!d.in_flight.empty()) {
    if (auto err = d.EmitDone(true, sink); err) return d.err = err;
  }
  return {};
}

uint32_t Deflater::crc32() const { return impl_->crc; }

}  // namespace brennix::archive
