// Context: cancellation, deadline and values, handed from caller to callee (Go's context).
//
// A Context is a cheap, thread-safe handle. Derived contexts end when their parent ends.
// Long operations test Err()/Done(), sleep with WaitFor, and register OnDone callbacks to abort
// blocking work (a transfer, a child process group) when the context ends.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace brennix::base {

// Err() of a cancelled context: "context canceled".
extern const Error Canceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error DeadlineExceeded;

class ContextState;

// Unregisters an OnDone callback when destroyed (or on Release()). After it is destroyed the
// callback will not start any more; a callback already running is waited for.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(std::shared_ptr<ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CallbackRegistration(CallbackRegistration&& other) noexcept;
  CallbackRegistration& operator=(CallbackRegistration&& other) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration();
  void Release();

 private:
  std::shared_ptr<ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends, has no values.
  static Context Background();

  // Empty while the context lives; Canceled or DeadlineExceeded (identity) once it ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under key by WithValue in this context or an ancestor, else empty.
  std::any Value(const void* key) const;

  // Sleeps until d has passed (returns success) or the context ends (returns Err()).
  Error WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // Runs fn once when the context ends, on the thread that ends it (at once, on this thread, if
  // it already ended). fn must be quick and must not block on the context.
  [[nodiscard]] CallbackRegistration OnDone(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  const std::shared_ptr<ContextState>& state() const { return state_; }

 private:
  std::shared_ptr<ContextState> state_;
};

// Cancels the derived context (and its descendants); safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace brennix::base
