#include "internal/backup/queue.h"

#include <utility>

#include "internal/logger/logger.h"

namespace brennix::backup {

namespace {
constexpr auto kTaskTimeout = std::chrono::hours(24);
}  // namespace

// Everything the worker and the timer touch. They hold shared ownership of it, and the queue
// joins both threads before it lets go of its own share, so the state is never destroyed on one
// of its own threads.
struct Queue::State {
  State(base::Duration debounce, const base::Clock* clock, base::Sleeper* sleeper)
      : debounce(debounce),
        clock(clock != nullptr ? clock : &base::SystemClock()),
        sleeper(sleeper != nullptr ? sleeper : &base::SystemSleeper()) {
    std::tie(stop_ctx, cancel) = base::WithCancel(base::Context::Background());
  }

  const base::Duration debounce;
  const base::Clock* const clock;
  base::Sleeper* const sleeper;
  base::Context stop_ctx = base::Context::Background();  // ended by Shutdown
  base::CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable idle;  // signalled when the worker ends
  std::deque<Task> pending;
  bool running = false;
  bool stopped = false;
  std::jthread worker;  // the current or last worker
  std::jthread timer;   // the pending re-arm timer

  // Starts a worker (mu held). Returns the previous, finished worker for the caller to join
  // once mu is released.
  std::jthread ProcessNow(const std::shared_ptr<State>& self) {
    running = true;
    std::jthread old = std::move(worker);
    worker = std::jthread([self] { self->Work(); });
    return old;
  }

  // Expiry of the re-arm timer.
  void ProcessPending(const std::shared_ptr<State>& self, const std::stop_token& stop) {
    std::jthread old;
    {
      std::lock_guard lock(mu);
      if (stop.stop_requested() || stopped) return;
      if (!pending.empty() && !running) old = ProcessNow(self);
    }
  }

  void Work() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mu);
        if (pending.empty() || stopped) {
          running = false;
          idle.notify_all();
          return;
        }
        task = std::move(pending.front());
        pending.pop_front();
      }
      logger::Info("执行备份任务: %s (%s)", task.SourceName, task.BackupType);
      auto [ctx, cancel_task] = base::WithTimeout(stop_ctx, kTaskTimeout);
      base::Error err =
          task.Execute ? task.Execute(ctx) : base::Error::New("task has nothing to execute");
      cancel_task();
      if (err) logger::Error("备份任务失败 %s: %v", task.SourceName, err);
    }
  }
};

Queue::Queue(base::Duration debounce, const base::Clock* clock, base::Sleeper* sleeper)
    : state_(std::make_shared<State>(debounce, clock, sleeper)) {}

std::shared_ptr<Queue> NewQueue(base::Duration debounce, const base::Clock* clock,
                                base::Sleeper* sleeper) {
  return std::make_shared<Queue>(debounce, clock, sleeper);
}

Queue::~Queue() {
  Shutdown(base::Duration::max());
  std::jthread worker, timer;
  {
    std::lock_guard lock(state_->mu);
    worker = std::move(state_->worker);
    timer = std::move(state_->timer);
  }
  // A task that ignores its cancelled context is still waited for: the worker must not outlive
  // the queue.
  if (timer.joinable()) timer.join();
  if (worker.joinable()) worker.join();
}

void Queue::Push(Task task) {
  std::jthread old_timer, old_worker;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->pending.push_back(std::move(task));
    if (state_->timer.joinable()) {
      state_->timer.request_stop();
      old_timer = std::move(state_->timer);
    }
    if (state_->running) {
      std::weak_ptr<State> weak = state_;
      base::Time at = state_->clock->Now() + state_->debounce;
      state_->timer = std::jthread([weak, at](std::stop_token stop) {
        auto self = weak.lock();
        if (!self) return;
        if (self->sleeper->SleepUntil(at, stop)) self->ProcessPending(self, stop);
      });
    } else {
      old_worker = state_->ProcessNow(state_);
    }
  }
  // Joined outside the lock: the old timer may be waiting for it.
  if (old_timer.joinable()) old_timer.join();
  if (old_worker.joinable()) old_worker.join();
}

bool Queue::IsRunning() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

int Queue::PendingCount() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->pending.size());
}

Queue::View Queue::Snapshot() const {
  std::lock_guard lock(state_->mu);
  return View{state_->pending, state_->running};
}

bool Queue::Shutdown(base::Duration bound) {
  std::jthread timer;
  std::jthread worker;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->stopped) {
      state_->stopped = true;
      state_->pending.clear();
      state_->cancel();
    }
    if (state_->timer.joinable()) {
      state_->timer.request_stop();
      timer = std::move(state_->timer);
    }
    bool ended;
    if (bound == base::Duration::max()) {
      state_->idle.wait(lock, [&] { return !state_->running; });
      ended = true;
    } else {
      ended = state_->idle.wait_for(lock, bound, [&] { return !state_->running; });
    }
    if (ended) worker = std::move(state_->worker);
    lock.unlock();
    if (timer.joinable()) timer.join();
    if (worker.joinable()) worker.join();
    return ended;
  }
}

}  // namespace brennix::backup
