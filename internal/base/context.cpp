#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace brennix::base {

const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// now + d, saturated so that a huge timeout means "never".
Context::Clock::time_point After(std::chrono::nanoseconds d) {
  auto now = Context::Clock::now();
  auto room = Context::Clock::time_point::max() - now;
  if (d >= room) return Context::Clock::time_point::max();
  return now + std::chrono::duration_cast<Context::Clock::duration>(d);
}

// One thread for every deadline in the process. Entries hold weak references, so a context that
// is dropped before its deadline costs nothing when the time comes.
class TimerQueue {
 public:
  using Clock = Context::Clock;

  TimerQueue() : thread_([this](std::stop_token st) { Run(st); }) {}

  uint64_t Schedule(Clock::time_point at, std::weak_ptr<ContextState> target) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(Key{at, id}, std::move(target));
    cv_.notify_all();
    return id;
  }

  void Unschedule(Clock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{at, id});
  }

  // Stops and joins the thread. Later Schedule/Unschedule calls are harmless no-ops in effect.
  void Stop() {
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  uint64_t next_id_ = 1;
  std::jthread thread_;
};

// Owns the timer thread and joins it at exit. The queue itself is shared with the contexts, so
// a context destroyed during static destruction can still unschedule safely.
struct TimerOwner {
  std::shared_ptr<TimerQueue> queue = std::make_shared<TimerQueue>();
  ~TimerOwner() { queue->Stop(); }
};

std::shared_ptr<TimerQueue> Timers() {
  static TimerOwner owner;
  return owner.queue;
}

}  // namespace

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  using Clock = Context::Clock;

  // Background: no parent, never ends.
  ContextState() = default;

  ~ContextState() {
    if (timer_) timer_->Unschedule(timer_at_, timer_id_);
    // parent_reg_ unregisters from the parent by its own destructor.
  }

  void SetParentRegistration(CallbackRegistration reg) {
    std::lock_guard lock(mu_);
    // Already ended (the parent had ended): reg is released outside the lock by its destructor.
    if (!err_) parent_reg_ = std::move(reg);
  }

  void SetTimer(std::shared_ptr<TimerQueue> timer, Clock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    if (err_) {
      timer->Unschedule(at, id);
      return;
    }
    timer_ = std::move(timer);
    timer_at_ = at;
    timer_id_ = id;
  }

  // The state that ends for this context: itself when cancellable, else the nearest cancellable
  // ancestor (nullptr under Background only).
  ContextState* Source() { return cancellable_ ? this : source_.get(); }
  std::shared_ptr<ContextState> SourceShared() {
    return cancellable_ ? shared_from_this() : source_;
  }

  Error Err() {
    ContextState* s = Source();
    if (!s) return Error();
    std::lock_guard lock(s->mu_);
    return s->err_;
  }

  // Ends this (cancellable) context with err; the first call wins. Callbacks run here, outside
  // the lock, in registration order.
  void Cancel(const Error& err) {
    CallbackRegistration parent_reg;
    std::shared_ptr<TimerQueue> timer;
    Clock::time_point timer_at;
    uint64_t timer_id = 0;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
      parent_reg = std::move(parent_reg_);
      timer = std::move(timer_);
      timer_at = timer_at_;
      timer_id = timer_id_;
      cv_.notify_all();
    }
    if (timer) timer->Unschedule(timer_at, timer_id);
    // Leaving the parent's list; if the parent is what cancels us, this runs inside its
    // callback on this thread and does not wait for itself.
    parent_reg.Release();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        if (callbacks_.empty()) break;
        auto it = callbacks_.begin();
        running_id_ = it->first;
        running_thread_ = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks_.erase(it);
      }
      fn();
      {
        std::lock_guard lock(mu_);
        running_id_ = 0;
        running_done_.notify_all();
      }
    }
  }

  CallbackRegistration Register(std::function<void()> fn) {
    if (!fn) return CallbackRegistration();
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        uint64_t id = next_cb_id_++;
        callbacks_.emplace(id, std::move(fn));
        return CallbackRegistration(shared_from_this(), id);
      }
    }
    fn();
    return CallbackRegistration();
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id)) return;
    if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
      running_done_.wait(lock, [&] { return running_id_ != id; });
    }
  }

  Error WaitUntil(std::optional<Clock::time_point> until) {
    ContextState* s = Source();
    if (!s) {
      if (!until) {
        std::mutex m;
        std::condition_variable never;
        std::unique_lock lock(m);
        never.wait(lock, [] { return false; });
      }
      std::this_thread::sleep_until(*until);
      return Error();
    }
    std::unique_lock lock(s->mu_);
    auto ended = [s] { return static_cast<bool>(s->err_); };
    if (until) {
      s->cv_.wait_until(lock, *until, ended);
    } else {
      s->cv_.wait(lock, ended);
    }
    return s->err_;
  }

  // Tree and values (immutable after construction).
  std::shared_ptr<ContextState> parent_;
  std::shared_ptr<ContextState> source_;  // nearest cancellable ancestor, for non-cancellable
  bool cancellable_ = false;
  bool has_value_ = false;
  const void* key_ = nullptr;
  std::any value_;
  std::optional<Clock::time_point> deadline_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_cb_id_ = 1;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  std::condition_variable running_done_;
  CallbackRegistration parent_reg_;
  // The pending deadline, if any; cleared when the context ends.
  std::shared_ptr<TimerQueue> timer_;
  Clock::time_point timer_at_{};
  uint64_t timer_id_ = 0;
};

