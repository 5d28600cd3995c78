#include "internal/app/state_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testfake/fault_env.h"
#include "internal/testutil/testutil.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A list of numbers kept as a JSON array: the smallest state with a read-modify-write.
StateDecoder NumbersInto(std::vector<int>& out) {
  return [&out](const std::string& data) -> base::Error {
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return base::Error::New("not a list of numbers");
    out.clear();
    for (const auto& v : j) {
      if (!v.is_number_integer()) return base::Error::New("not a list of numbers");
      out.push_back(v.get<int>());
    }
    return {};
  };
}

// Adds n to the list under the lock, as every state file's update does.
base::Error AddNumber(const StateFile& file, int n) {
  auto lock = file.Lock();
  if (!lock) return lock.error();
  std::vector<int> numbers;
  auto found = file.Read(*lock, NumbersInto(numbers));
  if (!found) return found.error();
  numbers.push_back(n);
  return file.Write(EncodeStateJSON(nlohmann::json(numbers)));
}

class StateFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "state.json") const {
    return (dir_ / "data" / name).string();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "data")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testutil::TempDir dir_;
  std::mutex mu_;
};

TEST_F(StateFileTest, WritesWholeFilesWithTheModeAndReadsThemBack) {
  ::umask(022);
  StateFile file(Path(), 0640, mu_);
  auto lock = file.Lock();  // also makes the directory
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  std::vector<int> numbers{9};
  auto found = file.Read(*lock, NumbersInto(numbers));
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found) << "a missing file counts as empty";
  EXPECT_THAT(numbers, ElementsAre(9)) << "the decoder is not called for a missing file";

  ASSERT_FALSE(file.Write(EncodeStateJSON(nlohmann::json({1, 2}))));
  EXPECT_EQ(testutil::ReadFile(Path()), "[\n  1,\n  2\n]\n");
  EXPECT_EQ(ModeOf(Path()), 0640u);
  EXPECT_EQ(ModeOf((dir_ / "data").string()), 0755u);
  found = file.Read(*lock, NumbersInto(numbers));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  EXPECT_THAT(numbers, ElementsAre(1, 2));
  EXPECT_EQ(EncodeStateJSON(nlohmann::json()), "null\n");
  EXPECT_EQ(EncodeStateJSON(nlohmann::json("\xff")), "\"\xef\xbf\xbd\"\n") << "bad UTF-8 replaced";
}

TEST_F(StateFileTest, UnparsableFileIsKeptAsideAndNotOverwritten) {
  base::FakeClock clock(base::LocalDate(2026, 3, 1, 2, 0, 7));
  StateFile file(Path(), 0640, mu_, {.clock = &clock});
  for (const std::string bad : {"[1, 2", "{\"a\": 1}"}) {
    testutil::WriteFileWithMode(Path(), bad, fs::perms(0640));
    auto lock = file.Lock();
    ASSERT_TRUE(lock.has_value());
    std::vector<int> numbers;
    auto found = file.Read(*lock, NumbersInto(numbers));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_FALSE(*found);
    EXPECT_FALSE(fs::exists(Path()));
  }
  // Two in the same second keep a name each, with their bytes.
  EXPECT_THAT(Names(), ElementsAre("state.json.broken-20260301_020007",
                                   "state.json.broken-20260301_020007-2", "state.json.lock"));
  EXPECT_EQ(testutil::ReadFile(dir_ / "data" / "state.json.broken-20260301_020007"), "[1, 2");

  ASSERT_FALSE(AddNumber(file, 5));
  EXPECT_EQ(testutil::ReadFile(Path()), "[\n  5\n]\n");
  EXPECT_EQ(testutil::ReadFile(dir_ / "data" / "state.json.broken-20260301_020007-2"),
            "{\"a\": 1}");
}

TEST_F(StateFileTest, FileThatCannotBeReadFailsTheReadAndStays) {
  StateFile file(Path(), 0640, mu_);
  fs::create_directories(Path());  // a directory where the file should be
  EXPECT_TRUE(AddNumber(file, 1));
  EXPECT_TRUE(fs::is_directory(Path()));
  EXPECT_THAT(Names(), ElementsAre("state.json", "state.json.lock"));
}

