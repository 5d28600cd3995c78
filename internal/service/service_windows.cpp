// The service on Windows: the handler under the service dispatcher, and the command line's install,
// remove and query through the service manager's programming interface.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/platform/windows/win.h"
#include "internal/service/service.h"

namespace brennix::service {
namespace {

using base::Error;
using platform::win::LastError;
using platform::win::ScHandle;
using platform::win::Widen;
using platform::win::Win32Error;

// The dispatcher calls ServiceMain with no room for our own state: the one service of this
// process is handed over through these, set before the dispatcher starts and read until it ends.
struct Running {
  // Not owned: the service belongs to RunService's caller and the queue to RunService itself, and
  // both outlive the dispatcher call.
  Service* svc = nullptr;
  std::wstring name;
  ControlQueue* queue = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;  // guards last
  ServiceStatus last;
  // Written by ServiceMain after Execute and read by RunService once the dispatcher has returned.
  DWORD exit_code = 0;
  Error err;  // a failure of the handler's registration
};
// Non-null only while RunService is inside the dispatcher. ServiceMain reads it once; Handler gets
// the same object through its context argument.
Running* g_running = nullptr;

// The state is cast as it stands, so the values of State must equal the SERVICE_ constants. The
// service-specific code stays 0, because the exit code travels in dwWin32ExitCode.
SERVICE_STATUS ToWindows(const ServiceStatus& s, DWORD exit_code) {
  SERVICE_STATUS out{};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  out.dwCurrentState = static_cast<DWORD>(s.state);
  out.dwControlsAccepted = s.accepts;
  out.dwWin32ExitCode = exit_code;
  out.dwCheckPoint = s.check_point;
  out.dwWaitHint = s.wait_hint;
  return out;
}

// The manager expects a control handler to return quickly, so this only queues the request with
// the latest status; Execute does the work on ServiceMain's thread.
DWORD WINAPI Handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID context) {
  auto* running = static_cast<Running*>(context);
  ChangeRequest request;
  // Every control is passed on unfiltered; Execute ignores those it does not take, such as a
  // pause.
  request.cmd = static_cast<Control>(control);
  {
    std::lock_guard<std::mutex> lock(running->mu);
    request.current_status = running->last;
  }
  running->queue->Send(request);
  return NO_ERROR;
}

// Runs on a thread the dispatcher creates, while RunService's own thread stays in the dispatcher
// delivering controls to Handler.
void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  Running* running = g_running;
  // Passing running as the context is what lets Handler work without the global.
  running->handle = ::RegisterServiceCtrlHandlerExW(running->name.c_str(), Handler, running);
  if (running->handle == nullptr) {
    // No status can be reported without a handle, so the failure is left in err for RunService to
    // return.
    running->err = LastError("RegisterServiceCtrlHandlerEx");
    return;
  }
  // The stopped state goes out once the exit code is known, right after Execute returns.
  auto sink = [running](const ServiceStatus& s) {
    {
      // The lock covers only the copy. It is released before SetServiceStatus, so Handler is not
      // held up by that call.
      std::lock_guard<std::mutex> lock(running->mu);
      running->last = s;
    }
    if (s.state == State::kStopped) return;
    SERVICE_STATUS status = ToWindows(s, NO_ERROR);
    ::SetServiceStatus(running->handle, &status);
  };
  auto [specific, code] = running->svc->Execute({}, *running->queue, sink);
  (void)specific;
  // Stored before the stopped state is reported, because the dispatcher may return after that
  // report and RunService then reads the code.
  running->exit_code = code;
  SERVICE_STATUS stopped = ToWindows(ServiceStatus{State::kStopped, 0, 0, 0}, code);
  ::SetServiceStatus(running->handle, &stopped);
}

