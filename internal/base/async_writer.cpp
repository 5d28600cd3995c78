#include "internal/base/async_writer.h"

#include <utility>

namespace brennix::base {

namespace {
constexpr size_t kSpareBuffers = 4;
}  // namespace

AsyncWriter::AsyncWriter(Writer& out) : out_(out), thread_([this] { Run(); }) {}

AsyncWriter::~AsyncWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  work_cv_.notify_all();
  thread_ = {};  // joins
}

IoResult AsyncWriter::Write(std::span<const char> buf) {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return err_ || queue_.empty() || queued_ + buf.size() <= kMaxQueued; });
  if (err_) return {0, err_};
  std::string data;
  if (!spare_.empty()) {
    data = std::move(spare_.back());
    spare_.pop_back();
  }
  data.assign(buf.data(), buf.size());
  queued_ += data.size();
  const bool wake = queue_.empty();
  queue_.push_back(std::move(data));
  lock.unlock();
  if (wake) work_cv_.notify_one();
  return {buf.size(), {}};
}

Error AsyncWriter::Flush() {
  std::unique_lock lock(mu_);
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
