// Small fixtures shared by tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/host.h"
#include "internal/platform/process.h"

// Skips the running case under wine, printing why, where wine cannot show what Windows does
// (access lists read back, console control events, symbolic links, SMB).
#define BRENNIX_SKIP_UNDER_WINE(reason)                               \
  do {                                                                \
    if (::brennix::platform::RunningUnderWine()) {                    \
      GTEST_SKIP() << "not shown under wine: " << (reason);           \
    }                                                                 \
  } while (0)

// Skips the running case on Windows, printing why: for cases about a Linux behaviour (file
// modes, signals, /proc) that Windows does not have.
#ifdef _WIN32
#define BRENNIX_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "Linux only: " << (reason)
#else
#define BRENNIX_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

namespace brennix::testutil {

// A fresh directory under the system temp folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8 text.
  std::string str() const;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  bool owned_ = true;  // false in a child process that took over the test's folder
};

// A path as UTF-8 text (std::filesystem::path::string() is the ANSI code page on Windows).
std::string PathText(const std::filesystem::path& path);
// A UTF-8 path as a std::filesystem::path.
std::filesystem::path PathFromText(const std::string& text);

// The reason the layer's system errors give for a failure ("no such file or directory"): the
// errno value's text on Linux, the Win32 code's system message on Windows (wine words some of them
// differently from Windows). For expected error texts that read the same on both systems.
std::string SystemErrorText(int posix_errno, unsigned long win32_code);

// Sets TZ for this process and makes the C library read it again (the test main pins "CST-8").
// On Windows the runtime reads only the form "XXX[+|-]hh[:mm[:ss]][YYY]": no zone names such as
// "America/New_York", and a daylight-saving name brings the US rules of that year.
void SetTimeZone(const std::string& tz);

// A path that the build wrote into a test (a program it built, the source folder): on Windows a
// Linux path, as the cross-build sees it, is reached under wine through its drive Z: (paths the
// build already gave as "Z:/..." stay as they are).
std::filesystem::path BuildPath(const std::string& path);

// Polls pred until it holds or limit passes (then one last look): for work on other threads,
// files written by other processes and servers coming up. The limit only bounds a failing test.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

void WriteFile(const std::filesystem::path& path, const std::string& data);
std::string ReadFile(const std::filesystem::path& path);
// Writes data to path, creating its parent directories, and sets its permission bits exactly.
void WriteFileWithMode(const std::filesystem::path& path, const std::string& data,
                       std::filesystem::perms mode);
// Makes link a symbolic link to target (a directory link when dir is set); throws
// std::filesystem::filesystem_error on failure. std::filesystem makes none on Windows, where the
// system call does (unprivileged where the machine allows it). Wine cannot make them: cases that
// need one skip under wine.
void CreateSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                   bool dir = false);
// Sets the modification (and access) time of a file, or of a symbolic link itself.
base::Error SetModTime(const std::filesystem::path& path, base::Time t);

// Runs check in a forked child as the user and group nobody (65534) and tells whether it
// returned true; false also when the child could not become nobody. Needs root: a test skips
// unless RunningAsRoot(), which is always false on Windows (no second account to act as).
bool RunningAsRoot();
bool CheckAsNobody(const std::function<bool()>& check);

// A child process that runs a part of the current case, for what only another process shows
// (cross-process locks, a process dying half-way). On Linux the child is a fork and sees the
// test's memory as it was. Windows has no fork: the test program runs again with only the
// current case selected, which runs from its start up to the same Start call and there runs
// body and exits. The TempDirs the case made before the call are handed over, so both work on
// the same files; anything else done before the call happens again in the child, so a case
// prepares its shared files before making children, or makes them idempotently. Talk to a child
// through files in a TempDir (Eventually), not through memory. Start children before the case
// starts threads.
class ChildProcess {
 public:
  // Starts body in a child; its result is the child's exit status.
  static ChildProcess Start(std::function<int()> body);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // waits for a child not waited for

  // Waits for the child: its exit status, or -1 when it could not start or was killed.
  int Wait();
  // Ends the child at once, as a crash would (Wait still reaps it).
  void Kill();
  // Output of the child (Windows only: a fork shares the test's own output).
  const std::string& output() const;

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// True in a child process that ChildProcess made on Windows by running the test program again.
bool InChildProcess();

// The test program itself as a small portable child for process tests (there is no sh or printf
// on Windows): it prints each argument as "[arg]\n", then "cwd=<working directory>\n", then
// "NAME=value\n" for each variable named in env_names ("NAME unset\n" when it is not set),
// then "in=<everything on its input>\n", writes "err\n" to standard error when err is set, waits
// sleep_ms and exits with exit_code.
struct EchoOptions {
  std::vector<std::string> env_names;
  bool err = false;
  int exit_code = 0;
  int sleep_ms = 0;
};
platform::Command EchoCommand(const std::vector<std::string>& args, const EchoOptions& opts = {});
// Called by the test main first: runs the echo and gives its exit status when this process was
// started by EchoCommand, else nothing.
std::optional<int> RunEchoIfAsked();

// Runs n child processes that act together: child i runs prepare(i), which gives the step to run
// or null on failure; once every child is prepared they all run their step at once. True when
// every child exited with 0 (its step's result). Children are made as ChildProcess makes them.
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

// Matches text that the ECMAScript regular expression `pattern` matches in whole: the same on
// both systems, where GoogleTest's own MatchesRegex has only a small syntax on Windows (no
// classes, no "+").
MATCHER_P(FullyMatches, pattern, "fully matches /" + std::string(pattern) + "/") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}
// As FullyMatches, for a match anywhere in the text.
MATCHER_P(HasMatch, pattern, "has a match for /" + std::string(pattern) + "/") {
  return std::regex_search(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace brennix::testutil
