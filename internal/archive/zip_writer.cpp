#include "internal/archive/zip_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "internal/base/async_writer.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace brennix::archive {
namespace {

using base::Error;

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kExtTimeExtraId = 0x5455;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // ZIP64
constexpr uint16_t kCreatorUnix = 3;
constexpr uint16_t kFlagUTF8 = 0x800;
constexpr uint16_t kFlagDescriptor = 0x8;  // CRC and sizes follow the data
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;
// Deflate can grow incompressible data slightly; files this close to 4 GiB get ZIP64 sizes in
// their local header already, since the header cannot grow once data follows it.
constexpr uint64_t kLocalZip64From = kMax32 - (16u << 20);
// A batch of whole files goes to a worker once it holds this much input or this many entries:
// enough to make handing it over cheap, few enough that the workers stay busy.
constexpr size_t kBatchBytes = kDeflateBlockSize;
constexpr size_t kBatchEntries = 1024;
// A block buffer: the history and a full block of input.
constexpr size_t kBlockBuffer = kDeflateWindow + kDeflateBlockSize;
// Filled output buffers waiting for the output thread: enough to ride over a slow write, few
// enough to keep memory flat.
constexpr size_t kOutQueueDepth = 4;
constexpr uint32_t kMsdosDir = 0x10;
constexpr uint32_t kMsdosReadOnly = 0x01;

void Put16(std::string& b, uint64_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& b, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool NeedsUTF8Flag(std::string_view name) {
  bool non_ascii = std::any_of(name.begin(), name.end(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return non_ascii && base::IsValidUTF8(name);
}

// MS-DOS date and time fields in local time, clamped to the range they can hold.
void DosDateTime(int64_t unix_sec, uint16_t* dos_date, uint16_t* dos_time) {
  base::CivilTime c = base::Time::FromUnix(unix_sec).Civil();
  if (c.year < 1980) {
    c = base::CivilTime{};
    c.year = 1980;
  } else if (c.year > 2107) {
    c = base::CivilTime{};
    c.year = 2107;
    c.month = 12;
    c.day = 31;
    c.hour = 23;
    c.minute = 59;
    c.second = 58;
  }
  *dos_date = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
  *dos_time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
}

// One whole entry of a batch: a directory, or a file with all its data.
struct BatchItem {
  ZipEntryInfo info;
  bool is_dir = false;
  std::string data;  // input, dropped once compressed
  uint64_t size = 0;
  std::string out;
  uint32_t crc = 0;
};

// A piece of the archive in the making, in archive order. Only batches holding a file and blocks
// need a worker; the rest are done as soon as they are made.
struct Job {
  enum Kind { kBatch, kStreamBegin, kBlock, kStreamEnd };
  Kind kind = kBatch;
  // kBatch
  std::vector<BatchItem> items;
  size_t batch_bytes = 0;
  bool batch_has_file = false;
  // kStreamBegin
  ZipEntryInfo info;
  // kBlock: the history (history_len bytes), then the block's input, data_len bytes in all; the
  // buffer itself is a full block long and goes back to the writer's pool once compressed.
  std::string data;
  size_t data_len = 0;
  size_t history_len = 0;
  uint64_t input_len = 0;
  bool last = false;
  std::string out;
  uint32_t crc = 0;

  Error err;
  bool needs_work = false;
  bool started = false;  // taken by a worker (guarded by the writer's mutex)
  bool done = false;     // guarded by the writer's mutex

  std::string_view history() const { return std::string_view(data).substr(0, history_len); }
  std::string_view input() const {
    return std::string_view(data.data() + history_len, data_len - history_len);
  }

  void Run(BlockCompressor& c, const std::function<Error()>& before) {
    if (before) {
      if (err = before(); err) return;
    }
    try {
      if (kind == kBlock) {
        input_len = input().size();
        crc = Crc32(0, input());
        err = c.Compress(history(), input(), last, out);
        return;
      }
      for (BatchItem& item : items) {
        if (item.is_dir) continue;
        item.size = item.data.size();
        item.crc = Crc32(0, item.data);
        err = c.Compress({}, item.data, true, item.out);
        std::string().swap(item.data);
        if (err) return;
      }
    } catch (const std::bad_alloc&) {
      err = Error::New("deflate: out of memory");
    }
  }
};

}  // namespace

struct ZipWriter::Impl {
  struct Entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    bool has_unix_time = false;
    uint32_t unix_time = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
    uint32_t external_attrs = 0;
  };

  Impl(base::Writer& o, const ZipOptions& options)
      : out(o),
        threads(std::max(1, options.threads)),
        buf(std::max<size_t>(options.buffer_size, 512), '\0') {}

  ~Impl() {
    StopWorkers();
    StopOutput();
  }

  void StopWorkers() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      queue.clear();
    }
    work_cv.notify_all();
    workers.clear();  // joins; a job a worker holds is finished first
  }

