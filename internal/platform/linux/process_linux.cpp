// Process runner over posix_spawn: the child gets its own process group (so that cancelling
// kills everything it started), /dev/null as input, default signal handling and none of our
// other descriptors.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "internal/platform/files.h"
#include "internal/platform/linux/sys.h"
#include "internal/platform/process.h"

extern char** environ;

namespace brennix::platform {

const Error ErrNotFound = Error::New("executable file not found in $PATH");

namespace {

using linux_impl::HasNul;
using linux_impl::RetryEintr;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are above the standard descriptors: a service started with
// closed standard streams would otherwise get fd 0-2 here, and the child's dup2 onto its own
// standard streams would then clash with them.
Error MakePipe(Fd& read_end, Fd& write_end, int extra_flags) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | extra_flags) != 0) return base::SysError("pipe", errno);
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 3) {
      int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      int saved = errno;
      ::close(fds[i]);
      if (moved < 0) {
        ::close(fds[1 - i]);
        return base::SysError("pipe", saved);
      }
      fds[i] = moved;
    }
  }
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return Error();
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Our environment with the overrides applied in order; the first position of a name is kept.
std::vector<std::string> BuildEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  std::unordered_map<std::string, size_t> index;
  auto put = [&](std::string entry) {
    std::string name(EnvName(entry));
    auto it = index.find(name);
    if (it != index.end()) {
      env[it->second] = std::move(entry);
    } else {
      index.emplace(std::move(name), env.size());
      env.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& o : overrides) put(o);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Frees posix_spawn's attribute and file-action objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int Configure(SpawnSetup& s, const Command& cmd, int out_fd) {
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  step(posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1));
  if (cmd.combine_output) {
    step(posix_spawn_file_actions_adddup2(&s.actions, out_fd, 2));
  } else {
    step(posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
  }
  step(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
  // Descriptors other threads opened without close-on-exec must not leak into the tool.
  step(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));
  if (!cmd.dir.empty()) step(posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str()));

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  step(posix_spawnattr_setflags(
      &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  step(posix_spawnattr_setpgroup(&s.attr, 0));
  step(posix_spawnattr_setsigmask(&s.attr, &none));
  // An ignored SIGPIPE (common in servers) would otherwise stay ignored in the child.
  step(posix_spawnattr_setsigdefault(&s.attr, &all));
  return rc;
}

// The program's full path, once the command is known to be startable: no NUL in any part, and
// a working directory that exists.
Result<std::string> ResolveProgram(const Command& cmd) {
  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return base::Fail(found.error());
    path = std::move(*found);
  }
  bool has_nul = HasNul(path) || HasNul(cmd.dir);
  for (const auto& a : cmd.args) has_nul = has_nul || HasNul(a);
  for (const auto& e : cmd.env) has_nul = has_nul || HasNul(e);
  if (has_nul) return base::Fail(base::SysError("fork/exec " + path, EINVAL));
  if (!cmd.dir.empty()) {
    // The spawn would report a missing directory as if the program were missing.
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0)
      return base::Fail(base::SysError("chdir " + cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::SysError("chdir " + cmd.dir, ENOTDIR));
  }
  return path;
}

}  // namespace

std::string ExitError::Message() const {
  if (signal_ == 0) return fmt::format("exit status {}", code_);
  const char* descr = sigdescr_np(signal_);
  std::string text = descr ? descr : fmt::format("signal {}", signal_);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  text = "signal: " + text;
  if (core_dumped_) text += " (core dumped)";
  return text;
}

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (!HasNul(file) && IsExecutableFile(file)) return file;
    return base::Fail(
        base::WrapText(fmt::format("exec: \"{}\": {}", file, ErrNotFound.message()), ErrNotFound));
  }
  if (!file.empty() && !HasNul(file)) {
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "";
    while (true) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += file;
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return base::Fail(
      base::WrapText(fmt::format("exec: \"{}\": {}", file, ErrNotFound.message()), ErrNotFound));
}