// One argument of a Windows command line, quoted by the rules the C runtime parses it back with:
// in double quotes when it holds a space, a tab or a quote (or is empty), backslashes doubled
// where they precede a quote.
std::wstring EscapeArg(const std::wstring& arg) {
  // A plain argument is returned unchanged; an empty one must be quoted, or it would vanish from
  // the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are counted and not written at once, since their number in the output depends on
  // the character that follows the run.
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote becomes three: two that read back as one, and one that
      // escapes the quote.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// An empty name is turned down here with the system's invalid name error, before the service
// manager is contacted.
base::Result<std::wstring> WideName(const std::string& name) {
  auto wide = Widen(name);
  if (!wide) return base::Fail(wide.error());
  if (wide->empty()) return base::Fail(Win32Error("service name", ERROR_INVALID_NAME));
  return wide;
}

}  // namespace

// Blocks until the service has stopped. The running state and the queue live on this stack frame,
// which works because the dispatcher returns only after the service's end.
Error RunService(const std::string& name, Service& svc) {
  auto wide = WideName(name);
  if (!wide) return wide.error();
  ControlQueue queue;
  Running running;
  running.svc = &svc;
  running.name = *wide;
  running.queue = &queue;
  g_running = &running;
  // The table takes a writable name pointer, so it points into running.name, which lives as long
  // as the call. The null entry ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{running.name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  g_running = nullptr;
  // The assignment above does not touch the system's last error, so the dispatcher's reason is
  // still there to read.
  if (!ok) return LastError("StartServiceCtrlDispatcher");
  // A failed registration is looked at first, because exit_code is still 0 then and would pass for
  // success.
  if (running.err) return running.err;
  if (running.exit_code != 0) {
    logger::Error("服务 %s 异常退出, 退出码 %d", name, running.exit_code);
    return Error::New("service " + name + " ended with exit code " +
                      std::to_string(running.exit_code));
  }
  return Error();
}

Error Install(const std::string& name, const std::string& displayName,
              const std::string& description, const std::string& exePath,
              const std::string& /*configDir*/) {
  // All texts are converted before the manager is opened, so text that cannot be converted leaves
  // no trace in the system.
  auto wname = WideName(name);
  if (!wname) return wname.error();
  auto wdisplay = Widen(displayName);
  if (!wdisplay) return wdisplay.error();
  auto wdescription = Widen(description);
  if (!wdescription) return wdescription.error();
  auto wexe = Widen(exePath);
  if (!wexe) return wexe.error();

  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return base::Wrap("connect SCM", LastError("OpenSCManager"));
  // If the open fails for a reason other than absence, the code goes on and CreateService reports
  // its own error.
  if (ScHandle existing(::OpenServiceW(scm.get(), wname->c_str(), SERVICE_ALL_ACCESS)); existing) {
    return Error::New("服务 " + name + " 已存在");
  }
  // Quoting keeps a path with blanks in one piece, and Query later takes the program back out of
  // this command line with CommandLineProgram.
  const std::wstring command = EscapeArg(*wexe) + L" --service";
  ScHandle svc(::CreateServiceW(scm.get(), wname->c_str(), wdisplay->c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) return base::Wrap("create service", LastError("CreateService"));
  if (!wdescription->empty()) {
    SERVICE_DESCRIPTIONW desc{wdescription->data()};
    if (!::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      // Half a registration would make the next install fail with "已存在": take it back.
      Error err = LastError("ChangeServiceConfig2");
      ::DeleteService(svc.get());
      return base::Wrap("create service", err);
    }
  }
  // A failed start leaves the service registered, so another Install then reports that it exists
  // already.
  if (!::StartServiceW(svc.get(), 0, nullptr)) {
    return base::Wrap("start service", LastError("StartService"));
  }
  return Error();
}

// The result of the stop is ignored, since the service may not be running. The pause gives a
// running one time to end before the deletion; one that is still running is only marked for
// deletion.
Error Remove(const std::string& name) {
  auto wname = WideName(name);
  if (!wname) return wname.error();
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return base::Wrap("connect SCM", LastError("OpenSCManager"));
  ScHandle svc(::OpenServiceW(scm.get(), wname->c_str(), SERVICE_ALL_ACCESS));
  if (!svc) return base::Wrap("open service " + name, LastError("OpenService"));
  SERVICE_STATUS status{};
  (void)::ControlService(svc.get(), SERVICE_CONTROL_STOP, &status);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (!::DeleteService(svc.get())) return base::Wrap("delete service", LastError("DeleteService"));
  return Error();
}

std::pair<std::string, Error> Status(const std::string& name) {
  auto wname = WideName(name);
  if (!wname) return {"", wname.error()};
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return {"", base::Wrap("connect SCM", LastError("OpenSCManager"))};
  ScHandle svc(::OpenServiceW(scm.get(), wname->c_str(), SERVICE_ALL_ACCESS));
  if (!svc) return {"not_installed", Error()};
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed)) {
    // Unlike the failures before the service was opened, which give an empty word, this one says
    // "unknown".
    return {"unknown", base::Wrap("query service", LastError("QueryServiceStatusEx"))};
  }
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
      return {"stopped", Error()};
    case SERVICE_RUNNING:
      return {"running", Error()};
    // Covers the pending and paused states.
    default:
      return {"other", Error()};
  }
}

