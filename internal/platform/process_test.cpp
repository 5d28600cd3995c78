/*
 * Tests running, cancelling and detaching child processes, together with the decoding of their
 * output. On Linux, shell scripts act as the children; the RunnerTest cases use the test program's
 * own echo command and so apply to every system. Children that must be observed while they run, or
 * that nobody waits for, report through files in a temporary folder, which the tests poll with a
 * time limit. Some tests change this process's environment or current directory, and the other
 * tests share both, so they put them back.
 */
#include "internal/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/gbk.h"
#include "internal/platform/host.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

using namespace std::chrono_literals;
using base::Context;

Command Cmd(std::string program, std::vector<std::string> args = {}) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

// The background context never ends, so the run lasts as long as the child does.
ProcessResult RunBg(const Command& cmd) { return RunProcess(Context::Background(), cmd); }

#ifndef _WIN32
// The runner on Linux, through sh and the usual tools.

Command Sh(const std::string& script) { return Cmd("sh", {"-c", script}); }

// Waits (briefly) for a file written by a child, returning its first line.
std::string AwaitLine(const std::filesystem::path& path) {
  // Up to 500 tries 10 ms apart, about five seconds; after that the empty string tells the caller
  // that nothing came.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::string line;
    // The shell creates the file before it writes to it, so an existing but empty file means "not
    // yet".
    if (std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// True once pid no longer runs (gone, or a zombie waiting for its new parent to reap it).
bool ProcessGone(pid_t pid) {
  // Polls for about two seconds, since a killed process takes a moment to disappear.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return true;
    // The line looks like "123 (sleep) Z 1 ...". The name in parentheses may itself hold a ')', so
    // the last one is searched for; the state letter stands two characters after it.
    auto close = content.rfind(')');
    if (close != std::string::npos && content.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Each script prints a line and then exits or kills its own shell ($$), which checks the split
// between an exit code and a signal: a signal gives code -1, a normal exit gives signal 0.
TEST(ProcessTest, ExitStatusIsTypedError) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 3", 3, 0, "exit status 3"},
           {"exit 255", 255, 0, "exit status 255"},
           {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
           {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
       }) {
    SCOPED_TRACE(c.script);
    ProcessResult r = RunBg(Sh("echo partial; " + c.script));
    // The error is wrapped first to show that As finds an ExitError below other errors, the way
    // callers meet it.
    const auto* exit = base::As<ExitError>(base::Wrap("sqlcmd error", r.err));
    ASSERT_NE(exit, nullptr) << r.err.message();
    EXPECT_EQ(exit->code(), c.code);
    EXPECT_EQ(exit->signal(), c.signal);
    EXPECT_EQ(r.err.message(), c.text);
    EXPECT_EQ(r.output, "partial\n");  // output is kept on failure
  }
  // Built by hand, because whether a real crash leaves a core dump depends on the machine's
  // limits.
  EXPECT_EQ(ExitError(-1, SIGSEGV, true).Message(), "signal: segmentation fault (core dumped)");
  ProcessResult ok = RunBg(Sh("exit 0"));
  EXPECT_FALSE(ok.err) << ok.err.message();
}

// The same command runs twice. The second run also checks the order: "err" has to land between the
// two lines of standard output, as it was written.
TEST(ProcessTest, CombinedOrStdoutOnly) {
  Command cmd = Sh("echo out; echo err >&2; echo more");
  ProcessResult only = RunBg(cmd);
  ASSERT_FALSE(only.err) << only.err.message();
  EXPECT_EQ(only.output, "out\nmore\n");

  cmd.combine_output = true;
  ProcessResult both = RunBg(cmd);
  ASSERT_FALSE(both.err) << both.err.message();
  EXPECT_EQ(both.output, "out\nerr\nmore\n");
}

TEST(ProcessTest, EnvironmentOverridesParent) {
  ASSERT_FALSE(Setenv("BRENNIX_PROCESS_TEST_INHERITED", "parent"));
  ASSERT_FALSE(Setenv("BRENNIX_PROCESS_TEST_REPLACED", "parent"));
  Command cmd = Sh("echo \"$X|$BRENNIX_PROCESS_TEST_INHERITED|$BRENNIX_PROCESS_TEST_REPLACED\"");
  // X appears twice to show that the later entry wins, and the other value holds further '=' signs
  // to show that only the first one separates name from value. The inherited variable is not
  // listed and must come through.
  cmd.env = {"X=first", "BRENNIX_PROCESS_TEST_REPLACED=child=with=equals", "X=last"};
  ProcessResult r = RunBg(cmd);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "last|parent|child=with=equals\n");
  (void)Unsetenv("BRENNIX_PROCESS_TEST_INHERITED");
  (void)Unsetenv("BRENNIX_PROCESS_TEST_REPLACED");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  // No shell between us and the program: quotes, blanks and $ stay literal.
  Command cmd = Cmd("printf", {"[%s]\\n", "a b", "$HOME", "'q'", ""});
  ProcessResult r = RunBg(cmd);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "[a b]\n[$HOME]\n['q']\n[]\n");
}

TEST(ProcessTest, InputIsEmptyAndDirectoryIsApplied) {
  testutil::TempDir dir;
  Command cmd = Sh("cat; pwd");  // cat would hang on a terminal or an inherited pipe
  cmd.dir = dir.str();
  ProcessResult r = RunBg(cmd);
  ASSERT_FALSE(r.err) << r.err.message();
  // cat adds nothing, because its input ends at once. The expected path is resolved first, since
  // the temporary folder may be reached through a symbolic link.
  EXPECT_EQ(r.output, std::filesystem::canonical(dir.path()).string() + "\n");
}

// Four ways in which a child never gets to run: a name not on the search path, a missing path, a
// file without execute permission and a missing working directory. Callers tell these from a
// failed run by the absence of an ExitError.
TEST(ProcessTest, StartFailures) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "not-executable", "#!/bin/sh\n");

  ProcessResult missing = RunBg(Cmd("brennix-no-such-tool"));
  EXPECT_TRUE(base::Is(missing.err, ErrNotFound));
  EXPECT_EQ(missing.err.message(),
            "exec: \"brennix-no-such-tool\": executable file not found in $PATH");

  ProcessResult no_file = RunBg(Cmd("/nonexistent/tool"));
  EXPECT_TRUE(base::Is(no_file.err, base::ErrNotExist));
  EXPECT_EQ(no_file.err.message(), "fork/exec /nonexistent/tool: no such file or directory");

  ProcessResult denied = RunBg(Cmd((dir / "not-executable").string()));
  EXPECT_TRUE(base::Is(denied.err, base::ErrPermission)) << denied.err.message();

  // The program itself exists, so the error can only come from the directory and has to name it.
  Command in_missing_dir = Cmd("true");
  in_missing_dir.dir = dir.str() + "/missing";
  ProcessResult bad_dir = RunBg(in_missing_dir);
  EXPECT_EQ(bad_dir.err.message(), "chdir " + dir.str() + "/missing: no such file or directory");

  for (const auto& r : {missing, no_file, denied, bad_dir}) {
    EXPECT_EQ(base::As<ExitError>(r.err), nullptr);
    EXPECT_EQ(r.output, "");
  }
}

