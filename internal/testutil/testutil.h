// Small fixtures shared by tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::testutil {

// A fresh directory under the system temp folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls pred until it holds or limit passes (then one last look): for work on other threads,
// files written by other processes and servers coming up. The limit only bounds a failing test.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

void WriteFile(const std::filesystem::path& path, const std::string& data);
std::string ReadFile(const std::filesystem::path& path);
// Writes data to path, creating its parent directories, and sets its permission bits exactly.
void WriteFileWithMode(const std::filesystem::path& path, const std::string& data,
                       std::filesystem::perms mode);
// Sets the modification (and access) time of a file, or of a symbolic link itself.
base::Error SetModTime(const std::filesystem::path& path, base::Time t);

// Runs check in a forked child as the user and group nobody (65534) and tells whether it
// returned true; false also when the child could not become nobody. Needs root: a test skips
// unless RunningAsRoot().
bool RunningAsRoot();
bool CheckAsNobody(const std::function<bool()>& check);

// Runs n child processes that act together: child i runs prepare(i), which gives the step to run
// or null on failure; once every child is prepared they all run their step at once. True when
// every child exited with 0 (its step's result). Fork before starting threads of the test.
bool RunChildrenTogether(int n, const std::function<std::function<int()>(int)>& prepare);

// The repository root (set by CTest), for test data and test programs.
std::filesystem::path SourceDir();

// A test server that a CTest fixture started (scripts/testservers/<name>.sh), as the fixture
// described it in $BRENNIX_TESTSERVERS_DIR/<name>.info (KEY=VALUE lines).
struct TestServer {
  std::map<std::string, std::string> info;
  // Set when there is no server. Outside ctest (no BRENNIX_TESTSERVERS_DIR) the tests skip;
  // under it the fixture has written the file, so its absence is fatal: a failure, not a skip.
  std::string error;
  bool fatal = false;

  // The value of key, empty when the file has none.
  std::string get(const std::string& key) const;
};

// Read once per test program and kept.
const TestServer& FindTestServer(const std::string& name);

}  // namespace brennix::testutil
