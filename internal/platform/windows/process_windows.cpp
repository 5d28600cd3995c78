// Child processes on Windows: CreateProcessW without a console window, the null device as input,
// a pipe for the output, and a job object that kills the child and everything it started when
// the run is cancelled (or when we drop the job).
#include "internal/platform/windows/win.h"

#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <atomic>
#include <cwctype>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/platform/process.h"

namespace brennix::platform {

static_assert(kElevatedShowWindow == SW_SHOWNORMAL);

// Windows names its search path %PATH%.
const Error ErrNotFound = Error::New("executable file not found in %PATH%");

namespace {

using win::Handle;
using win::LastError;
using win::Widen;
using win::Win32Error;

// Handles become inheritable only inside this lock, and only for the one CreateProcessW that
// needs them: a child started by another thread at the same moment would otherwise inherit
// our pipe's write end and keep our read from ever ending.
std::mutex g_inherit_mu;

bool HasSeparator(std::string_view s) { return s.find_first_of("/\\") != std::string_view::npos; }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsExecutableFile(const std::string& path) {
  auto info = Stat(path);
  return info && info->IsRegular();
}

Error NotFound(std::string_view name) {
  return base::WrapText(fmt::format("exec: \"{}\": {}", name, ErrNotFound.message()), ErrNotFound);
}

// One directory through SearchPathW, which adds ".exe" to a name without an extension.
std::optional<std::string> SearchIn(const std::wstring& dir, const std::wstring& name) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = ::SearchPathW(dir.c_str(), name.c_str(), L".exe", MAX_PATH * 2, buf, nullptr);
  if (n == 0 || n >= MAX_PATH * 2) return std::nullopt;
  std::string found = win::Narrow(std::wstring_view(buf, n));
  if (!IsExecutableFile(found)) return std::nullopt;
  return found;
}

// The environment block: ours with the overrides applied in order. Names compare without regard
// to case, as Windows does; the first position of a name is kept.
std::wstring BuildEnvBlock(const std::vector<std::string>& overrides) {
  std::vector<std::wstring> env;
  auto name_of = [](const std::wstring& e) {
    // "=C:=C:\x" (the per-drive directories) has its name after the leading "=".
    size_t eq = e.find(L'=', e.empty() || e[0] != L'=' ? 0 : 1);
    std::wstring name = e.substr(0, eq);
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  auto put = [&](std::wstring entry) {
    const std::wstring name = name_of(entry);
    for (auto& e : env) {
      if (name_of(e) == name) {
        e = std::move(entry);
        return;
      }
    }
    env.push_back(std::move(entry));
  };
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) put(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& o : overrides) {
    if (auto w = Widen(o); w) put(std::move(*w));
  }
  std::wstring out;
  for (const auto& e : env) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

struct Prepared {
  std::string path;
  std::wstring application;
  std::wstring command_line;
  std::wstring env;
  std::wstring dir;
};

// Everything CreateProcessW needs, once the command is known to be startable.
Result<Prepared> Prepare(const Command& cmd) {
  Prepared p;
  p.path = cmd.program;
  if (!HasSeparator(p.path)) {
    auto found = LookPath(p.path);
    if (!found) return base::Fail(found.error());
    p.path = std::move(*found);
  }
  bool bad = HasNul(p.path) || HasNul(cmd.dir) || p.path.find('"') != std::string::npos;
  for (const auto& a : cmd.args) bad = bad || HasNul(a);
  for (const auto& e : cmd.env) bad = bad || HasNul(e);
  if (bad) return base::Fail(Win32Error("fork/exec " + p.path, ERROR_INVALID_PARAMETER));
  if (!cmd.dir.empty()) {
    // CreateProcessW would report a missing directory as if the program were missing.
    auto info = Stat(cmd.dir);
    if (!info) return base::Fail(Win32Error("chdir " + cmd.dir, ERROR_DIRECTORY));
    if (!info->IsDir()) return base::Fail(Win32Error("chdir " + cmd.dir, ERROR_DIRECTORY));
    auto wdir = Widen(cmd.dir);
    if (!wdir) return base::Fail(wdir.error());
    p.dir = std::move(*wdir);
  }
  auto app = Widen(p.path);
  if (!app) return base::Fail(app.error());
  p.application = std::move(*app);
  // argv[0] as the caller named the program, as on Linux.
  auto line = Widen(WindowsCommandLine(cmd.program, cmd.args));
  if (!line) return base::Fail(line.error());
  p.command_line = std::move(*line);
  p.env = BuildEnvBlock(cmd.env);
  return p;
}

Result<Handle> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError("open NUL"));
  return Handle(h);
}