// A tool is placed where a relative entry would find it, then looked up first through relative
// entries and then through an absolute one.
TEST(ProcessTest, LookPathSkipsRelativeEntries) {
  testutil::TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  testutil::WriteFile(dir / "bin" / "brennix-tool", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "bin" / "brennix-tool", std::filesystem::perms::owner_all);

  // Both are kept so that later tests see the old values. The results are judged only after they
  // are restored.
  std::string saved_path = std::getenv("PATH");
  auto saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Three entries: "bin", an empty one, which by convention means the current directory, and ".".
  // The first would match from here if relative entries counted.
  ASSERT_FALSE(Setenv("PATH", "bin::."));
  auto relative = LookPath("brennix-tool");
  // The missing folder comes first, so the search also has to move on past an entry without a
  // match.
  ASSERT_FALSE(Setenv("PATH", "/nonexistent:" + (dir / "bin").string()));
  auto absolute = LookPath("brennix-tool");
  ASSERT_FALSE(Setenv("PATH", saved_path));
  std::filesystem::current_path(saved_cwd);

  EXPECT_FALSE(relative);
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ(*absolute, (dir / "bin" / "brennix-tool").string());
}

// The shell starts a sleep in the background, writes its process id to a file and waits. Killing
// the shell alone would leave that sleep running.
TEST(ProcessTest, CancelKillsWholeProcessGroup) {
  testutil::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return RunProcess(c, Sh("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"));
  });
  // Waiting for the id makes sure the grandchild exists before the context is cancelled.
  std::string line = AwaitLine(pid_file);
  ASSERT_FALSE(line.empty());
  pid_t grandchild = std::stoi(line);

  cancel();
  // The limit turns a cancel that has no effect into a failed assertion at this point.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  ProcessResult r = run.get();
  // The context's own error is expected by identity, not an ExitError for the signal that ended
  // the shell.
  EXPECT_TRUE(r.err.SameAs(base::Canceled)) << r.err.message();
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(ProcessTest, DeadlineEndsChildEvenWhenOutputStaysOpen) {
  // The grandchild leaves the group and keeps the output pipe open: the call must still return.
  testutil::TempDir dir;
  auto pid_file = dir / "escaped.pid";
  // The 300 ms leave the shell time to start the sleep before the deadline ends it.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
  auto run = std::async(std::launch::async, [&, c = ctx] {
    // setsid puts the sleep into a session and process group of its own, so killing the child's
    // group misses it, while its inherited output stays open for up to 1000 seconds.
    return RunProcess(c, Sh("setsid sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"));
  });
  bool returned = run.wait_for(10s) == std::future_status::ready;
  std::string line = AwaitLine(pid_file);
  // Done before the assertion, so that the escaped sleep goes away even when the call did not
  // return in time.
  if (!line.empty()) ::kill(std::stoi(line), SIGKILL);
  ASSERT_TRUE(returned);
  ProcessResult r = run.get();
  EXPECT_TRUE(r.err.SameAs(base::DeadlineExceeded)) << r.err.message();
}

