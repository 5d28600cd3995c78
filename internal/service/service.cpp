#include "internal/service/service.h"

#include <utility>

#include "internal/logger/logger.h"

namespace brennix::service {

using base::Error;

// ---- the control queue ----

void ControlQueue::Send(ChangeRequest request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> ControlQueue::Receive(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return !requests_.empty() || woken_; };
  if (until == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(lock, ready);
  } else {
    cv_.wait_until(lock, until, ready);
  }
  if (requests_.empty()) {
    woken_ = false;
    return std::nullopt;
  }
  ChangeRequest r = requests_.front();
  requests_.pop_front();
  return r;
}

void ControlQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

// ---- the handler ----

// What the run function's thread and the handler share. The result slot holds one error, so
// the thread can always deliver it and end, even after the handler stopped waiting; the queue
// pointer is cleared when the handler returns, so a late result never touches a queue that is
// gone.
struct Service::Shared {
  std::mutex mu;
  std::optional<Error> result;
  ControlQueue* queue = nullptr;

  std::optional<Error> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return result;
  }
};

Service::Service(std::string name, RunFunc runFn)
    : name_(std::move(name)), runFn_(std::move(runFn)) {}

Service::~Service() {
  if (runner_ && runner_->joinable()) {
    // A run function that ignored the stop lives on until the process ends; waiting for it here
    // would keep the process from ending at all.
    if (abandoned_) {
      runner_->detach();
    } else {
      runner_->join();
    }
  }
}

std::unique_ptr<Service> New(std::string name, RunFunc runFn) {
  return std::make_unique<Service>(std::move(name), std::move(runFn));
}

std::pair<bool, std::uint32_t> Service::Execute(const std::vector<std::string>& /*args*/,
                                                ControlQueue& requests, const StatusSink& status) {
  auto report = [&](State state, std::uint32_t accepts = 0) {
    if (status) status(ServiceStatus{state, accepts, 0, 0});
  };
  auto exit_code = [](const Error& err) -> std::uint32_t {
    return err && !base::Is(err, base::Canceled) ? 1 : 0;
  };

  // A handler runs once per process; a second run first lets go of the first one's task.
  if (runner_ && runner_->joinable()) {
    if (abandoned_) {
      runner_->detach();
    } else {
      runner_->join();
    }
  }
  abandoned_ = false;

  report(State::kStartPending);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto shared = std::make_shared<Shared>();
  shared->queue = &requests;
  shared_ = shared;
  struct Finish {
    std::shared_ptr<Shared> shared;
    base::CancelFunc cancel;
    ~Finish() {
      cancel();
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->queue = nullptr;
    }
  } finish{shared, cancel};

  runner_ = std::make_unique<std::thread>([shared, ctx = ctx, fn = runFn_] {
    Error err = fn ? fn(ctx) : Error();
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result = err;
    if (shared->queue != nullptr) shared->queue->Wake();
  });
  report(State::kRunning, kAcceptStop | kAcceptShutdown);

  for (;;) {
    if (auto result = shared->Take()) {
      report(State::kStopped);
      return {false, exit_code(*result)};
    }
    auto request = requests.Receive(std::chrono::steady_clock::time_point::max());
    if (!request) continue;
    if (request->cmd == Control::kInterrogate) {
      if (status) status(request->current_status);
      continue;
    }
    if (request->cmd != Control::kStop && request->cmd != Control::kShutdown) continue;

    report(State::kStopPending);
    cancel();
    const auto deadline = std::chrono::steady_clock::now() + stop_timeout_;
    for (;;) {
      if (auto result = shared->Take()) {
        report(State::kStopped);
        return {false, exit_code(*result)};
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      auto late = requests.Receive(deadline);
      if (late && late->cmd == Control::kInterrogate && status) status(late->current_status);
    }
    logger::Warn("服务 %s 停止超时，运行任务未在 %d 秒内结束", name_,
                 std::chrono::duration_cast<std::chrono::seconds>(stop_timeout_).count());
    abandoned_ = true;
    report(State::kStopped);
    return {false, 0};
  }
}

// ---- the program of a command line ----

std::string CommandLineProgram(std::string_view command_line) {
  std::string_view line = command_line;
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.empty() && line.front() == '"') {
    line.remove_prefix(1);
    return std::string(line.substr(0, line.find('"')));
  }
  return std::string(line.substr(0, line.find_first_of(" \t")));
}

}  // namespace brennix::service
