// One running instance per logon and a way for a later start to bring it forward.
//
// On Windows the instance is a named mutex created without initial ownership (its existence marks
// the running instance) plus a named auto-reset event, both in the logon's local namespace: dir is
// that namespace ("Local", from RuntimeDir) and the objects are dir\<name>Instance and
// dir\<name>Activate. On Linux the instance holds a lock file and listens on a UNIX socket beside
// it, both in the user's runtime directory; the lock goes away with the process, and a socket left
// by a crash is replaced by the next instance.
//
//   auto dir = platform::RuntimeDir();
//   auto lock = platform::InstanceLock::Acquire(*dir, "brennix-gui");   // null: one runs
//   if (!*lock) { platform::SignalInstance(*dir, "brennix-gui"); return 0; }
//   while (...) if ((*lock)->WaitActivation(300ms) == ActivationWait::kSignalled) show();
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::platform {

// The runtime directory of the logon: $XDG_RUNTIME_DIR when set, else "brennix-<uid>" under the
// temporary directory, created owner-only and refused when another user owns it. On Windows the
// kernel object namespace of the logon, "Local".
base::Result<std::string> RuntimeDir();

enum class ActivationWait { kSignalled, kTimedOut, kFailed };

class InstanceLock {
 public:
  // Takes the instance lock `name` in dir and starts listening for activation requests. A null
  // lock (and no error) when another process holds it.
  static base::Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& dir,
                                                             const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Waits at most timeout for one activation request; each request is seen once. Requests
  // from processes of other users are ignored. kFailed once released or when waiting fails.
  ActivationWait WaitActivation(base::Duration timeout);
  // Stops listening, removes the socket, then drops the lock. Safe to call twice; waits for a
  // WaitActivation in progress to return.
  void Release();

 private:
  struct Impl;
  explicit InstanceLock(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

// Asks the instance holding `name` in dir to come forward; false when none listens or the
// request could not be sent.
bool SignalInstance(const std::string& dir, const std::string& name);

}  // namespace brennix::platform