  // ---- Block buffers, reused so that the input of every block does not land in fresh pages ----

  std::string TakeBlockBuffer() {
    {
      std::lock_guard lock(mu);
      if (!free_blocks.empty()) {
        std::string b = std::move(free_blocks.back());
        free_blocks.pop_back();
        return b;
      }
    }
    return std::string(kBlockBuffer, '\0');
  }

  // With mu held.
  void RecycleLocked(std::string&& b) {
    if (b.size() == kBlockBuffer && free_blocks.size() < static_cast<size_t>(2 * threads + 2)) {
      free_blocks.push_back(std::move(b));
    }
  }

  // The same for the compressed output of blocks: taken by the worker, given back once written.
  std::string TakeOutBufferLocked() {
    if (free_outs.empty()) return {};
    std::string b = std::move(free_outs.back());
    free_outs.pop_back();
    return b;
  }

  void RecycleOut(std::string&& b) {
    b.clear();
    std::lock_guard lock(mu);
    if (free_outs.size() < static_cast<size_t>(2 * threads + 2)) free_outs.push_back(std::move(b));
  }

  // ---- Output, on the calling thread ----

  Error Fail(Error e) {
    if (!err) err = std::move(e);
    return err;
  }

  Error Flush() {
    if (used == 0) return {};
    if (threads > 1) return Hand();
    if (auto e = out.Write(std::span<const char>(buf.data(), used)).err; e) return Fail(e);
    flushed += used;
    used = 0;
    return {};
  }

  Error Append(std::string_view data) {
    if (err) return err;
    if (used + data.size() > buf.size()) {
      if (auto e = Flush(); e) return e;
      if (data.size() >= buf.size()) {
        if (threads > 1) {
          // Through the buffers, so that the output thread keeps the order.
          while (!data.empty()) {
            const size_t n = std::min(data.size(), buf.size() - used);
            std::memcpy(buf.data() + used, data.data(), n);
            used += n;
            data.remove_prefix(n);
            if (used == buf.size()) {
              if (auto e = Flush(); e) return e;
            }
          }
          return {};
        }
        if (auto e = out.Write(std::span<const char>(data)).err; e) return Fail(e);
        flushed += data.size();
        return {};
      }
    }
    std::memcpy(buf.data() + used, data.data(), data.size());
    used += data.size();
    return {};
  }

  // ---- Output thread (with workers): writing out, and whatever out does with the bytes
  // (digest, encryption), runs beside the thread that reads the input ----

  // Hands the filled buffer to the output thread and takes an empty one.
  Error Hand() {
    if (!output) output = std::make_unique<base::AsyncWriter>(out, kOutQueueDepth * buf.size());
    const size_t size = buf.size();
    buf.resize(used);
    Error e = output->Hand(std::move(buf));
    buf = output->TakeSpare();
    buf.resize(size);
    if (e) return Fail(e);
    flushed += used;
    used = 0;
    return {};
  }

  // Waits until everything handed over is written; the first failed write, if any.
  Error DrainOutput() { return output ? output->Flush() : Error(); }

  // Ends the output thread; what it still holds is dropped.
  void StopOutput() { output.reset(); }

