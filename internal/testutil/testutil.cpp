#include "internal/testutil/testutil.h"

#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <fcntl.h>
#include <io.h>
// clang-format on
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace brennix::testutil {

namespace {

// What a case has made so far, for handing its folders to a child process of its own (see
// ChildProcess). Reset when another case starts.
struct CaseState {
  std::mutex mu;
  const ::testing::TestInfo* test = nullptr;
  std::vector<std::string> temp_dirs;
  int starts = 0;

  void Follow() {  // with mu held
    const auto* now = ::testing::UnitTest::GetInstance()->current_test_info();
    if (now != test) {
      test = now;
      temp_dirs.clear();
      starts = 0;
    }
  }
};

CaseState& Case() {
  static CaseState state;
  return state;
}

// In a child process made by ChildProcess on Windows: the number of the Start call to run
// (counted from 1 within the case), and the case's folders; 0 in the test process itself.
constexpr const char* kChildVar = "BRENNIX_TEST_CHILD";
constexpr const char* kTempDirsVar = "BRENNIX_TEST_TEMPDIRS";
constexpr char kTempDirsSeparator = '|';  // no Windows or test path holds one

int ChildNumber() {
  static const int n = [] {
    auto v = platform::LookupEnv(kChildVar);
    return v ? std::atoi(v->c_str()) : 0;
  }();
  return n;
}

std::vector<std::string> InheritedTempDirs() {
  auto v = platform::LookupEnv(kTempDirsVar);
  if (!v || v->empty()) return {};
  return base::Split(*v, std::string(1, kTempDirsSeparator));
}

std::filesystem::path PathFromUTF8(const std::string& s) { return PathFromText(s); }

}  // namespace

std::string PathText(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::filesystem::path PathFromText(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void CreateSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                   bool dir) {
#ifdef _WIN32
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (dir) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  // Systems before Windows 10 1703 refuse the unprivileged flag itself.
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) &&
      !::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             flags & ~DWORD{SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE})) {
    throw std::filesystem::filesystem_error(
        "create symlink", target, link,
        std::error_code(static_cast<int>(::GetLastError()), base::Win32Category()));
  }
#else
  if (dir) {
    std::filesystem::create_directory_symlink(target, link);
  } else {
    std::filesystem::create_symlink(target, link);
  }
#endif
}

std::string SystemErrorText(int posix_errno, unsigned long win32_code) {
#ifdef _WIN32
  (void)posix_errno;
  return base::SysError("", std::error_code(static_cast<int>(win32_code), base::Win32Category()))
      .message();
#else
  (void)win32_code;
  return base::SysError("", posix_errno).message();
#endif
}


void SetTimeZone(const std::string& tz) {
  if (auto err = platform::Setenv("TZ", tz); err) throw std::runtime_error(err.message());
#ifdef _WIN32
  _tzset();
  // A TZ with a daylight-saving name always means one hour more in summer. Wine's runtime keeps
  // the bias of the zone it read before (none, when the system's zone had no daylight saving)
  // instead: set the one TZ means, as Windows' own runtime does.
  if (_daylight != 0) _dstbias = -3600;
#else
  tzset();
#endif
}

std::filesystem::path BuildPath(const std::string& path) {
#ifdef _WIN32
  if (path.starts_with('/')) return PathFromText("Z:" + path);
#endif
  return PathFromText(path);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TempDir::TempDir() {
  auto& c = Case();
  std::lock_guard lock(c.mu);
  c.Follow();
  if (ChildNumber() > 0) {
    // The case runs again in a child: its folders are the test process's, in the same order.
    static const std::vector<std::string> inherited = InheritedTempDirs();
    if (c.temp_dirs.size() < inherited.size()) {
      path_ = PathFromUTF8(inherited[c.temp_dirs.size()]);
      owned_ = false;
      c.temp_dirs.push_back(inherited[c.temp_dirs.size()]);
      return;
    }
  }
  auto made = platform::MakePrivateTempDir(platform::TempDir(), "bnxtest-");
  if (!made) throw std::runtime_error("make temporary folder: " + made.error().message());
  path_ = PathFromUTF8(*made);
  c.temp_dirs.push_back(*made);
}

TempDir::~TempDir() {
  if (!owned_) return;
  (void)platform::RemoveAll(str());
}

std::string TempDir::str() const { return PathText(path_); }

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << data;
}