// ---- stop and start around an update of the executable ----

namespace {

// Same file name as Windows compares them: any case, either slash.
bool SamePath(std::wstring a, std::wstring b) {
  for (auto* s : {&a, &b}) {
    for (auto& c : *s) c = c == L'/' ? L'\\' : c;
  }
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A service handle with the manager connection it came from; the system's last error tells why
// either is missing.
struct Opened {
  Opened(const std::wstring& name, DWORD access)
      : scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)),
        svc(scm ? ::OpenServiceW(scm.get(), name.c_str(), access) : nullptr) {}
  // Declared before svc, because members are built in declaration order and svc is opened through
  // scm. Destruction runs the other way, closing the service first.
  ScHandle scm;
  ScHandle svc;
};

base::Result<std::unique_ptr<Opened>> OpenWith(const std::string& name, DWORD access) {
  auto wname = WideName(name);
  if (!wname) return base::Fail(wname.error());
  auto out = std::make_unique<Opened>(*wname, access);
  // The manager is checked first: when it is missing, svc is empty too, and testing svc first
  // would name the wrong step.
  if (!out->scm) return base::Fail(base::Wrap("connect SCM", LastError("OpenSCManager")));
  if (!out->svc) return base::Fail(base::Wrap("open service " + name, LastError("OpenService")));
  return out;
}

base::Result<SERVICE_STATUS_PROCESS> QueryStatus(const ScHandle& svc) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed)) {
    return base::Fail(base::Wrap("query service", LastError("QueryServiceStatusEx")));
  }
  return status;
}

