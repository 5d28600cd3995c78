/*
 * Moves buffers from callers to one worker thread through a queue guarded by mu_. Write and Hand
 * wait for room, then append; Run pops the front buffer, writes it to out_ unlocked and wakes the
 * waiters. The first error stays in err_, where later calls find it.
 */
#include "internal/base/async_writer.h"

#include <utility>

namespace brennix::base {

namespace {
constexpr size_t kSpareBuffers = 4;
}  // namespace

AsyncWriter::AsyncWriter(Writer& out, size_t max_queued)
    : out_(out), max_queued_(max_queued), thread_([this] { Run(); }) {}

AsyncWriter::~AsyncWriter() {
  {
    // Under the lock, so that Run cannot miss stop_ between its check and its sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  work_cv_.notify_all();
  thread_ = {};  // joins
}

Error AsyncWriter::WaitForRoom(std::unique_lock<std::mutex>& lock, size_t size) {
  // queued_ still counts the buffer being written, but an empty queue admits any size: with a
  // bound of 8, 8 being written and 8 more make 16.
  room_cv_.wait(lock, [&] { return err_ || queue_.empty() || queued_ + size <= max_queued_; });
  return err_;
}

void AsyncWriter::Queue(std::unique_lock<std::mutex>& lock, std::string data) {
  queued_ += data.size();
  // Run sleeps only on an empty queue, so later buffers need no notify.
  const bool wake = queue_.empty();
  queue_.push_back(std::move(data));
  lock.unlock();
  if (wake) work_cv_.notify_one();
}

IoResult AsyncWriter::Write(std::span<const char> buf) {
  std::unique_lock lock(mu_);
  if (auto err = WaitForRoom(lock, buf.size()); err) return {0, err};
  std::string data;
  if (!spare_.empty()) {
    data = std::move(spare_.back());
    spare_.pop_back();
  }
  data.assign(buf.data(), buf.size());
  Queue(lock, std::move(data));
  return {buf.size(), {}};
}

Error AsyncWriter::Hand(std::string data) {
  std::unique_lock lock(mu_);
  if (auto err = WaitForRoom(lock, data.size()); err) return err;
  Queue(lock, std::move(data));
  return {};
}

std::string AsyncWriter::TakeSpare() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  std::string data = std::move(spare_.back());
  spare_.pop_back();
  return data;
}

Error AsyncWriter::Flush() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: Run has already popped the buffer it is still writing.
  room_cv_.wait(lock, [&] { return err_ || (queue_.empty() && !busy_); });
  return err_;
}

void AsyncWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::string data = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Error err = out_.Write(std::span<const char>(data.data(), data.size())).err;
    lock.lock();
    busy_ = false;
    queued_ -= data.size();
    if (err && !err_) err_ = std::move(err);
    if (err_) {  // nothing after a failed write reaches out
      queue_.clear();
      queued_ = 0;
    }
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(data));
    room_cv_.notify_all();
  }
}

}  // namespace brennix::base