void WriteFileWithMode(const std::filesystem::path& path, const std::string& data,
                       std::filesystem::perms mode) {
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path, data);
  std::filesystem::permissions(path, mode);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Error SetModTime(const std::filesystem::path& path, base::Time t) {
#ifdef _WIN32
  // To the file system's 100 ns, so that a change below the second shows; links are not set
  // apart from their target.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Error::New("set times of " + PathText(path) + ": error " +
                            std::to_string(::GetLastError()));
  }
  // 100 ns steps since 1601-01-01.
  const uint64_t ticks = static_cast<uint64_t>(t.Unix() + 11644473600LL) * 10000000ULL +
                         static_cast<uint64_t>(t.Nanosecond() / 100);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, &ft, &ft);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    return base::Error::New("set times of " + PathText(path) + ": error " + std::to_string(code));
  }
  return base::Error();
#else
  struct timespec times[2];
  times[0].tv_sec = t.Unix();
  times[0].tv_nsec = t.Nanosecond();
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::SysError("utimensat " + path.string(), errno);
  }
  return base::Error();
#endif
}

std::filesystem::path SourceDir() {
  auto dir = platform::LookupEnv("BRENNIX_SOURCE_DIR");
  if (dir && !dir->empty()) return BuildPath(*dir);
  return std::filesystem::current_path();
}

std::string TestServer::get(const std::string& key) const {
  auto it = info.find(key);
  return it == info.end() ? "" : it->second;
}

const TestServer& FindTestServer(const std::string& name) {
  static std::map<std::string, TestServer> servers;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto it = servers.find(name); it != servers.end()) return it->second;
  TestServer s;
  auto dir = platform::LookupEnv("BRENNIX_TESTSERVERS_DIR");
  if (!dir || dir->empty()) {
    s.error = "BRENNIX_TESTSERVERS_DIR not set (run through ctest, which starts the servers)";
  } else {
    const auto path = BuildPath(*dir) / (name + ".info");
    std::ifstream in(path);
    if (!in) {
      s.error = "no server info at " + path.string();
      s.fatal = true;
    }
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) s.info[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return servers.emplace(name, std::move(s)).first->second;
}

#ifdef _WIN32

bool RunningAsRoot() { return false; }

bool CheckAsNobody(const std::function<bool()>&) { return false; }

struct ChildProcess::State {
  base::CancelFunc cancel;
  std::jthread runner;
  platform::ProcessResult result;
  bool started = false;
  int status = -1;
  bool waited = false;
};