// The process dies once the new contents are complete but before they replace the file.
TEST_F(StateFileTest, CrashBetweenWriteAndRenameLeavesTheOldFile) {
  StateFile file(Path(), 0640, mu_);
  ASSERT_FALSE(AddNumber(file, 1));
  const std::string before = testutil::ReadFile(Path());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testfake::FaultEnv env;
    env.replace_file = [](const std::string&, const std::string&) -> base::Error { ::_exit(0); };
    std::mutex child_mu;
    StateFile child(Path(), 0640, child_mu, {.env = &env});
    (void)AddNumber(child, 2);
    ::_exit(1);  // not reached when the move was stopped
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(testutil::ReadFile(Path()), before);
  // The lock died with the child; the old contents still read and update.
  ASSERT_FALSE(AddNumber(file, 3));
  auto lock = file.Lock();
  ASSERT_TRUE(lock.has_value());
  std::vector<int> numbers;
  ASSERT_TRUE(file.Read(*lock, NumbersInto(numbers)).value_or(false));
  EXPECT_THAT(numbers, ElementsAre(1, 3));
}

// A record another appender is still writing is not a torn line: the append waits for its turn
// instead of starting on a line of its own, which would leave an empty line behind.
TEST_F(StateFileTest, AnAppendWaitsForTheRecordBeingWritten) {
  const std::string log = Path("log.jsonl");
  fs::create_directories(dir_ / "data");
  auto turn = platform::FileLock::Acquire(log + ".lock");
  ASSERT_TRUE(turn);
  testutil::WriteFile(log, "{\"n\":1,");
  auto appended =
      std::async(std::launch::async, [&] { return AppendLine(log, "{\"n\":2}", 0640); });
  // Gives the append the chance to look at the half-written record.
  (void)appended.wait_for(std::chrono::milliseconds(100));
  std::ofstream(log, std::ios::app) << "\"m\":1}\n";
  ASSERT_FALSE(turn->Unlock());
  EXPECT_FALSE(appended.get());
  EXPECT_EQ(testutil::ReadFile(log), "{\"n\":1,\"m\":1}\n{\"n\":2}\n");
}

// Desktop process and service on one file, each with several threads: no change is lost, and
// appended lines never mix.
TEST_F(StateFileTest, ProcessesAndThreadsUpdatingOneFileLoseNothing) {
  constexpr int kProcesses = 2, kThreads = 3, kEach = 15;
  const std::string log = Path("log.jsonl");
  ASSERT_TRUE(testutil::RunChildrenTogether(kProcesses, [&](int p) -> std::function<int()> {
    return [&, p] {
      std::mutex mu;  // this process's own lock of the file
      StateFile file(Path(), 0640, mu);
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            int n = (p * kThreads + t) * kEach + i;
            if (AddNumber(file, n)) ++failures;
            std::string line =
                "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(3000, 'a' + p) + "\"}";
            if (AppendLine(log, line, 0640)) ++failures;
          }
        });
      }
      for (auto& th : threads) th.join();
      return failures == 0 ? 0 : 1;
    };
  }));

  constexpr int kAll = kProcesses * kThreads * kEach;
  StateFile file(Path(), 0640, mu_);
  auto lock = file.Lock();
  ASSERT_TRUE(lock.has_value());
  std::vector<int> numbers;
  ASSERT_TRUE(file.Read(*lock, NumbersInto(numbers)).value_or(false));
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), static_cast<size_t>(kAll));
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kAll));

  std::set<int> logged;
  std::istringstream lines(testutil::ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "a mixed line: " << line.substr(0, 80);
    logged.insert(j["n"].get<int>());
  }
  EXPECT_EQ(logged.size(), static_cast<size_t>(kAll));
  EXPECT_EQ(ModeOf(log), 0640u);
  EXPECT_THAT(Names(), ElementsAre("log.jsonl", "log.jsonl.lock", "state.json", "state.json.lock"))
      << "no temporary file left";
}

}  // namespace
}  // namespace brennix::app
