// The service runtime: one long-lived run function under the system's service manager, stopped on
// request, and the command line's install, remove and query of the service.
//
// Execute is the handler as the Windows service manager drives it: control requests come in on
// a queue, states go out to a status sink, all with the Windows values. On Windows, RunService
// hands the handler to the service dispatcher and Install, Remove and Status talk to the service
// manager's programming interface. On Linux, RunService feeds the queue from SIGTERM and SIGINT
// (read through a signalfd) and the service manager is systemd: Install writes a unit and starts
// it, Remove stops and deletes it, Status reads `systemctl show`
// (internal/platform/syssettings.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brennix::service {

// Service states, by their Windows values.
enum class State : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Control requests, by their Windows values.
enum class Control : std::uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
};

// Controls a running service accepts: stop (1) and shutdown (4), together 5.
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  State state = State::kStopped;
  std::uint32_t accepts = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  Control cmd = Control::kInterrogate;
  ServiceStatus current_status;  // what the manager last heard, sent back on interrogate
};

// The control requests of one service run, in order. Safe from any thread.
class ControlQueue {
 public:
  void Send(ChangeRequest request);
  // The next request, waiting until one comes, until `until`, or until Wake; none unless a
  // request came.
  std::optional<ChangeRequest> Receive(std::chrono::steady_clock::time_point until);
  // Ends a Receive that is waiting (or the next one) without a request.
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> requests_;
  bool woken_ = false;
};

// Where Execute reports each state.
using StatusSink = std::function<void(const ServiceStatus&)>;

using RunFunc = std::function<base::Error(const base::Context&)>;

class Service {
 public:
  // How long a stop waits for the run function before the service reports stopped anyway.
  static constexpr std::chrono::seconds kStopTimeout{30};

  Service(std::string name, RunFunc runFn);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Waits for the run function, unless a stop gave up on it: then it is left to end with the
  // process.
  ~Service();

  const std::string& name() const { return name_; }
  // For tests: a shorter stop limit.
  void SetStopTimeout(std::chrono::milliseconds limit) { stop_timeout_ = limit; }

  // Runs the run function and answers control requests until it ends or is stopped. Gives the
  // service-specific flag (always false) and the exit code: 1 when the run function failed with
  // anything but cancellation, else 0 (also after a stop that timed out).
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                         ControlQueue& requests, const StatusSink& status);

 private:
  struct Shared;

  std::string name_;
  RunFunc runFn_;
  std::chrono::milliseconds stop_timeout_ = kStopTimeout;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<std::thread> runner_;
  bool abandoned_ = false;
};

std::unique_ptr<Service> New(std::string name, RunFunc runFn);

// Runs svc as the system service named name and returns when it has ended; an error when the run
// function failed (exit code 1).
// Windows: the dispatcher's error when it refuses, which it does at once for a process that the
// service manager did not start (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
// Linux: call it before this process starts other threads: SIGTERM and SIGINT are blocked in the
// calling thread (and so in every thread it starts) and read from a signalfd, each becoming a
// stop request.
[[nodiscard]] base::Error RunService(const std::string& name, Service& svc);

// Installs and starts the service; fails with "服务 %s 已存在" when it exists.
// Windows: an own-process service started automatically, run as the local system account, its
// command line the executable path (quoted by the command-line rules when needed) + " --service".
// configDir is not used: the local system account reads the configuration beside the executable.
// Linux: a unit with "<exe>" --service in the executable's directory, restarted on failure. Also
// creates the program's system group and gives it the machine key and configDir (when not empty),
// so that the desktop user can join the group and share them with the service.
[[nodiscard]] base::Error Install(const std::string& name, const std::string& displayName,
                                  const std::string& description, const std::string& exePath,
                                  const std::string& configDir = "");
// Stops the service, waits 2 seconds and deletes it.
[[nodiscard]] base::Error Remove(const std::string& name);
// "not_installed", "stopped", "running" or "other"; "unknown" with the query's error when the
// state could not be read, and no word with "connect SCM: ..." when the manager did not answer.
std::pair<std::string, base::Error> Status(const std::string& name);

// What an update of an executable needs to know of the service: whether it is installed, whether
// its command line starts that executable, and whether it runs (or is on its way between states).
struct Installed {
  bool installed = false;
  bool runs_exe = false;
  bool running = false;
  std::int64_t pid = 0;  // its process while it runs, else 0
};
// Windows: the manager's configuration (the program of the command line, compared without regard
// to case or slash direction) and status, read with query rights only. Linux: the unit's ExecStart
// line against the one Install writes for exe, and systemctl's view of the unit.
base::Result<Installed> Query(const std::string& name, const std::string& exe);
// Stops the service and waits until it has stopped and its process has ended, at most limit.
[[nodiscard]] base::Error Stop(const std::string& name, std::chrono::milliseconds limit);
// Starts the service and waits until it runs, at most limit; one that stops instead fails.
[[nodiscard]] base::Error Start(const std::string& name, std::chrono::milliseconds limit);

// The program a Windows service command line starts: the text inside its leading quotes, else
// everything up to the first blank.
std::string CommandLineProgram(std::string_view command_line);

}  // namespace brennix::service