// The context is cancelled before the run. The script would leave a file behind, so the missing
// file proves that it was not started.
TEST(ProcessTest, EndedContextStartsNothing) {
  testutil::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  ProcessResult r = RunProcess(ctx, Sh("touch '" + (dir / "ran").string() + "'"));
  EXPECT_TRUE(r.err.SameAs(base::Canceled));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// Eight threads with ten runs each. The tags, from "0-0" to "7-9", differ for every run, so output
// that reached the wrong caller would be noticed. The threads return a bool, and the checks are
// made on the test's own thread.
TEST(ProcessTest, ManyThreadsAtOnce) {
  std::vector<std::future<bool>> runs;
  for (int t = 0; t < 8; ++t) {
    runs.push_back(std::async(std::launch::async, [t] {
      for (int i = 0; i < 10; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        ProcessResult r = RunBg(Cmd("echo", {tag}));
        if (r.err || r.output != tag + "\n") return false;
      }
      return true;
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
}

#endif  // !_WIN32

// ---- The runner with the test program itself as the child, the same on every system ----

TEST(RunnerTest, ArgumentsArriveUnchanged) {
  // No shell between us and the program; on Windows the arguments survive the C runtime's
  // quoting rules (blanks, quotes, backslashes before quotes and at the end).
  const std::vector<std::string> args = {
      "a b", "$HOME", "'q'", "", "say \"hi\"", "dir\\", "dir\\\\\"x", "a\\b c", "%PATH%", "中文"};
  ProcessResult r = RunBg(testutil::EchoCommand(args));
  ASSERT_FALSE(r.err) << r.err.message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  // The echo command prints more after the arguments, as the next test shows, so only the
  // beginning is compared.
  EXPECT_EQ(r.output.substr(0, want.size()), want);
}

// One command covers everything at once: it prints its argument, directory, chosen variables and
// input, writes to standard error and exits with 3. It runs once without and once with combined
// output.
TEST(RunnerTest, StatusStreamsEnvironmentInputAndDirectory) {
  testutil::TempDir dir;
  ASSERT_FALSE(Setenv("BRENNIX_RUNNER_TEST_INHERITED", "parent"));
  ASSERT_FALSE(Setenv("BRENNIX_RUNNER_TEST_REPLACED", "parent"));
  Command cmd = testutil::EchoCommand(
      {"x"}, {.env_names = {"X", "BRENNIX_RUNNER_TEST_INHERITED", "BRENNIX_RUNNER_TEST_REPLACED"},
              .err = true,
              .exit_code = 3});
  // Appended, not assigned, so that entries already in the command's environment stay.
  cmd.env.insert(cmd.env.end(),
                 {"X=first", "BRENNIX_RUNNER_TEST_REPLACED=child=with=equals", "X=last"});
  cmd.dir = dir.str();
  ProcessResult only = RunBg(cmd);
  cmd.combine_output = true;
  ProcessResult both = RunBg(cmd);
  (void)Unsetenv("BRENNIX_RUNNER_TEST_INHERITED");
  (void)Unsetenv("BRENNIX_RUNNER_TEST_REPLACED");

  const auto* exit = base::As<ExitError>(only.err);
  ASSERT_NE(exit, nullptr) << only.err.message();
  EXPECT_EQ(exit->code(), 3);
  EXPECT_EQ(only.err.message(), "exit status 3");
  // Standard error is dropped unless combined; the input is empty, not inherited.
  const std::string cwd = testutil::PathText(std::filesystem::canonical(dir.path()));
  EXPECT_EQ(only.output,
            "[x]\ncwd=" + cwd +
                "\nX=last\nBRENNIX_RUNNER_TEST_INHERITED=parent\n"
                "BRENNIX_RUNNER_TEST_REPLACED=child=with=equals\nin=\n");
  // Combining must add the "err" line and change nothing else, even though the child fails both
  // times.
  EXPECT_EQ(both.output, only.output + "err\n");
}

TEST(RunnerTest, StartFailuresAreNoExitStatus) {
  testutil::TempDir dir;
  ProcessResult missing = RunBg(Cmd("brennix-no-such-tool"));
  EXPECT_TRUE(base::Is(missing.err, ErrNotFound)) << missing.err.message();
#ifdef _WIN32
  EXPECT_EQ(missing.err.message(),
            "exec: \"brennix-no-such-tool\": executable file not found in %PATH%");
#else
  EXPECT_EQ(missing.err.message(),
            "exec: \"brennix-no-such-tool\": executable file not found in $PATH");
#endif
  ProcessResult no_file = RunBg(Cmd(testutil::PathText(dir / "missing" / "tool")));
  EXPECT_TRUE(base::Is(no_file.err, base::ErrNotExist)) << no_file.err.message();
  // The program is known to start elsewhere, so the missing directory has to cause the failure.
  // Only the presence of an error is checked here, not its text.
  Command in_missing_dir = testutil::EchoCommand({});
  in_missing_dir.dir = testutil::PathText(dir / "missing");
  ProcessResult bad_dir = RunBg(in_missing_dir);
  EXPECT_TRUE(bad_dir.err);
  for (const auto& r : {missing, no_file, bad_dir}) {
    EXPECT_EQ(base::As<ExitError>(r.err), nullptr) << r.err.message();
    EXPECT_EQ(r.output, "");
  }
}

TEST(RunnerTest, CancelEndsTheChild) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  testutil::EchoOptions slow;
  // The child would sleep for 60 seconds while the wait below allows 20, so a result in time means
  // that the cancel ended it.
  slow.sleep_ms = 60000;
  auto run = std::async(std::launch::async, [c = ctx, slow] {
    return RunProcess(c, testutil::EchoCommand({}, slow));
  });
  // Gives the child time to start, so that a running process is cancelled and not one about to
  // start.
  std::this_thread::sleep_for(300ms);
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  ProcessResult r = run.get();
  EXPECT_TRUE(r.err.SameAs(base::Canceled)) << r.err.message();
}

// Covers plain text, pairs, the single byte for the euro sign and damaged input. Each damaged byte
// becomes one replacement character (EF BF BD), and decoding goes on with the next byte.
TEST(GBKTest, Decode) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"\xD6\xD0\xCE\xC4", "中文"},
           {"plain ascii\r\n", "plain ascii\r\n"},
           {"\x80", "€"},
           {"\xD6\x30",
            "\xEF\xBF\xBD"
            "0"},                       // impossible trail byte: only the lead byte is lost
           {"A\xD6", "A\xEF\xBF\xBD"},  // cut off at the end
           {"\xFF\xD6\xD0", "\xEF\xBF\xBD中"},
           {"\xC3\xFC\xC1\xEE\xD2\xD1\xB3\xC9\xB9\xA6\xCD\xEA\xB3\xC9\xA1\xA3", "命令已成功完成。"},
       }) {
    EXPECT_EQ(DecodeGBK(c.in), c.out);
  }
  std::string big;
  // 10000 bytes of input become 15000 bytes of UTF-8, and no pair may be split or lost on the way.
  for (int i = 0; i < 5000; ++i) big += "\xD6\xD0";
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "中";
  EXPECT_EQ(DecodeGBK(big), want);
}