ProcessResult RunProcess(const base::Context& ctx, const Command& cmd) {
  ProcessResult res;
  if (auto err = ctx.Err(); err) {
    res.err = err;
    return res;
  }

  auto resolved = ResolveProgram(cmd);
  if (!resolved) {
    res.err = resolved.error();
    return res;
  }
  const std::string& path = *resolved;
  const std::string op = "fork/exec " + path;

  Fd out_r, out_w, wake_r, wake_w;
  if (auto err = MakePipe(out_r, out_w, 0); err) {
    res.err = err;
    return res;
  }
  if (auto err = MakePipe(wake_r, wake_w, O_NONBLOCK); err) {
    res.err = err;
    return res;
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(cmd.args.size() + 1);
  argv_strings.push_back(cmd.program);
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_strings = BuildEnv(cmd.env);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  SpawnSetup setup;
  if (int rc = Configure(setup, cmd, out_w.get()); rc != 0) {
    res.err = base::SysError(op, rc);
    return res;
  }
  pid_t pid = 0;
  if (int rc =
          posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      rc != 0) {
    res.err = base::SysError(op, rc);
    return res;
  }
  out_w.Close();

  // From here the child's pid names its process group, and stays reserved until we reap the
  // child below, so the kill can never reach an unrelated group. The registration is released
  // before reaping.
  std::atomic<bool> killed{false};
  const int wake_fd = wake_w.get();
  auto reg = ctx.OnDone([&killed, pid, wake_fd] {
    killed = true;
    ::kill(-pid, SIGKILL);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &b, 1);
  });

  bool read_complete = false;
  Error read_err;
  char buf[64 * 1024];
  while (true) {
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
    if (RetryEintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      read_err = base::SysError("poll", errno);
      break;
    }
    // Checked first: a grandchild that escaped the group could keep the pipe busy forever.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = RetryEintr([&] { return ::read(out_r.get(), buf, sizeof buf); });
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      read_complete = true;
      break;
    } else {
      read_err = base::SysError("read", errno);
      break;
    }
  }
  if (read_err) ::kill(-pid, SIGKILL);  // never leave a child we stopped listening to

  // Wait without reaping, so the group id stays ours while a cancellation may still kill it.
  siginfo_t info{};
  int wait_rc = RetryEintr([&] { return ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT); });
  int wait_errno = errno;
  reg.Release();
  int status = 0;
  RetryEintr([&] { return ::waitpid(pid, &status, 0); });

  if (wait_rc != 0) {
    res.err = base::SysError("wait", wait_errno);
    return res;
  }
  bool exited = info.si_code == CLD_EXITED;
  if (killed && !(read_complete && exited)) {
    res.err = ctx.Err();
    return res;
  }
  if (read_err) {
    res.err = read_err;
    return res;
  }
  if (exited) {
    if (info.si_status != 0) res.err = Error::Make<ExitError>(info.si_status, 0, false);
  } else {
    res.err = Error::Make<ExitError>(-1, info.si_status, info.si_code == CLD_DUMPED);
  }
  return res;
}

Error StartProcess(const Command& cmd) {
  auto resolved = ResolveProgram(cmd);
  if (!resolved) return resolved.error();
  const std::string path = std::move(*resolved);
  std::vector<std::string> argv_s{cmd.program};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_s = BuildEnv(cmd.env);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  // The started program must outlive us and never become our zombie: an intermediate child
  // starts it in a session of its own and exits at once, so the program is reparented. Its
  // exec failure comes back through a close-on-exec pipe (nothing arrives when exec worked).
  Fd err_r, err_w;
  if (auto err = MakePipe(err_r, err_w, 0); err) return err;
  const int report_fd = err_w.get();
  pid_t child = ::fork();
  if (child < 0) return base::SysError("fork", errno);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [report_fd](int e) {
      [[maybe_unused]] ssize_t n = ::write(report_fd, &e, sizeof e);
      ::_exit(127);
    };
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    if (grandchild > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) fail(errno);
    if (dir && ::chdir(dir) != 0) fail(errno);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  err_w.Close();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t n = RetryEintr([&] { return ::read(err_r.get(), &code, sizeof code); });
  if (n == static_cast<ssize_t>(sizeof code)) return base::SysError("fork/exec " + path, code);
  return Error();
}

Error StartElevated(const Command& cmd) {
  if (::geteuid() == 0) return StartProcess(cmd);
  Command through = cmd;
  through.program = "pkexec";
  through.args.insert(through.args.begin(), cmd.program);
  return StartProcess(through);
}

Error OpenURL(const std::string& url) {
  Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {url};
  return StartProcess(cmd);
}

int64_t CurrentProcessId() { return ::getpid(); }

bool ProcessRunning(int64_t pid) {
  // kill(pid, 0) still finds a zombie: the state in /proc tells a finished process apart.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Result<std::vector<std::string>> ProcessArgs() {
  auto raw = ReadFile("/proc/self/cmdline");
  if (!raw) return base::Fail(raw.error());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace brennix::platform
