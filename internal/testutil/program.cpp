#include "internal/testutil/program.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cstring>

#include "internal/platform/process.h"

namespace brennix::testutil {

namespace {

// "NAME=value" names NAME (Windows names are not told apart by case).
bool Names(const std::string& entry, const std::string& name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
#ifdef _WIN32
  return _strnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
#else
  return entry.compare(0, name.size(), name) == 0;
#endif
}

}  // namespace

#ifdef _WIN32

namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::vector<std::string> OurEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    if (*p != L'=') out.push_back(Narrow(p));  // "=C:=C:\dir" entries stay with the shell
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

HANDLE OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

struct StartedProgram::State {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::string error;
  bool killed = false;
  bool waited = false;
  int status = -1;
};

#else

struct StartedProgram::State {
  pid_t pid = 0;
  std::string error;
  bool waited = false;
  int status = -1;
};

#endif

StartedProgram StartedProgram::Start(const ProgramOptions& opts) {
  auto state = std::make_unique<State>();
  std::vector<std::string> env;
#ifdef _WIN32
  const std::vector<std::string> ours = OurEnvironment();
#else
  std::vector<std::string> ours;
  for (char** e = environ; *e; ++e) ours.emplace_back(*e);
#endif
  for (const auto& entry : ours) {
    bool drop = false;
    for (const auto& name : opts.unset) drop = drop || Names(entry, name);
    for (const auto& add : opts.env) drop = drop || Names(entry, add.substr(0, add.find('=')));
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), opts.env.begin(), opts.env.end());

#ifdef _WIN32
  std::wstring block;
  for (const auto& e : env) block += Wide(e) + L'\0';
  block += L'\0';
  HANDLE in = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = OpenInheritable(opts.out.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = OpenInheritable(opts.err.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  std::wstring cmdline = Wide(platform::WindowsCommandLine(opts.program, opts.args));
  std::wstring dir = Wide(opts.dir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // A process group of its own, on our console, so that a console control event reaches it
  // and nothing else.
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    state->error = "open the program's streams: error " + std::to_string(::GetLastError());
  } else if (!::CreateProcessW(Wide(opts.program).c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(),
                               dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    state->error = "start " + opts.program + ": error " + std::to_string(::GetLastError());
  } else {
    ::CloseHandle(pi.hThread);
    state->process = pi.hProcess;
    state->pid = pi.dwProcessId;
  }
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
#else
  std::vector<std::string> argv = {opts.program};
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, opts.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, opts.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    state->error = "spawn " + opts.program + ": " + std::strerror(rc);
  } else {
    state->pid = pid;
  }
#endif
  if (!state->error.empty()) state->waited = true;
  return StartedProgram(std::move(state));
}

bool StartedProgram::started() const { return state_ && state_->error.empty(); }

const std::string& StartedProgram::error() const { return state_->error; }

#ifdef _WIN32

bool StartedProgram::Stop(bool) {
  if (!started() || state_->waited) return false;
  return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, state_->pid) != 0;
}

void StartedProgram::Kill() {
  if (!started() || state_->waited) return;
  state_->killed = ::TerminateProcess(state_->process, 1) != 0 || state_->killed;
}

int StartedProgram::Wait() {
  if (!state_ || state_->waited) return state_ ? state_->status : -1;
  state_->waited = true;
  ::WaitForSingleObject(state_->process, INFINITE);
  DWORD code = 0;
  const bool ok = ::GetExitCodeProcess(state_->process, &code);
  ::CloseHandle(state_->process);
  state_->process = nullptr;
  state_->status = ok && !state_->killed ? static_cast<int>(code) : -1;
  return state_->status;
}

#else

bool StartedProgram::Stop(bool interrupt) {
  if (!started() || state_->waited) return false;
  return ::kill(state_->pid, interrupt ? SIGINT : SIGTERM) == 0;
}

void StartedProgram::Kill() {
  if (started() && !state_->waited) ::kill(state_->pid, SIGKILL);
}

int StartedProgram::Wait() {
  if (!state_ || state_->waited) return state_ ? state_->status : -1;
  state_->waited = true;
  int status = 0;
  if (::waitpid(state_->pid, &status, 0) != state_->pid) return state_->status = -1;
  state_->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return state_->status;
}

#endif

StartedProgram::StartedProgram(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedProgram::StartedProgram(StartedProgram&&) noexcept = default;
StartedProgram& StartedProgram::operator=(StartedProgram&&) noexcept = default;
StartedProgram::~StartedProgram() {
  if (state_ && !state_->waited) {
    Kill();
    Wait();
  }
}

}  // namespace brennix::testutil