// Text that is valid UTF-8 is kept; anything else is taken as GBK. The result therefore rests on
// how strict IsValidUTF8 is, which the lists below check.
TEST(GBKTest, ToolOutputKeepsUTF8ElseDecodesGBK) {
  EXPECT_EQ(DecodeToolOutput("中文 ok"), "中文 ok");
  EXPECT_EQ(DecodeToolOutput("\xD6\xD0\xCE\xC4 ok"), "中文 ok");
  EXPECT_EQ(DecodeToolOutput(""), "");
  // In order: an overlong form of zero, a surrogate, a code point above U+10FFFF, a character cut
  // short and a lone continuation byte.
  for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80"}) {
    EXPECT_FALSE(IsValidUTF8(bad)) << bad.size();
  }
  // Characters of four, three and one byte, the last one being the highest ASCII code.
  EXPECT_TRUE(IsValidUTF8("\xF0\x9F\x98\x80\xE2\x82\xAC\x7F"));
}

#ifndef _WIN32
// A started program runs on its own: arguments, directory and environment arrive, its input is
// empty, and it is not our child (nothing to reap, it outlives a waiting parent).
TEST(StartProcessTest, StartsWithoutWaiting) {
  testutil::TempDir dir;
  const auto out = dir / "out";
  // The script collects its line in out.tmp and renames it to "out" at the end, so AwaitLine
  // cannot see a half-written line.
  Command cmd =
      Sh("printf '%s|%s|%s|' \"$1\" \"$PWD\" \"$GREETING\" > out.tmp; "
         "cat >> out.tmp; echo \"$PPID\" >> out.tmp; sleep 0.2; mv out.tmp out");
  // With sh -c, the first argument after the script becomes $0, so a filler is needed for "a b" to
  // arrive as $1.
  cmd.args.push_back("sh");
  cmd.args.push_back("a b");
  cmd.dir = dir.str();
  cmd.env = {"GREETING=hello"};
  ASSERT_FALSE(StartProcess(cmd));
  std::string line = AwaitLine(out);
  EXPECT_TRUE(line.rfind("a b|" + dir.str() + "|hello|", 0) == 0) << line;
  // The last field is the parent's process id as the script saw it; ours there would mean that the
  // program is our direct child.
  EXPECT_NE(line.substr(line.rfind('|') + 1), std::to_string(CurrentProcessId()));

  testutil::WriteFile(dir / "plain", "#!/bin/sh\n");
  // The start is not waited for, yet a program that cannot be executed must still be reported to
  // the caller.
  Error denied = StartProcess(Cmd((dir / "plain").string()));
  EXPECT_EQ(denied.message(), "fork/exec " + (dir / "plain").string() + ": permission denied");
  EXPECT_TRUE(base::Is(StartProcess(Cmd("no-such-program-here")), ErrNotFound));
}