  // The local header of an entry, complete (crc and sizes known) or, for a streamed file, with
  // a data descriptor to follow.
  // The entry's name moves into its record: the job that held it is done with it.
  Error WriteHeader(ZipEntryInfo&& info, bool is_dir, bool streamed, uint32_t crc,
                    uint64_t compressed, uint64_t uncompressed) {
    Entry e;
    e.name = std::move(info.name);
    e.method = is_dir ? kMethodStore : kMethodDeflate;
    e.flags = static_cast<uint16_t>((NeedsUTF8Flag(e.name) ? kFlagUTF8 : 0) |
                                    (streamed ? kFlagDescriptor : 0));
    if (info.dated) DosDateTime(info.mtime_sec, &e.dos_date, &e.dos_time);
    e.has_unix_time = info.dated && info.mtime_sec >= 0 && info.mtime_sec <= 0x7FFFFFFF;
    e.unix_time = static_cast<uint32_t>(e.has_unix_time ? info.mtime_sec : 0);
    e.offset = flushed + used;
    e.external_attrs = (info.mode << 16) | (is_dir ? kMsdosDir : 0) |
                       ((info.mode & 0200) == 0 ? kMsdosReadOnly : 0);
    e.crc = crc;
    e.compressed = compressed;
    e.uncompressed = uncompressed;

    bool zip64;
    if (streamed) {
      // Deflate can grow incompressible data slightly; files this close to 4 GiB get ZIP64
      // sizes in their descriptor, announced by the local header's ZIP64 field.
      zip64 = info.size_hint >= 0 && static_cast<uint64_t>(info.size_hint) >= kLocalZip64From;
      stream_zip64 = zip64;
    } else {
      zip64 = compressed >= kMax32 || uncompressed >= kMax32;
    }
    std::string extra;
    if (zip64) {
      Put16(extra, kZip64ExtraId);
      Put16(extra, 16);
      Put64(extra, streamed ? 0 : uncompressed);
      Put64(extra, streamed ? 0 : compressed);
    }
    if (e.has_unix_time) {
      Put16(extra, kExtTimeExtraId);
      Put16(extra, 5);
      extra.push_back(1);  // modification time present
      Put32(extra, e.unix_time);
    }
    std::string& h = header;
    h.clear();
    Put32(h, kLocalHeaderSig);
    Put16(h, zip64 ? kVersion45 : kVersion20);
    Put16(h, e.flags);
    Put16(h, e.method);
    Put16(h, e.dos_time);
    Put16(h, e.dos_date);
    Put32(h, streamed ? 0 : crc);
    Put32(h, zip64 ? kMax32 : (streamed ? 0 : compressed));
    Put32(h, zip64 ? kMax32 : (streamed ? 0 : uncompressed));
    Put16(h, e.name.size());
    Put16(h, extra.size());
    h += e.name;
    h += extra;
    if (auto perr = Append(h); perr) return perr;
    entries.push_back(std::move(e));
    return {};
  }

  Error WriteDescriptor() {
    Entry& e = entries.back();
    if (!stream_zip64 && (e.uncompressed >= kMax32 || e.compressed >= kMax32)) {
      return Fail(Error::New("zip: " + e.name + " grew past 4 GiB while it was archived"));
    }
    std::string d;
    Put32(d, kDescriptorSig);
    Put32(d, e.crc);
    if (stream_zip64) {
      Put64(d, e.compressed);
      Put64(d, e.uncompressed);
    } else {
      Put32(d, e.compressed);
      Put32(d, e.uncompressed);
    }
    return Append(d);
  }

  // Writes a finished job into the archive.
  Error Emit(Job& job) {
    if (job.err) return Fail(job.err);
    switch (job.kind) {
      case Job::kBatch:
        for (BatchItem& item : job.items) {
          if (item.is_dir) {
            if (auto e = WriteHeader(std::move(item.info), true, false, 0, 0, 0); e) return e;
            continue;
          }
          if (auto e = WriteHeader(std::move(item.info), false, false, item.crc, item.out.size(),
                                   item.size);
              e)
            return e;
          if (auto e = Append(item.out); e) return e;
        }
        return {};
      case Job::kStreamBegin:
        return WriteHeader(std::move(job.info), false, true, 0, 0, 0);
      case Job::kBlock: {
        Entry& e = entries.back();
        e.crc = e.uncompressed == 0 ? job.crc : Crc32Combine(e.crc, job.crc, job.input_len);
        e.uncompressed += job.input_len;
        e.compressed += job.out.size();
        return Append(job.out);
      }
      case Job::kStreamEnd:
        return WriteDescriptor();
    }
    return {};
  }

  // ---- Work in flight ----

