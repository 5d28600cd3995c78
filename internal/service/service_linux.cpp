// The service on Linux. RunService: the stop requests of the service manager arrive as SIGTERM
// (systemd's stop and the machine's shutdown) or SIGINT, read through a signalfd and sent to the
// handler's queue. Install, Remove and Status: a systemd unit (internal/platform/syssettings.h).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stop_token>
#include <thread>

#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dataprotect.h"
#include "internal/platform/files.h"
#include "internal/platform/gbk.h"
#include "internal/platform/syssettings.h"
#include "internal/service/service.h"

namespace brennix::service {

using base::Error;

// Both signals are blocked before the reader thread starts, since a new thread inherits its
// creator's mask. Without that, SIGTERM's default action could end the process before the handler
// saw a stop. The caller's mask is kept in old and put back on the ways out that follow.
Error RunService(const std::string& name, Service& svc) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigset_t old;
  // pthread_sigmask returns the error number itself and leaves errno alone, so rc is what the
  // error is built from.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &mask, &old); rc != 0) {
    return base::SysError("block signals", rc);
  }
  int fd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  if (fd < 0) {
    // The error is built before the mask is restored, so that call cannot disturb errno first.
    Error err = base::SysError("signalfd", errno);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  // The queue, the last status and its mutex are declared outside the block below, so they outlive
  // the thread that refers to them.
  ControlQueue requests;
  ServiceStatus last;
  std::mutex last_mu;
  {
    // The reader thread turns each signal into a queued request, because Execute holds the calling
    // thread until the service ends.
    std::jthread signals([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        // The stop token is looked at only between polls, so the 200 ms timeout bounds how long
        // the join below can wait.
        int n = ::poll(&p, 1, 200);
        // A timeout (0) and an interrupted poll (-1) both go back to the stop check.
        if (n <= 0) continue;
        signalfd_siginfo info{};
        if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        ChangeRequest request;
        // SIGTERM and SIGINT are treated alike: the signal number in info is not looked at.
        request.cmd = Control::kStop;
        {
          // The status sink writes last from outside this thread, so the copy is made under the
          // lock, and the lock is released before the request is sent.
          std::lock_guard<std::mutex> lock(last_mu);
          request.current_status = last;
        }
        requests.Send(request);
      }
    });
    // The sink only keeps the newest status, for the signal thread to attach to its requests; it
    // passes nothing on to systemd.
    auto [specific, code] = svc.Execute({}, requests, [&](const ServiceStatus& s) {
      std::lock_guard<std::mutex> lock(last_mu);
      last = s;
    });
    (void)specific;
    // The thread must have ended before fd is closed, or it could poll a descriptor that is gone
    // or already reused.
    signals.request_stop();
    signals.join();
    ::close(fd);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (code != 0) {
      logger::Error("服务 %s 异常退出, 退出码 %d", name, code);
      return Error::New("service " + name + " ended with exit code " + std::to_string(code));
    }
  }
  return Error();
}

// ---- install, remove, query ----

Error Install(const std::string& name, const std::string& displayName,
              const std::string& description, const std::string& exePath,
              const std::string& configDir) {
  // An existing unit is refused before anything is written, so a second Install leaves the first
  // one's unit as it was.
  if (platform::ServiceUnitExists(name)) return Error::New("服务 " + name + " 已存在");
  platform::ServiceUnit unit{name, exePath, displayName, description, 0};
  platform::ToolFailure failure;
  if (auto err = platform::RegisterService(unit, &failure); err) {
    return base::Wrap("create service", err);
  }
  // The service runs as root and the desktop as the signed-in user: both read the machine key,
  // which therefore exists before the group is given it.
  std::vector<std::string> shared;
  // ProtectData is called for its side effect of creating the machine key; the protected text
  // itself is dropped.
  if (!platform::FileExists(platform::MachineKeyPath())) {
    if (auto made = platform::ProtectData("probe"); !made) {
      return base::Wrap("create service", made.error());
    }
  }
  shared.push_back(platform::MachineKeyPath());
  // An empty configDir means that only the key is shared.
  if (!configDir.empty()) shared.push_back(configDir);
  if (auto err = platform::ShareWithProgramGroup(shared); err) {
    return base::Wrap("create service", err);
  }
  logger::Info("桌面用户需加入用户组 %s 才能与服务共用配置: %s", platform::kProgramGroup,
               platform::ProgramGroupHint());
  // The start comes last, once the key and the configuration are shared. If it fails, the unit
  // stays registered.
  if (auto err = platform::StartService(name, &failure); err) {
    return base::Wrap("start service", err);
  }
  return Error();
}