ChildProcess ChildProcess::Start(std::function<int()> body) {
  auto state = std::make_unique<State>();
  std::vector<std::string> dirs;
  int number = 0;
  {
    auto& c = Case();
    std::lock_guard lock(c.mu);
    c.Follow();
    number = ++c.starts;
    dirs = c.temp_dirs;
  }
  const int mine = ChildNumber();
  if (mine > 0) {
    // We are a child that ran the case up to here: run our part and end, without the rest of
    // the case; a sibling's Start is nothing to us.
    if (number == mine) {
      int code = body();
      std::fflush(nullptr);
      std::_Exit(code);
    }
    state->waited = true;
    state->status = 0;
    return ChildProcess(std::move(state));
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto exe = platform::ExecutablePath();
  if (test == nullptr || !exe) {
    state->result.err = base::Error::New("no test program to run a child of");
    state->waited = true;
    return ChildProcess(std::move(state));
  }
  platform::Command cmd;
  cmd.program = *exe;
  cmd.args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  cmd.env = {std::string(kChildVar) + "=" + std::to_string(number),
             std::string(kTempDirsVar) + "=" + base::Join(dirs, std::string(1, kTempDirsSeparator))};
  cmd.combine_output = true;
  State* s = state.get();
  s->started = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->cancel = cancel;
  s->runner = std::jthread([s, cmd, ctx = ctx] { s->result = platform::RunProcess(ctx, cmd); });
  return ChildProcess(std::move(state));
}

int ChildProcess::Wait() {
  if (!state_ || state_->waited) return state_ ? state_->status : -1;
  state_->waited = true;
  if (state_->runner.joinable()) state_->runner.join();
  const auto& err = state_->result.err;
  if (!err) {
    state_->status = 0;
  } else if (const auto* exit = base::As<platform::ExitError>(err)) {
    state_->status = exit->code();
  } else {
    state_->status = -1;
  }
  if (state_->status != 0) {
    std::fprintf(stderr, "child process: %s\n%s\n", err ? err.message().c_str() : "",
                 state_->result.output.c_str());
  }
  return state_->status;
}

const std::string& ChildProcess::output() const { return state_->result.output; }

void ChildProcess::Kill() {
  if (state_ && state_->cancel) state_->cancel();
}

bool RunChildrenTogether(int n, const std::function<std::function<int()>(int)>& prepare) {
  // The children meet through files: each reports it is prepared, and all start on "go".
  TempDir meet;
  const std::filesystem::path dir = meet.path();
  std::vector<ChildProcess> children;
  for (int i = 0; i < n; ++i) {
    children.push_back(ChildProcess::Start([&, i]() -> int {
      auto step = prepare(i);
      WriteFile(dir / ("ready-" + std::to_string(i)), "");
      if (!Eventually([&] { return std::filesystem::exists(dir / "go"); },
                      std::chrono::minutes(2))) {
        return 3;
      }
      return step ? step() : 2;
    }));
  }
  bool ready = Eventually([&] {
    for (int i = 0; i < n; ++i) {
      if (!std::filesystem::exists(dir / ("ready-" + std::to_string(i)))) return false;
    }
    return true;
  }, std::chrono::minutes(2));
  WriteFile(dir / "go", "");
  bool ok = ready;
  for (auto& child : children) ok = child.Wait() == 0 && ok;
  return ok;
}

#else

bool RunningAsRoot() { return ::geteuid() == 0; }

bool CheckAsNobody(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ChildProcess::State {
  pid_t pid = -1;
  int status = -1;
  bool waited = false;
  std::string output;
};

ChildProcess ChildProcess::Start(std::function<int()> body) {
  auto state = std::make_unique<State>();
  std::fflush(nullptr);  // or the child writes the test's buffered output a second time
  state->pid = ::fork();
  if (state->pid == 0) {
    int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  if (state->pid < 0) state->waited = true;
  return ChildProcess(std::move(state));
}

int ChildProcess::Wait() {
  if (!state_ || state_->waited) return state_ ? state_->status : -1;
  state_->waited = true;
  int status = 0;
  if (::waitpid(state_->pid, &status, 0) != state_->pid) return state_->status = -1;
  state_->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return state_->status;
}

const std::string& ChildProcess::output() const { return state_->output; }

void ChildProcess::Kill() {
  if (state_ && !state_->waited && state_->pid > 0) ::kill(state_->pid, SIGKILL);
}

bool RunChildrenTogether(int n, const std::function<std::function<int()>(int)>& prepare) {
  int ready[2];
  int gate[2];
  if (::pipe(ready) != 0 || ::pipe(gate) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(ready[0]);
      ::close(gate[1]);
      auto step = prepare(i);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(gate[0], &byte, 1);  // ends when the parent closes its end
      ::_exit(step ? step() : 2);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(gate[0]);
  char byte;
  for (int i = 0; i < n; ++i) (void)!::read(ready[0], &byte, 1);
  ::close(gate[1]);
  ::close(ready[0]);
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

#endif

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() {
  if (state_ && !state_->waited) Wait();
}

bool InChildProcess() { return ChildNumber() > 0; }

namespace {
constexpr const char* kEchoVar = "BRENNIX_TEST_ECHO";
}  // namespace

platform::Command EchoCommand(const std::vector<std::string>& args, const EchoOptions& opts) {
  platform::Command cmd;
  cmd.program = platform::ExecutablePath().value_or("");
  cmd.args = args;
  cmd.env = {std::string(kEchoVar) + "=" + base::Join(opts.env_names, ",") + ";" +
             (opts.err ? "1" : "0") + ";" + std::to_string(opts.exit_code) + ";" +
             std::to_string(opts.sleep_ms)};
  return cmd;
}

std::optional<int> RunEchoIfAsked() {
  auto spec = platform::LookupEnv(kEchoVar);
  if (!spec) return std::nullopt;
#ifdef _WIN32
  // Bytes as written: no line feeds turned into CR LF on the way out.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  auto parts = base::Split(*spec, ";");
  if (parts.size() != 4) return 125;
  (void)platform::Unsetenv(kEchoVar);
  std::string out;
  auto args = platform::ProcessArgs();
  if (!args) return 126;
  for (const auto& a : *args) out += "[" + a + "]\n";
  out += "cwd=" + platform::WorkingDir().value_or("?") + "\n";
  if (!parts[0].empty()) {
    for (const auto& name : base::Split(parts[0], ",")) {
      auto v = platform::LookupEnv(name);
      out += v ? name + "=" + *v + "\n" : name + " unset\n";
    }
  }
  std::string in;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) in.append(buf, n);
  out += "in=" + in + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (parts[1] == "1") {
    std::fputs("err\n", stderr);
    std::fflush(stderr);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(parts[3].c_str())));
  return std::atoi(parts[2].c_str());
}

}  // namespace brennix::testutil