#endif  // !_WIN32

// An installer started elevated shows its first window: the shell is asked for the normal
// state, which the program finds in its start-up information.
TEST(StartElevatedTest, FirstWindowIsShownNormally) {
#ifndef _WIN32
  GTEST_SKIP() << "show states are Windows'; here the elevated start goes through pkexec's prompt";
#else
  testutil::TempDir dir;
  const std::string out = testutil::PathText(dir / "show.txt");
  Command cmd = Cmd(testutil::PathText(testutil::BuildPath(SHOW_STANDIN)), {out});
  cmd.dir = dir.str();
  ASSERT_FALSE(StartElevated(cmd));
  // Read once it opens: the name can show before the stand-in's rename has let go of the file
  // (seen under wine on a loaded machine).
  std::string shown;
  // StartElevated does not wait for the program, so the file is polled until it opens and holds
  // text.
  ASSERT_TRUE(testutil::Eventually([&] {
    std::ifstream in(testutil::PathFromText(out), std::ios::binary);
    if (!in) return false;
    shown.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !shown.empty();
  }));
  // The value of show is kElevatedShowWindow, as it arrived in the started program.
  EXPECT_EQ(shown, "flags=1 show=1");
#endif
}

// googletest keeps the command line it was started with; without the program name it must equal
// what ProcessArgs returns.
TEST(StartProcessTest, OwnArguments) {
  auto args = ProcessArgs();
  ASSERT_TRUE(args);
  std::vector<std::string> want = ::testing::internal::GetArgvs();
  want.erase(want.begin());
  EXPECT_EQ(*args, want);
}

