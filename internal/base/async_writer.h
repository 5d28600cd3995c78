// A writer that hands its writes to a thread of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"

namespace brennix::base {

// Passes everything written on to out, in order, on a thread of its own: what out does with the
// bytes (a digest, encryption, a file write) runs beside the caller's own work. Write copies buf
// and returns at once, unless max_queued bytes already wait (one write is always taken, whatever
// its size); a caller that fills buffers of its own hands them over whole instead (Hand) and
// takes written ones back (TakeSpare). out's first error is returned by a later call, and every
// call after it fails with it; nothing written after the failed write reaches out. Destruction
// drops what was not written yet and stops the thread: for output being abandoned; call Flush
// first to keep it.
class AsyncWriter : public Writer {
 public:
  static constexpr size_t kMaxQueued = 8 << 20;

  explicit AsyncWriter(Writer& out, size_t max_queued = kMaxQueued);
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  ~AsyncWriter() override;

  IoResult Write(std::span<const char> buf) override;
  // Queues data as it is, without a copy.
  Error Hand(std::string data);
  // A buffer already written, for the next Hand (empty when none is kept).
  std::string TakeSpare();
  // Waits until everything written reached out; out's first error, if any.
  Error Flush();

 private:
  // With mu_ held: waits for room for size bytes; the first error, if any.
  Error WaitForRoom(std::unique_lock<std::mutex>& lock, size_t size);
  void Queue(std::unique_lock<std::mutex>& lock, std::string data);
  void Run();

  Writer& out_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // something queued, or stop
  std::condition_variable room_cv_;  // a buffer written, or an error
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // written buffers kept for reuse
  size_t queued_ = 0;               // bytes in queue_
  bool busy_ = false;               // the thread writes a buffer taken from queue_
  bool stop_ = false;
  Error err_;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace brennix::base
