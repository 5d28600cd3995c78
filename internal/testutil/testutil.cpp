#include "internal/testutil/testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace brennix::testutil {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bnxtest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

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
  struct timespec times[2];
  times[0].tv_sec = t.Unix();
  times[0].tv_nsec = t.Nanosecond();
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::SysError("utimensat " + path.string(), errno);
  }
  return base::Error();
}

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("BRENNIX_SOURCE_DIR");
  if (dir && *dir) return dir;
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
  const char* dir = std::getenv("BRENNIX_TESTSERVERS_DIR");
  if (dir == nullptr || *dir == '\0') {
    s.error = "BRENNIX_TESTSERVERS_DIR not set (run through ctest, which starts the servers)";
  } else {
    const auto path = std::filesystem::path(dir) / (name + ".info");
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

}  // namespace brennix::testutil
