// The single instance on a named mutex and a named auto-reset event in the logon's local
// namespace. The mutex is created without initial ownership: its mere existence marks the running
// instance, and the system drops it with the last handle, so a crashed instance blocks nothing.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/platform/instance.h"
#include "internal/platform/windows/win.h"

namespace brennix::platform {
namespace {

std::string MutexName(const std::string& dir, const std::string& name) {
  return dir + "\\" + name + "Instance";
}

std::string EventName(const std::string& dir, const std::string& name) {
  return dir + "\\" + name + "Activate";
}

}  // namespace

struct InstanceLock::Impl {
  std::mutex mu;
  win::Handle mutex;
  win::Handle event;
};

base::Result<std::string> RuntimeDir() { return std::string("Local"); }

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() { Release(); }

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& dir,
                                                                  const std::string& name) {
  auto mutex_name = win::Widen(MutexName(dir, name));
  if (!mutex_name) return base::Fail(mutex_name.error());
  auto event_name = win::Widen(EventName(dir, name));
  if (!event_name) return base::Fail(event_name.error());

  win::Handle mutex(::CreateMutexW(nullptr, FALSE, mutex_name->c_str()));
  if (!mutex.valid()) return base::Fail(win::LastError("CreateMutex " + MutexName(dir, name)));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return std::unique_ptr<InstanceLock>();

  // Auto-reset: each signal of a later start raises the window once.
  win::Handle event(::CreateEventW(nullptr, FALSE, FALSE, event_name->c_str()));
  if (!event.valid()) return base::Fail(win::LastError("CreateEvent " + EventName(dir, name)));

  auto impl = std::make_unique<Impl>();
  impl->mutex = std::move(mutex);
  impl->event = std::move(event);
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(impl)));
}

ActivationWait InstanceLock::WaitActivation(base::Duration timeout) {
  std::lock_guard<std::mutex> hold(impl_->mu);
  if (!impl_->event.valid()) return ActivationWait::kFailed;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  ms = std::clamp<decltype(ms)>(ms, 0, INFINITE - 1);
  switch (::WaitForSingleObject(impl_->event.get(), static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0:
      return ActivationWait::kSignalled;
    case WAIT_TIMEOUT:
      return ActivationWait::kTimedOut;
    default:
      return ActivationWait::kFailed;
  }
}

void InstanceLock::Release() {
  std::lock_guard<std::mutex> hold(impl_->mu);
  impl_->event.Reset();
  impl_->mutex.Reset();
}

bool SignalInstance(const std::string& dir, const std::string& name) {
  auto event_name = win::Widen(EventName(dir, name));
  if (!event_name) return false;
  win::Handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name->c_str()));
  if (!event.valid()) return false;
  // The first instance raises its window when it sees the event; the system lets it take the
  // foreground only when the process the user just started allows it.
  ::AllowSetForegroundWindow(ASFW_ANY);
  return ::SetEvent(event.get()) != FALSE;
}

}  // namespace brennix::platform
