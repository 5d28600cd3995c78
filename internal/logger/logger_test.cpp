#include "internal/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/testutil.h"

namespace brennix::logger {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

const std::string kBOM = "\xEF\xBB\xBF";
const std::string kStamp = "[2024-03-05 07:08:09] ";

// Filler of whole lines, each ending in a line feed, exactly n bytes long.
std::string Lines(size_t n, char fill = 'x') {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    size_t len = std::min<size_t>(99, n - s.size() - 1);
    s.append(len, fill);
    s += '\n';
  }
  return s;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClock(&clock_); }
  void TearDown() override {
    Close();
    SetClock(nullptr);
  }

  std::string LogPath() const { return (dir_ / "logs" / "brennix.log").string(); }
  std::string OldPath() const { return LogPath() + ".old"; }
  void InitOrDie(Level level = Level::kInfo) {
    base::Error err = Init(dir_.str(), level);
    ASSERT_FALSE(err) << err.message();
  }
  // Runs f and returns what it printed on standard output.
  template <typename F>
  std::string Console(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  testutil::TempDir dir_;
  base::FakeClock clock_{base::LocalDate(2024, 3, 5, 7, 8, 9)};
};

TEST_F(LoggerTest, LineFormatLevelsAndConsoleEcho) {
  InitOrDie(Level::kInfo);
  EXPECT_EQ(ReadFile(LogPath()), kBOM);
  EXPECT_TRUE(fs::exists(LogPath() + ".lock"));

  std::string console = Console([] {
    Debug("dropped at INFO");
    Info("备份 %s 完成, %d 个文件", "db1", 3);
    Warn("[GUARD] 检测失败: %v", base::Error::New("boom"));
    Error("%.2f MB", 1.5);
    log(static_cast<Level>(7), "odd level");
    Info("100%% literal %v", 42);
  });
  const std::string want = kStamp + "INFO 备份 db1 完成, 3 个文件\n" + kStamp +
                           "WARN [GUARD] 检测失败: boom\n" + kStamp + "ERROR 1.50 MB\n" + kStamp +
                           "UNKNOWN odd level\n" + kStamp + "INFO 100% literal 42\n";
  EXPECT_EQ(ReadFile(LogPath()), kBOM + want);
  EXPECT_EQ(console, want);

  EXPECT_EQ(String(Level::kDebug), "DEBUG");
  EXPECT_EQ(String(static_cast<Level>(-1)), "UNKNOWN");
}

TEST(LoggerFormatTest, PrintfStyleWithGoVerbs) {
  using detail::Format;
  EXPECT_EQ(Format("%s|%v|%d|%w", 7, "txt", std::string("s"), base::Error::New("e")), "7|txt|s|e");
  EXPECT_EQ(Format("[%5d][%-4s][%05d][%x][%.1f][%t]", 42, "ab", 7, 255, 2.25, true),
            "[   42][ab  ][00007][ff][2.2][true]");
  EXPECT_EQ(Format("{json} 100%% %q", 1), "{json} 100% %q");
  EXPECT_EQ(Format("no verbs"), "no verbs");
  // Mistakes never throw; the format text is kept.
  EXPECT_EQ(Format("%d %d", 1).rfind("%d %d [format error: ", 0), 0u);
  EXPECT_EQ(Format("%x", "text").rfind("%x [format error: ", 0), 0u);
}

TEST_F(LoggerTest, DebugLevelWritesEverythingAndBadFormatsStillLog) {
  InitOrDie(Level::kDebug);
  Console([] {
    Debug("kept");
    Info("%x", "not a number");
  });
  std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("DEBUG kept\n"), std::string::npos);
  EXPECT_NE(log.find("INFO %x [format error:"), std::string::npos) << log;
}

TEST_F(LoggerTest, LongMessagesAreCutOnCharacterBoundaries) {
  const std::string note = "... [日志内容过长，已截断]";
  const std::string wide = "中";  // three bytes
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"exactly the limit", std::string(65536, 'a'), std::string(65536, 'a')},
      {"one over", std::string(65537, 'a'), std::string(65500, 'a') + note},
      // The character spans bytes 65499..65501, so the cut moves back to its start.
      {"inside a character", std::string(65499, 'a') + wide + std::string(100, 'b'),
       std::string(65499, 'a') + note},
  };
  InitOrDie();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(LogPath());
    Console([&] { Info("%s", c.message); });
    EXPECT_TRUE(ReadFile(LogPath()) == kBOM + kStamp + "INFO " + c.written + "\n");
  }
}