#ifdef _WIN32
// The shell opens an address with the handler registered for its scheme: here a scheme of the
// test's own, whose handler writes the address it was given into a file.
TEST(OpenURLTest, ShellRunsTheHandlerOfTheScheme) {
  testutil::TempDir dir;
  const std::string out = testutil::PathText(dir / "opened.txt");
  // Windows merges the user's classes into the classes root; wine reads the machine's only.
  const std::string key =
      std::string(RunningUnderWine() ? "HKLM" : "HKCU") + "\\Software\\Classes\\brennix-test-url";
  // Each registry command must succeed; a failure shows the tool's output, which makes a
  // half-registered scheme easy to tell from a broken OpenURL.
  auto reg = [](std::vector<std::string> args) {
    ProcessResult r = RunBg(Cmd("reg", std::move(args)));
    EXPECT_FALSE(r.err) << r.err.message() << r.output;
  };
  reg({"add", key, "/ve", "/d", "URL:brennix test", "/f"});
  // The empty "URL Protocol" value is what marks the key as an address scheme for the shell.
  reg({"add", key, "/v", "URL Protocol", "/d", "", "/f"});
  // The shell puts the address in place of %1, and the handler echoes it into the file.
  reg({"add", key + "\\shell\\open\\command", "/ve", "/d", "cmd.exe /c echo %1>\"" + out + "\"",
       "/f"});
  const Error err = OpenURL("brennix-test-url://opened/x");
  // OpenURL returns before the handler has run, so the file is polled for the address.
  const bool opened = testutil::Eventually([&] {
    auto text = ReadFile(out);
    return text && text->find("brennix-test-url://opened/x") != std::string::npos;
  });
  // The key is removed before the assertions, so that a failing test does not leave the scheme
  // registered.
  reg({"delete", key, "/f"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(opened);
}
#endif

}  // namespace
}  // namespace brennix::platform