  // Emits the jobs at the head of the line that are done; with wait, at least the first.
  Error EmitDone(bool wait) {
    while (!in_flight.empty()) {
      {
        std::unique_lock lock(mu);
        if (wait) {
          done_cv.wait(lock, [&] { return in_flight.front()->done; });
        } else if (!in_flight.front()->done) {
          return {};
        }
      }
      wait = false;
      std::unique_ptr<Job> job = std::move(in_flight.front());
      in_flight.pop_front();
      if (job->needs_work) --working;
      if (auto e = Emit(*job); e) return e;
      if (job->kind == Job::kBlock) RecycleOut(std::move(job->out));
      if (job->kind == Job::kBatch && free_items.size() < static_cast<size_t>(2 * threads + 2)) {
        job->items.clear();
        free_items.push_back(std::move(job->items));
      }
    }
    return {};
  }

  Error Dispatch(std::unique_ptr<Job> job) {
    if (err) return err;
    if (!job->needs_work) {
      job->done = true;
    } else if (threads == 1) {
      if (job->kind == Job::kBlock) {
        std::lock_guard lock(mu);
        job->out = TakeOutBufferLocked();
      }
      job->Run(local, before_work);
      job->done = true;
      if (job->kind == Job::kBlock) {
        std::lock_guard lock(mu);
        RecycleLocked(std::move(job->data));
      }
    } else {
      if (workers.empty()) {
        for (int i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
      }
      {
        std::lock_guard lock(mu);
        queue.push_back(job.get());
      }
      work_cv.notify_one();
    }
    if (job->needs_work) ++working;
    in_flight.push_back(std::move(job));
    return EmitDone(working >= 2 * threads);
  }

  void Work() {
    BlockCompressor c;
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        job = queue.front();
        queue.pop_front();
        job->started = true;
        if (job->kind == Job::kBlock) job->out = TakeOutBufferLocked();
      }
      job->Run(c, before_work);
      {
        std::lock_guard lock(mu);
        job->done = true;
        if (job->kind == Job::kBlock) RecycleLocked(std::move(job->data));
      }
      done_cv.notify_all();
    }
  }

  // ---- Building jobs ----

  Error FlushBatch() {
    if (!batch) return {};
    batch->needs_work = batch->batch_has_file;
    return Dispatch(std::move(batch));
  }

  Error AddToBatch(BatchItem item) {
    if (!batch) {
      batch = std::make_unique<Job>();
      batch->kind = Job::kBatch;
      if (!free_items.empty()) {
        batch->items = std::move(free_items.back());
        free_items.pop_back();
      }
    }
    batch->batch_bytes += item.data.size();
    batch->batch_has_file = batch->batch_has_file || !item.is_dir;
    batch->items.push_back(std::move(item));
    if (batch->batch_bytes >= kBatchBytes || batch->items.size() >= kBatchEntries) {
      return FlushBatch();
    }
    return {};
  }

  // A new block to fill, primed with the tail of the one before (if any).
  void StartFilling(const Job* before) {
    filling = std::make_unique<Job>();
    filling->kind = Job::kBlock;
    filling->needs_work = true;
    filling->data = TakeBlockBuffer();
    if (before != nullptr) {
      std::string_view prev = before->input();
      std::string_view tail = prev.substr(prev.size() - std::min(prev.size(), kDeflateWindow));
      std::memcpy(filling->data.data(), tail.data(), tail.size());
      filling->history_len = tail.size();
      filling->data_len = tail.size();
    }
  }

  // Sends the filled block off once more input shows that it is not the last one.
  Error SendFullBlock() {
    if (!stream_started) {
      if (auto e = FlushBatch(); e) return e;
      auto begin = std::make_unique<Job>();
      begin->kind = Job::kStreamBegin;
      begin->info = file_info;
      if (auto e = Dispatch(std::move(begin)); e) return e;
      stream_started = true;
    }
    auto full = std::move(filling);
    StartFilling(full.get());
    return Dispatch(std::move(full));
  }

  Error CheckInFile() {
    if (err) return err;
    if (!in_file) return Fail(Error::New("zip: data written outside a file entry"));
    return {};
  }

  Error CheckStart(const ZipEntryInfo& info) {
    if (err) return err;
    if (closed || in_file) return Fail(Error::New("zip: entry started out of order"));
    if (info.name.empty() || info.name.size() > kMax16) {
      return Error::New("zip: invalid entry name length");  // not sticky: nothing was written
    }
    return {};
  }

  Error WriteCentralDirectory() {
    const uint64_t cd_offset = flushed + used;
    std::string h;
    for (const Entry& e : entries) {
      const bool big_sizes = e.uncompressed >= kMax32 || e.compressed >= kMax32;
      const bool big_offset = e.offset >= kMax32;
      std::string extra;
      if (big_sizes || big_offset) {
        std::string z;
        if (big_sizes) {
          Put64(z, e.uncompressed);
          Put64(z, e.compressed);
        }
        if (big_offset) Put64(z, e.offset);
        Put16(extra, kZip64ExtraId);
        Put16(extra, z.size());
        extra += z;
      }
      if (e.has_unix_time) {
        Put16(extra, kExtTimeExtraId);
        Put16(extra, 5);
        extra.push_back(1);
        Put32(extra, e.unix_time);
      }
      const uint16_t version = (big_sizes || big_offset) ? kVersion45 : kVersion20;
      h.clear();
      Put32(h, kCentralHeaderSig);
      Put16(h, (kCreatorUnix << 8) | version);
      Put16(h, version);
      Put16(h, e.flags);
      Put16(h, e.method);
      Put16(h, e.dos_time);
      Put16(h, e.dos_date);
      Put32(h, e.crc);
      Put32(h, big_sizes ? kMax32 : e.compressed);
      Put32(h, big_sizes ? kMax32 : e.uncompressed);
      Put16(h, e.name.size());
      Put16(h, extra.size());
      Put16(h, 0);  // comment
      Put16(h, 0);  // disk
      Put16(h, 0);  // internal attributes
      Put32(h, e.external_attrs);
      Put32(h, big_offset ? kMax32 : e.offset);
      h += e.name;
      h += extra;
      if (auto perr = Append(h); perr) return perr;
    }
    const uint64_t cd_end = flushed + used;
    const uint64_t cd_size = cd_end - cd_offset;
    const uint64_t count = entries.size();
    h.clear();
    if (count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32) {
      Put32(h, kZip64EndSig);
      Put64(h, 44);  // size of the rest of this record
      Put16(h, (kCreatorUnix << 8) | kVersion45);
      Put16(h, kVersion45);
      Put32(h, 0);
      Put32(h, 0);
      Put64(h, count);
      Put64(h, count);
      Put64(h, cd_size);
      Put64(h, cd_offset);
      Put32(h, kZip64LocatorSig);
      Put32(h, 0);
      Put64(h, cd_end);
      Put32(h, 1);
    }
    Put32(h, kEndSig);
    Put16(h, 0);
    Put16(h, 0);
    Put16(h, std::min(count, kMax16));
    Put16(h, std::min(count, kMax16));
    Put32(h, std::min(cd_size, kMax32));
    Put32(h, std::min(cd_offset, kMax32));
    Put16(h, 0);
    if (auto perr = Append(h); perr) return perr;
    return Flush();
  }

  base::Writer& out;
  const int threads;
  std::function<Error()> before_work;
  std::string buf;
  size_t used = 0;
  uint64_t flushed = 0;  // output offset of buf[0]
  Error err;
  std::deque<Entry> entries;  // no moves of the entries so far as the archive grows
  std::string header;         // the header being built, reused entry after entry
  int64_t added = 0;          // entries accepted, written or not
  bool closed = false;

  // The file being streamed.
  bool in_file = false;
  ZipEntryInfo file_info;
  bool stream_started = false;  // its header is on its way, so its blocks are too
  bool stream_zip64 = false;    // its descriptor carries 8-byte sizes (emitter side)
  std::unique_ptr<Job> filling;
  std::unique_ptr<Job> batch;

  BlockCompressor local;
  std::deque<std::unique_ptr<Job>> in_flight;  // archive order
  int working = 0;                             // jobs in flight that need a worker

  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<Job*> queue;  // waiting for a worker
  bool stopping = false;
  std::vector<std::jthread> workers;
  std::vector<std::string> free_blocks;  // guarded by mu
  std::vector<std::string> free_outs;    // guarded by mu
  // Item lists of batches written, kept with their room: a fresh list per batch lands in fresh
  // pages, and on a tree of small files there are thousands of batches. Calling thread only.
  std::vector<std::vector<BatchItem>> free_items;

  std::unique_ptr<base::AsyncWriter> output;  // last member: stopped first on destruction
};