TEST_F(LoggerTest, RotatesOnceTheLogReachesFiveMebibytes) {
  InitOrDie();
  // 5,242,879 bytes: the next line goes in, the one after it rotates first.
  const std::string body = Lines(5242879 - kBOM.size());
  WriteFile(LogPath(), kBOM + body);
  Console([] { Info("first"); });
  EXPECT_FALSE(fs::exists(OldPath()));
  const std::string first = kStamp + "INFO first\n";
  EXPECT_EQ(fs::file_size(LogPath()), 5242879 + first.size());

  Console([] { Info("second"); });
  EXPECT_TRUE(ReadFile(OldPath()) == kBOM + body + first);
  EXPECT_EQ(ReadFile(LogPath()), kBOM + kStamp + "INFO second\n");
#ifndef _WIN32  // permission bits are Linux's
  EXPECT_EQ(fs::status(OldPath()).permissions() & fs::perms::all, fs::perms(0644));
#endif
}

// Lines written together (as a deferred writer does) still rotate at the line that finds the log
// at five mebibytes.
TEST_F(LoggerTest, DeferredLinesRotateAtTheSameLine) {
  InitOrDie();
  const std::string body = Lines(5242879 - kBOM.size());
  WriteFile(LogPath(), kBOM + body);
  (void)Console([] {
    std::vector<std::pair<Level, std::string>> lines{{Level::kInfo, "first"},
                                                     {Level::kDebug, "dropped"},
                                                     {Level::kInfo, "second"},
                                                     {Level::kInfo, "third"}};
    detail::WriteAll(lines);
  });
  EXPECT_TRUE(ReadFile(OldPath()) == kBOM + body + kStamp + "INFO first\n");
  EXPECT_EQ(ReadFile(LogPath()), kBOM + kStamp + "INFO second\n" + kStamp + "INFO third\n");
}

TEST_F(LoggerTest, ArchiveKeepsTheWholeLogOrItsTailFromALineStart) {
  InitOrDie();
  struct Case {
    size_t size;
    bool whole;
  };
  for (const Case c : {Case{5300000, true}, Case{6000000, false}}) {
    SCOPED_TRACE(c.size);
    std::string content = kBOM + Lines(c.size - kBOM.size());
    WriteFile(LogPath(), content);
    Console([] { Info("next"); });
    std::string want;
    if (c.whole) {
      want = content.substr(kBOM.size());
    } else {
      std::string tail = content.substr(c.size - 5242877);
      want = tail.substr(tail.find('\n') + 1);
    }
    std::string old = ReadFile(OldPath());
    EXPECT_TRUE(old == kBOM + want);
    if (!c.whole) {
      EXPECT_LE(old.size(), 5242880u);
    }
    EXPECT_EQ(ReadFile(LogPath()), kBOM + kStamp + "INFO next\n");
  }
  // No temporary file is left next to the archive.
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    EXPECT_EQ(e.path().filename().string().rfind(".brennix-log-old-", 0), std::string::npos);
  }
}

TEST_F(LoggerTest, InitAddsTheMarkAndBoundsTheArchive) {
  fs::create_directories(dir_ / "logs");
  WriteFile(LogPath(), "old line\n");
  // An oversized archive without any line feed: only leading continuation bytes are dropped.
  std::string archive =
      std::string(6000000 - 5242877, 'z') + "\x80\x80" + std::string(5242877 - 2, 'y');
  WriteFile(OldPath(), archive);
  InitOrDie();
  EXPECT_EQ(ReadFile(LogPath()), kBOM + "old line\n");
  EXPECT_TRUE(ReadFile(OldPath()) == kBOM + std::string(5242877 - 2, 'y'));

  // An archive at the bound and a large log without the mark are left as they are.
  Close();
  std::string at_bound(5309440, 'q');
  std::string big_log(5242880, 'p');
  WriteFile(OldPath(), at_bound);
  WriteFile(LogPath(), big_log);
  InitOrDie();
  EXPECT_TRUE(ReadFile(OldPath()) == at_bound);
  EXPECT_TRUE(ReadFile(LogPath()) == big_log);
}

TEST_F(LoggerTest, RecreatesADeletedLogAndMarksAForeignOne) {
  InitOrDie();
  fs::remove(LogPath());
  Console([] { Info("a"); });
  EXPECT_EQ(ReadFile(LogPath()), kBOM + kStamp + "INFO a\n");

  WriteFile(LogPath(), "written by hand\n");
  Console([] { Info("b"); });
  EXPECT_EQ(ReadFile(LogPath()), kBOM + "written by hand\n" + kStamp + "INFO b\n");
}

TEST_F(LoggerTest, AFailedFileWriteIsReportedOnTheConsoleOnly) {
  InitOrDie();
  fs::remove(LogPath());
  fs::create_directory(LogPath());  // the log can no longer be written
  std::string console = Console([] { Info("still here"); });
  EXPECT_EQ(console.rfind("[logger] 写入日志文件失败: prepare log: ", 0), 0u) << console;
  EXPECT_NE(console.find("\n" + kStamp + "INFO still here\n"), std::string::npos) << console;
}