Error Remove(const std::string& name) {
  // A missing unit is an error here, not a silent success. The cause is either the path that was
  // looked for or the reason no path could be worked out.
  if (!platform::ServiceUnitExists(name)) {
    auto path = platform::ServiceUnitPath(name);
    Error cause = path ? Error::New("unit " + *path + " not found") : path.error();
    return base::Wrap("open service " + name, cause);
  }
  if (auto err = platform::UnregisterService(name); err) return base::Wrap("delete service", err);
  return Error();
}

// A failed query gives an empty word with an error, and an answer without a usable state gives
// "unknown" with an error. A service that is not installed is a normal word with no error.
std::pair<std::string, Error> Status(const std::string& name) {
  auto state = platform::QueryService(name);
  if (!state) return {"", base::Wrap("connect SCM", state.error())};
  std::string word = platform::ServiceStateWord(*state);
  if (word == "unknown") return {word, Error::New("query service: no state in the answer")};
  return {word, Error()};
}

// ---- stop and start around an update of the executable ----

namespace {

// Returns the first matching line whole, prefix included, or an empty string when the unit has
// none.
std::string ExecStartLine(std::string_view unit) {
  for (std::string_view line : base::Split(unit, "\n")) {
    if (base::HasPrefix(line, "ExecStart=")) return std::string(line);
  }
  return "";
}

platform::Command Systemctl(std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = "systemctl";
  cmd.args = std::move(args);
  cmd.combine_output = true;
  return cmd;
}

// Exit status 4 with the output "Access denied\n" becomes "exit status 4, output: Access denied";
// r.err is handed on as the cause.
Error ToolError(const platform::ProcessResult& r) {
  return base::WrapText(r.err.message() + ", output: " +
                            std::string(base::TrimSpace(platform::DecodeToolOutput(r.output))),
                        r.err);
}

}  // namespace

base::Result<Installed> Query(const std::string& name, const std::string& exe) {
  Installed out;
  auto path = platform::ServiceUnitPath(name);
  if (!path) return base::Fail(path.error());
  // Without a unit file the default result is the answer, and systemctl is not run.
  if (!platform::FileExists(*path)) return out;
  out.installed = true;
  auto unit = platform::ReadFile(*path);
  if (!unit) return base::Fail(base::Wrap("query service", unit.error()));
  // The unit Install would write for exe starts the same command line.
  auto want = platform::ServiceUnitText(platform::ServiceUnit{name, exe, name, "", 0});
  // Only the ExecStart lines are compared, so the display name and description passed above do not
  // count. The emptiness check keeps two units without such a line from passing as equal.
  out.runs_exe =
      want && !ExecStartLine(*want).empty() && ExecStartLine(*unit) == ExecStartLine(*want);
  auto state = platform::QueryService(name);
  if (!state) return base::Fail(base::Wrap("connect SCM", state.error()));
  const std::string word = platform::ServiceStateWord(*state);
  // "other" covers states such as activating, so a service on its way up counts as running too.
  out.running = word == "running" || word == "other";
  if (out.running) {
    // The process id is an extra: if this call fails, Query still succeeds and leaves pid as it
    // was.
    auto r =
        platform::RunSystemTool(Systemctl({"show", "-p", "MainPID", "--value", name + ".service"}));
    if (!r.err) {
      try {
        // The output "4242\n" gives 4242. stoll throws on text that is not a number or is out of
        // range, and both end as 0.
        out.pid = std::stoll(std::string(base::TrimSpace(r.output)));
      } catch (const std::exception&) {
        out.pid = 0;
      }
    }
  }
  return out;
}

// systemctl waits for the job itself, within the unit's own timeouts.
Error Stop(const std::string& name, std::chrono::milliseconds /*limit*/) {
  // If the unit path cannot be worked out, Stop returns before running systemctl.
  if (auto path = platform::ServiceUnitPath(name); !path) return path.error();
  auto r = platform::RunSystemTool(Systemctl({"stop", name + ".service"}));
  return r.err ? ToolError(r) : Error();
}

Error Start(const std::string& name, std::chrono::milliseconds /*limit*/) {
  platform::ToolFailure failure;
  if (Error err = platform::StartService(name, &failure); err) {
    // The tool's output is added to the text here, while Install reports the same failure without
    // it.
    return base::WrapText(err.message() + ", output: " + failure.output, err);
  }
  return Error();
}

}  // namespace brennix::service