ZipWriter::ZipWriter(base::Writer& out, const ZipOptions& options)
    : impl_(std::make_unique<Impl>(out, options)) {}

ZipWriter::~ZipWriter() = default;

int64_t ZipWriter::entry_count() const { return impl_->added; }

void ZipWriter::SetBeforeWork(std::function<Error()> fn) { impl_->before_work = std::move(fn); }

Error ZipWriter::AddDirectory(const ZipEntryInfo& info) {
  Impl& d = *impl_;
  if (auto err = d.CheckStart(info); err) return err;
  ++d.added;
  BatchItem item;
  item.info = info;
  item.is_dir = true;
  return d.AddToBatch(std::move(item));
}

Error ZipWriter::AddFile(const ZipEntryInfo& info, std::string data) {
  Impl& d = *impl_;
  if (data.size() > kDeflateBlockSize) {
    // Too large for one piece of work: its blocks are spread over the workers.
    if (auto err = BeginFile(info); err) return err;
    if (auto err = WriteData(data); err) return err;
    return EndFile();
  }
  if (auto err = d.CheckStart(info); err) return err;
  ++d.added;
  BatchItem item;
  item.info = info;
  item.data = std::move(data);
  return d.AddToBatch(std::move(item));
}

Error ZipWriter::BeginFile(const ZipEntryInfo& info) {
  Impl& d = *impl_;
  if (auto err = d.CheckStart(info); err) return err;
  ++d.added;
  d.in_file = true;
  d.file_info = info;
  d.stream_started = false;
  d.StartFilling(nullptr);
  return {};
}