TEST_F(LoggerTest, NothingIsWrittenWithoutALogger) {
  EXPECT_EQ(Console([] { Info("before"); }), "");
  // A data directory that is a file: Init fails and installs nothing.
  WriteFile(dir_ / "file", "");
  base::Error err = Init((dir_ / "file").string(), Level::kDebug);
  // As Go's MkdirAll says it: the component that is in the way (ERROR_DIRECTORY on Windows).
  EXPECT_EQ(err.message(), "mkdir " + (dir_ / "file").string() + ": " +
                               testutil::SystemErrorText(ENOTDIR, 267));
  EXPECT_EQ(Console([] { Info("after a failed init"); }), "");

  InitOrDie();
  Close();
  EXPECT_EQ(Console([] { Error("after"); }), "");
  EXPECT_EQ(ReadFile(LogPath()), kBOM);
}

// Writers in several processes and threads share one log across a rotation; every line must
// come out whole, and each writer's lines in its own order.
// Lines handed to a deferred writer reach the log in the order given, all of them once Flush
// returns, and levels below the logger's are dropped as they would be directly.
TEST_F(LoggerTest, DeferredLinesKeepTheirOrder) {
  InitOrDie(Level::kWarn);
  std::string want;
  (void)Console([&] {
    Deferred d;
    for (int i = 0; i < 5000; ++i) {
      d.Info("dropped %d", i);
      d.Warn("w %d: %v", i, base::Error::New("e"));
      want += kStamp + "WARN w " + std::to_string(i) + ": e\n";
    }
    d.Flush();
    EXPECT_EQ(ReadFile(LogPath()), kBOM + want);
    d.Warn("last");
  });
  // The destructor wrote what was still waiting.
  EXPECT_EQ(ReadFile(LogPath()), kBOM + want + kStamp + "WARN last\n");
}

TEST_F(LoggerTest, ProcessesAndThreadsAppendWholeLines) {
  constexpr int kProcesses = 3;  // this one and two children
  constexpr int kThreads = 2;
  constexpr int kLines = 1500;
  const std::string payload(1000, 'x');
  InitOrDie();

  // Keep the echo of ~9 MB of lines off the test's output.
  fflush(stdout);
#ifdef _WIN32
  int saved_stdout = ::_dup(1);
  int devnull = ::_open("NUL", _O_WRONLY);
  ::_dup2(devnull, 1);
  ::_close(devnull);
#else
  int saved_stdout = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::close(devnull);
#endif

  auto run_writers = [&](int process) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        int id = process * kThreads + t;
        for (int i = 0; i < kLines; ++i) Info("w%d %d %s", id, i, payload);
      });
    }
    for (auto& t : threads) t.join();
  };

  std::vector<testutil::ChildProcess> children;
  for (int p = 1; p < kProcesses; ++p) {
    children.push_back(testutil::ChildProcess::Start([&, p] {
      // A fresh logger of its own, as a second program would have.
      bool ok = !Init(dir_.str(), Level::kInfo);
      if (ok) run_writers(p);
      return ok ? 0 : 1;
    }));
  }
  run_writers(0);
  for (auto& child : children) EXPECT_EQ(child.Wait(), 0);
  fflush(stdout);
#ifdef _WIN32
  ::_dup2(saved_stdout, 1);
  ::_close(saved_stdout);
#else
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
#endif

  // About 9.4 MB were written: exactly one rotation, so the archive and the log hold every line.
  std::string old = ReadFile(OldPath());
  std::string log = ReadFile(LogPath());
  ASSERT_EQ(old.substr(0, 3), kBOM);
  ASSERT_EQ(log.substr(0, 3), kBOM);
  std::istringstream all(old.substr(3) + log.substr(3));
  const std::string head = kStamp + "INFO w";
  std::map<int, int> next;
  std::string line;
  int count = 0;
  int torn = 0;
  while (std::getline(all, line)) {
    int id = -1;
    int seq = -1;
    int used = 0;
    if (line.rfind(head, 0) != 0 ||
        std::sscanf(line.c_str() + head.size(), "%d %d %n", &id, &seq, &used) != 2 ||
        line.compare(head.size() + used, std::string::npos, payload) != 0) {
      ++torn;
      continue;
    }
    EXPECT_EQ(seq, next[id]) << "writer " << id;
    next[id] = seq + 1;
    ++count;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(count, kProcesses * kThreads * kLines);
  for (int id = 0; id < kProcesses * kThreads; ++id) EXPECT_EQ(next[id], kLines);
}

}  // namespace
}  // namespace brennix::logger