// Polls the service until done says so or limit passes; the last status seen.
base::Result<SERVICE_STATUS_PROCESS> WaitFor(
    const ScHandle& svc, std::chrono::steady_clock::time_point until,
    const std::function<bool(const SERVICE_STATUS_PROCESS&)>& done) {
  // The service is queried at least once, even when the deadline has already passed. Running out
  // of time is not an error here, so callers must look at the state they get back.
  for (;;) {
    auto status = QueryStatus(svc);
    if (!status || done(*status) || std::chrono::steady_clock::now() >= until) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

base::Result<Installed> Query(const std::string& name, const std::string& exe) {
  auto wname = WideName(name);
  if (!wname) return base::Fail(wname.error());
  auto wexe = Widen(exe);
  if (!wexe) return base::Fail(wexe.error());
  // Asks only for the right to connect, and below for the query rights, where Status asks for full
  // access.
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return base::Fail(base::Wrap("connect SCM", LastError("OpenSCManager")));
  Installed out;
  ScHandle svc(
      ::OpenServiceW(scm.get(), wname->c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!svc) {
    // Only this error means "not installed"; others, such as denied access, are reported. It is
    // read right after the open, before another call can replace it.
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return out;
    return base::Fail(base::Wrap("open service " + name, LastError("OpenService")));
  }
  out.installed = true;
  // The first call passes no buffer and fails on purpose, just to learn the size needed.
  DWORD needed = 0;
  ::QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
  // The buffer holds the structure and the strings it points to, so it must live as long as config
  // is used.
  std::vector<unsigned char> buf(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  // A size of 0 means that the first call failed for some reason other than the missing buffer.
  if (needed == 0 || !::QueryServiceConfigW(svc.get(), config, needed, &needed)) {
    return base::Fail(base::Wrap("query service", LastError("QueryServiceConfig")));
  }
  const std::string command =
      config->lpBinaryPathName != nullptr ? platform::win::Narrow(config->lpBinaryPathName) : "";
  // If the path cannot be converted, runs_exe keeps its default and the query goes on.
  if (auto program = Widen(CommandLineProgram(command)); program) {
    out.runs_exe = SamePath(*program, *wexe);
  }
  auto status = QueryStatus(svc);
  if (!status) return base::Fail(status.error());
  // Pending and paused states count as running, as their process may still hold the executable.
  out.running = status->dwCurrentState != SERVICE_STOPPED;
  out.pid = out.running ? static_cast<std::int64_t>(status->dwProcessId) : 0;
  return out;
}

Error Stop(const std::string& name, std::chrono::milliseconds limit) {
  // The deadline is fixed before anything else, so opening, stopping and waiting for the process
  // share one limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto opened = OpenWith(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!opened) return opened.error();
  const ScHandle& svc = (*opened)->svc;
  // Taken before the stop, because a stopped service no longer reports a process id.
  auto before = QueryStatus(svc);
  if (!before) return before.error();
  // Its process still maps the image after it reports stopped: waited for too, where we may.
  platform::win::Handle process;
  if (before->dwProcessId != 0) {
    // Opening the process before the stop ties the handle to this very process, even if its id is
    // reused later. If it may not be opened, the wait at the end is skipped.
    process = platform::win::Handle(::OpenProcess(SYNCHRONIZE, FALSE, before->dwProcessId));
  }
  SERVICE_STATUS ignored{};
  // A service already stopped is left alone, and one that stops between the query and this call
  // answers "not active", which also counts as success.
  if (before->dwCurrentState != SERVICE_STOPPED &&
      !::ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored) &&
      ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    return LastError("ControlService");
  }
  auto status = WaitFor(svc, until, [](const SERVICE_STATUS_PROCESS& s) {
    return s.dwCurrentState == SERVICE_STOPPED;
  });
  if (!status) return status.error();
  if (status->dwCurrentState != SERVICE_STOPPED) {
    // Whole seconds only: a limit of 1500 ms reads as 1 s.
    return Error::New(fmt::format("service {} did not stop within {} s", name,
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (process.valid()) {
    // With a limit of 20 s and a stop after 3 s, 17 s are left for the process. A negative rest is
    // raised to 0, since as a DWORD it would become a very long wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    ::WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(left.count(), 0)));
  }
  return Error();
}

Error Start(const std::string& name, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto opened = OpenWith(name, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!opened) return opened.error();
  const ScHandle& svc = (*opened)->svc;
  // A service that is already running counts as started.
  if (!::StartServiceW(svc.get(), 0, nullptr) &&
      ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return LastError("StartService");
  }
  // Stopped ends the wait as well: a service that fails while starting goes back to that state,
  // and waiting out the limit would only delay the report.
  auto status = WaitFor(svc, until, [](const SERVICE_STATUS_PROCESS& s) {
    return s.dwCurrentState == SERVICE_RUNNING || s.dwCurrentState == SERVICE_STOPPED;
  });
  if (!status) return status.error();
  if (status->dwCurrentState == SERVICE_STOPPED) {
    // When the Win32 code says that the error is service-specific, the real number is in the other
    // field, so that one is shown.
    return Error::New(fmt::format("service {} stopped at start (exit code {})", name,
                                  status->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                      ? status->dwServiceSpecificExitCode
                                      : status->dwWin32ExitCode));
  }
  // The time ran out in some other state, usually start pending. The service is not stopped again
  // and may still come up later.
  if (status->dwCurrentState != SERVICE_RUNNING) {
    return Error::New(fmt::format("service {} did not start within {} s", name,
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  return Error();
}

}  // namespace brennix::service