Error ZipWriter::WriteData(std::string_view data) {
  Impl& d = *impl_;
  if (auto err = d.CheckInFile(); err) return err;
  while (!data.empty()) {
    if (d.filling->input().size() == kDeflateBlockSize) {
      if (auto err = d.SendFullBlock(); err) return err;
    }
    Job& f = *d.filling;
    const size_t n = std::min(data.size(), kDeflateBlockSize - f.input().size());
    std::memcpy(f.data.data() + f.data_len, data.data(), n);
    f.data_len += n;
    data.remove_prefix(n);
  }
  return {};
}

Error ZipWriter::WriteDataFrom(base::Reader& in) {
  Impl& d = *impl_;
  if (auto err = d.CheckInFile(); err) return err;
  for (;;) {
    if (d.filling->input().size() == kDeflateBlockSize) {
      if (auto err = d.SendFullBlock(); err) return err;
    }
    Job& f = *d.filling;
    const size_t room = kDeflateBlockSize - f.input().size();
    auto [n, rerr] = in.Read(std::span<char>(f.data.data() + f.data_len, room));
    f.data_len += n;
    if (base::Is(rerr, base::ErrEOF)) return {};
    if (rerr) return rerr;
  }
}

Error ZipWriter::EndFile() {
  Impl& d = *impl_;
  if (d.err) return d.err;
  if (!d.in_file) return d.Fail(Error::New("zip: no file entry to end"));
  d.in_file = false;
  auto last = std::move(d.filling);
  if (!d.stream_started) {
    // The whole file fitted into one block: it goes as a whole entry.
    BatchItem item;
    item.info = d.file_info;
    item.data = std::string(last->input());
    {
      std::lock_guard lock(d.mu);
      d.RecycleLocked(std::move(last->data));
    }
    return d.AddToBatch(std::move(item));
  }
  last->last = true;
  if (auto err = d.Dispatch(std::move(last)); err) return err;
  auto end = std::make_unique<Job>();
  end->kind = Job::kStreamEnd;
  return d.Dispatch(std::move(end));
}

Error ZipWriter::Close() {
  Impl& d = *impl_;
  if (d.err) return d.err;
  if (d.closed) return {};
  if (d.in_file) return d.Fail(Error::New("zip: close inside a file entry"));
  if (auto err = d.FlushBatch(); err) return err;
  while (!d.in_flight.empty()) {
    if (auto err = d.EmitDone(true); err) return err;
  }
  d.closed = true;
  d.StopWorkers();
  if (auto err = d.WriteCentralDirectory(); err) return err;
  if (auto err = d.DrainOutput(); err) return d.Fail(err);
  d.StopOutput();
  return {};
}

void ZipWriter::Abort() {
  Impl& d = *impl_;
  d.StopWorkers();
  d.StopOutput();
  (void)d.Fail(Error::New("zip: archive abandoned"));
}

}  // namespace brennix::archive