// A thread attribute list naming exactly the handles the child inherits.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (size != 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      initialized_ = true;
      ok_ = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                        handles_.data(), handles_.size() * sizeof(HANDLE),
                                        nullptr, nullptr) != FALSE;
    }
  }
  ~InheritList() {
    if (initialized_) {
      ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()));
    }
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return ok_ ? reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()) : nullptr;
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  bool initialized_ = false;
  bool ok_ = false;
};

// CreateProcessW with the given standard handles inherited (and nothing else of ours).
Result<PROCESS_INFORMATION> Create(Prepared& p, HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
  std::vector<HANDLE> inherit{in};
  if (out != in) inherit.push_back(out);
  if (err != out && err != in) inherit.push_back(err);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  InheritList list(inherit);
  if (list.get() != nullptr) {
    si.lpAttributeList = list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  // A child that dies while the loader is still setting it up, before any of the program ran,
  // comes back as an internal error (wine does this on a loaded machine): start it again, twice
  // at most. Every other failure is the answer.
  DWORD code = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) ::Sleep(100 * attempt);
    std::lock_guard<std::mutex> lock(g_inherit_mu);
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const BOOL ok = ::CreateProcessW(p.application.c_str(), p.command_line.data(), nullptr, nullptr,
                                     TRUE, flags | CREATE_UNICODE_ENVIRONMENT, p.env.data(),
                                     p.dir.empty() ? nullptr : p.dir.c_str(), &si.StartupInfo, &pi);
    code = ::GetLastError();
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (ok) return pi;
    if (code != ERROR_INTERNAL_ERROR) break;
  }
  return base::Fail(Win32Error("fork/exec " + p.path, code));
}

Result<Handle> KillOnCloseJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return base::Fail(LastError("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return base::Fail(LastError("SetInformationJobObject"));
  }
  return job;
}

}  // namespace

std::string ExitError::Message() const {
  // Windows has no signals; exit codes such as 0xC0000005 read as the unsigned number.
  return fmt::format("exit status {}", static_cast<std::uint32_t>(code_));
}

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.empty() || HasNul(file)) return base::Fail(NotFound(file));
  if (HasSeparator(file)) {
    if (IsExecutableFile(file)) return file;
    if (base::winpath::Ext(file).empty() && IsExecutableFile(file + ".exe")) return file + ".exe";
    return base::Fail(NotFound(file));
  }
  auto wname = Widen(file);
  if (!wname) return base::Fail(NotFound(file));
  // Only absolute entries of PATH: unlike the system's own search, never the current directory
  // or the folder of this program, so a program is never picked up from wherever we happen to be.
  for (const auto& dir : base::Split(Getenv("PATH"), ";")) {
    std::string d = base::TrimSpace(dir);
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    if (!base::winpath::IsAbs(d)) continue;
    auto wdir = Widen(d);
    if (!wdir) continue;
    if (auto found = SearchIn(*wdir, *wname)) return *found;
  }
  return base::Fail(NotFound(file));
}

ProcessResult RunProcess(const base::Context& ctx, const Command& cmd) {
  ProcessResult res;
  if (auto err = ctx.Err(); err) {
    res.err = err;
    return res;
  }
  auto prepared = Prepare(cmd);
  if (!prepared) {
    res.err = prepared.error();
    return res;
  }

  HANDLE out_r_raw = nullptr, out_w_raw = nullptr;
  if (!::CreatePipe(&out_r_raw, &out_w_raw, nullptr, 0)) {
    res.err = LastError("pipe");
    return res;
  }
  Handle out_r(out_r_raw), out_w(out_w_raw);
  auto in = OpenNul(GENERIC_READ);
  if (!in) {
    res.err = in.error();
    return res;
  }
  Handle err_nul;
  if (!cmd.combine_output) {
    auto nul = OpenNul(GENERIC_WRITE);
    if (!nul) {
      res.err = nul.error();
      return res;
    }
    err_nul = std::move(*nul);
  }
  auto job = KillOnCloseJob();
  if (!job) {
    res.err = job.error();
    return res;
  }

  // Suspended until it is in the job, so that nothing it starts can escape the job.
  auto pi =
      Create(*prepared, in->get(), out_w.get(), cmd.combine_output ? out_w.get() : err_nul.get(),
             CREATE_NO_WINDOW | CREATE_SUSPENDED);
  if (!pi) {
    res.err = pi.error();
    return res;
  }
  Handle process(pi->hProcess), thread(pi->hThread);
  // Only the child may hold the write end now: the read ends when the child (and its children)
  // are gone.
  out_w.Reset();
  in->Reset();
  err_nul.Reset();
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    res.err = LastError("AssignProcessToJobObject");
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return res;
  }
  ::ResumeThread(thread.get());
  thread.Reset();

  std::atomic<bool> killed{false};
  HANDLE job_handle = job->get();
  auto reg = ctx.OnDone([&killed, job_handle] {
    killed = true;
    ::TerminateJobObject(job_handle, 1);
  });

  bool read_complete = false;
  Error read_err;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(out_r.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) {
        read_complete = true;
      } else {
        read_err = Win32Error("read", code);
      }
      break;
    }
    res.output.append(buf, n);
  }
  if (read_err) ::TerminateJobObject(job->get(), 1);  // never leave a child we stopped reading

  ::WaitForSingleObject(process.get(), INFINITE);
  reg.Release();
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) {
    res.err = LastError("wait");
    return res;
  }
  if (killed && !read_complete) {
    res.err = ctx.Err();
    return res;
  }
  if (killed && exit_code != 0) {
    res.err = ctx.Err();
    return res;
  }
  if (read_err) {
    res.err = read_err;
    return res;
  }
  if (exit_code != 0) res.err = Error::Make<ExitError>(static_cast<int>(exit_code), 0, false);
  return res;
}

