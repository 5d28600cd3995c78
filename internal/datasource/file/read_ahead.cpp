#include "internal/datasource/file/read_ahead.h"

#include <algorithm>
#include <span>
#include <utility>

namespace brennix::datasource::file {

base::Error ReadHead(platform::File& in, int64_t size, size_t limit, FileHead& head) {
  head.complete = false;
  size_t cap = static_cast<size_t>(std::clamp<int64_t>(size, 0, static_cast<int64_t>(limit))) + 1;
  head.data.resize(cap);
  size_t got = 0;
  for (;;) {
    if (got == cap) {
      if (cap == limit + 1) break;
      cap = std::min(cap * 2, limit + 1);
      head.data.resize(cap);
    }
    auto [n, err] = in.Read(std::span<char>(head.data.data() + got, cap - got));
    got += n;
    if (base::Is(err, base::ErrEOF)) {
      head.complete = true;
      break;
    }
    if (err) return err;
  }
  head.data.resize(got);
  return {};
}

ReadAhead::ReadAhead(size_t head_limit, int threads) : head_limit_(head_limit), slots_(kWindow) {
  for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
}

ReadAhead::ReadAhead(std::vector<Item> items, size_t head_limit, int threads)
    : ReadAhead(head_limit, static_cast<int>(std::min<size_t>(
                                static_cast<size_t>(std::max(threads, 0)), items.size()))) {
  Add(std::move(items));
  Finish();
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  room_cv_.notify_all();
  threads_.clear();  // joins
}

void ReadAhead::Add(std::vector<Item> items) {
  if (items.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (Item& item : items) {
      paths_.push_back(std::move(item.path));
      sizes_.push_back(item.size);
    }
  }
  if (!threads_.empty()) room_cv_.notify_all();
}

void ReadAhead::Finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  room_cv_.notify_all();
}

int64_t ReadAhead::Cost(size_t i) const {
  return std::clamp<int64_t>(sizes_[i], 0, static_cast<int64_t>(head_limit_)) + 1;
}

OpenedFile ReadAhead::Open(const std::string& path, int64_t size) const {
  OpenedFile out;
  auto in = platform::File::OpenWith(path, platform::kOpenRead | platform::kOpenNoFollow);
  if (!in) {
    out.err = in.error();
    return out;
  }
  if (auto err = ReadHead(*in, size, head_limit_, out.head); err) {
    out.err = std::move(err);
    out.head = {};
    return out;
  }
  if (out.head.complete) {
    out.close_err = in->Close();
  } else {
    out.file.emplace(std::move(*in));
  }
  return out;
}

void ReadAhead::Work() {
  std::vector<std::pair<std::string, int64_t>> claimed;
  std::vector<OpenedFile> done;
  std::unique_lock lock(mu_);
  for (;;) {
    // A run of files is claimed and published in one go: a hand-over per file costs more than
    // opening a small one.
    auto room = [&] {
      return next_ < taken_ + kWindow && (next_ == taken_ || in_flight_ + Cost(next_) <= kBudget);
    };
    ++idle_;
    room_cv_.wait(lock, [&] {
      return stop_ || (finished_ && next_ >= paths_.size()) || (next_ < paths_.size() && room());
    });
    --idle_;
    if (stop_ || next_ >= paths_.size()) return;
    const size_t first = next_;
    do {
      in_flight_ += Cost(next_);
      claimed.emplace_back(std::move(paths_[next_]), sizes_[next_]);
      ++next_;
    } while (next_ - first < kRun && next_ < paths_.size() && room());
    lock.unlock();
    for (auto& [path, size] : claimed) done.push_back(Open(path, size));
    claimed.clear();
    lock.lock();
    for (size_t k = 0; k < done.size(); ++k) {
      Slot& slot = slots_[(first + k) % kWindow];
      slot.opened = std::move(done[k]);
      slot.ready = true;
    }
    done.clear();
    if (waiting_) ready_cv_.notify_one();
  }
}

OpenedFile ReadAhead::Take() {
  std::unique_lock lock(mu_);
  const size_t i = taken_;
  if (threads_.empty()) {
    ++taken_;
    const std::string path = std::move(paths_[i]);
    const int64_t size = sizes_[i];
    lock.unlock();
    return Open(path, size);
  }
  Slot& slot = slots_[i % kWindow];
  if (!slot.ready) {
    waiting_ = true;
    ready_cv_.wait(lock, [&] { return slot.ready; });
    waiting_ = false;
  }
  OpenedFile out = std::move(slot.opened);
  slot.opened = {};
  slot.ready = false;
  in_flight_ -= Cost(i);
  ++taken_;
  // Idle threads are woken once a run's worth of room is free, or at once when the caller is
  // about to wait for a file nobody has claimed.
  const bool wake = idle_ > 0 && (taken_ % kRun == 0 || next_ <= taken_);
  lock.unlock();
  if (wake) room_cv_.notify_all();
  return out;
}

}  // namespace brennix::datasource::file