namespace {

void TimerQueue::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock, [&] { return st.stop_requested() || !entries_.empty(); });
      continue;
    }
    auto first = entries_.begin();
    // A copy: the entry may be erased while we wait.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::weak_ptr<ContextState> target = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    if (auto s = target.lock()) s->Cancel(DeadlineExceeded);
    lock.lock();
  }
}

}  // namespace

CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CallbackRegistration::~CallbackRegistration() { Release(); }

void CallbackRegistration::Release() {
  if (state_) {
    auto state = std::move(state_);
    state->Unregister(id_);
  }
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

Error Context::Err() const { return state_->Err(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline_; }

std::any Context::Value(const void* key) const {
  for (const ContextState* s = state_.get(); s; s = s->parent_.get()) {
    if (s->has_value_ && s->key_ == key) return s->value_;
  }
  return {};
}

Error Context::WaitFor(std::chrono::nanoseconds d) const {
  if (auto err = Err(); err) return err;
  if (d <= std::chrono::nanoseconds::zero()) return Error();
  return state_->WaitUntil(After(d));
}

void Context::Wait() const { (void)state_->WaitUntil(std::nullopt); }

CallbackRegistration Context::OnDone(std::function<void()> fn) const {
  auto source = state_->SourceShared();
  if (!source) return CallbackRegistration();
  return source->Register(std::move(fn));
}

namespace {

std::pair<Context, CancelFunc> NewCancellable(const Context& parent,
                                              std::optional<Context::Clock::time_point> at) {
  auto state = std::make_shared<ContextState>();
  state->parent_ = parent.state();
  state->cancellable_ = true;
  state->deadline_ = parent.Deadline();
  if (at && (!state->deadline_ || *at < *state->deadline_)) {
    state->deadline_ = at;
  } else {
    at.reset();  // the parent's earlier deadline ends us anyway
  }

  if (auto psrc = parent.state()->SourceShared()) {
    std::weak_ptr<ContextState> weak = state;
    ContextState* p = psrc.get();
    state->SetParentRegistration(psrc->Register([weak, p] {
      if (auto s = weak.lock()) s->Cancel(p->Err());
    }));
  }
  if (at) {
    if (Context::Clock::now() >= *at) {
      state->Cancel(DeadlineExceeded);
    } else {
      auto timers = Timers();
      uint64_t id = timers->Schedule(*at, state);
      state->SetTimer(std::move(timers), *at, id);
    }
  }
  CancelFunc cancel = [state] { state->Cancel(Canceled); };
  return {Context(state), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancellable(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  return NewCancellable(parent, at);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return NewCancellable(parent, After(d));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto state = std::make_shared<ContextState>();
  state->parent_ = parent.state();
  state->source_ = parent.state()->SourceShared();
  state->deadline_ = parent.Deadline();
  state->has_value_ = true;
  state->key_ = key;
  state->value_ = std::move(value);
  return Context(state);
}

}  // namespace brennix::base