Error StartProcess(const Command& cmd) {
  auto prepared = Prepare(cmd);
  if (!prepared) return prepared.error();
  auto in = OpenNul(GENERIC_READ);
  if (!in) return in.error();
  // Our own standard output and error, where we have them; the null device otherwise.
  Handle out_nul, err_nul;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    auto nul = OpenNul(GENERIC_WRITE);
    if (!nul) return nul.error();
    out_nul = std::move(*nul);
    out = out_nul.get();
  }
  if (err == nullptr || err == INVALID_HANDLE_VALUE) {
    auto nul = OpenNul(GENERIC_WRITE);
    if (!nul) return nul.error();
    err_nul = std::move(*nul);
    err = err_nul.get();
  }
  // A process group of its own, outside any job we are in, so that it outlives us.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  auto pi = Create(*prepared, in->get(), out, err, flags | CREATE_BREAKAWAY_FROM_JOB);
  if (!pi && base::As<base::SystemError>(pi.error()) != nullptr &&
      base::As<base::SystemError>(pi.error())->code().value() == ERROR_ACCESS_DENIED) {
    // Our job does not allow breaking away; the program then lives as long as the job does.
    pi = Create(*prepared, in->get(), out, err, flags);
  }
  if (!pi) return pi.error();
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  return Error();
}

Error StartElevated(const Command& cmd) {
  auto prepared = Prepare(cmd);
  if (!prepared) return prepared.error();
  std::string params;
  for (const auto& a : cmd.args) {
    if (!params.empty()) params += ' ';
    params += QuoteWindowsArg(a);
  }
  auto wparams = Widen(params);
  if (!wparams) return wparams.error();
  // The shell's "runas" verb shows the elevation prompt (none when we are elevated already); the
  // environment cannot be passed through it, so an elevated child starts with the system's own.
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"runas";
  sei.lpFile = prepared->application.c_str();
  sei.lpParameters = wparams->c_str();
  sei.lpDirectory = prepared->dir.empty() ? nullptr : prepared->dir.c_str();
  sei.nShow = kElevatedShowWindow;
  if (!::ShellExecuteExW(&sei)) return LastError("runas " + prepared->path);
  return Error();
}

Error OpenURL(const std::string& url) {
  auto wide = Widen(url);
  if (!wide) return wide.error();
  // Some protocol handlers are COM objects: the shell wants an apartment on the calling thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // Done before we return (the calling thread may end), without the shell's own error dialog.
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"open";
  sei.lpFile = wide->c_str();
  sei.nShow = SW_SHOWNORMAL;
  const bool ok = ::ShellExecuteExW(&sei);
  Error err = ok ? Error() : LastError("open " + url);
  if (SUCCEEDED(com)) ::CoUninitialize();
  return err;
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

bool ProcessRunning(int64_t pid) {
  if (pid <= 0 || pid > 0xffffffffLL) return false;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(pid)));
  if (!h.valid()) {
    // A process of another account that we may not open still runs.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  // The wait, not the exit code: a process may exit with 259 (STILL_ACTIVE) itself.
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

Result<std::vector<std::string>> ProcessArgs() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return base::Fail(LastError("CommandLineToArgvW"));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

}  // namespace brennix::platform
