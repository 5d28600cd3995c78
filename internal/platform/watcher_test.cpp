/*
 * Runs a real watcher over temporary directories: a test registers directories with Add, changes
 * files on disk, then reads the queued events back with Next. The system keeps events while nobody
 * reads, so most tests make their changes first and collect afterwards on the same thread. Several
 * create one last entry as a marker, whose arrival ends the collecting. Others cover waking a
 * blocked Next, queue overflow and, in a forked child, a full watch table. The last test needs no
 * watcher and checks the file extension tables.
 */
#include "internal/platform/watcher.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/platform/filetypes.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::unique_ptr<ChangeWatcher> MustWatcher() {
  auto w = NewChangeWatcher();
  EXPECT_TRUE(w.has_value()) << w.error().message();
  return std::move(*w);
}

// Collects changes until done(changes) holds or five seconds pass.
template <typename Pred>
std::vector<Change> CollectUntil(ChangeWatcher& w, Pred done) {
  // One deadline covers the whole collection, not each call to Next, so a steady stream of
  // unrelated events cannot keep a failing test running.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  std::vector<Change> changes;
  std::vector<base::Error> errors;
  // The predicate runs before each wait, so a condition that already holds never blocks. Next
  // appends, so the predicate sees everything collected so far. On a timeout the partial list is
  // returned and the caller's expectations report what is absent.
  while (!done(changes) && w.Next(ctx, changes, errors)) {
  }
  cancel();
  return changes;
}

// Kinds seen per file name.
std::map<std::string, unsigned> KindsByName(const std::vector<Change>& changes) {
  std::map<std::string, unsigned> out;
  // Kinds are OR-ed together, because a system may split one file's history over several events:
  // create (1), write (2) and rename (8) add up to 11. Order, repeat counts and the parent
  // directory are lost, so tests that need the directory look at the raw changes.
  for (const auto& c : changes) out[fs::path(c.path).filename().string()] |= c.kinds;
  return out;
}

TEST(ChangeWatcherTest, ReportsEachKindWithThePath) {
  TempDir dir;
  auto w = MustWatcher();
  ASSERT_FALSE(w->Add(dir.str()));
  testutil::WriteFile(dir / "a.txt", "one");
  // A rename inside one watched directory gives two changes: a rename under the old name and a
  // create under the new one. The new name gets no write, since its contents were not touched.
  fs::rename(dir / "a.txt", dir / "a.txt.locked");
  testutil::WriteFile(dir / "b.txt", "two");
  fs::remove(dir / "b.txt");
  // Made last, so that once "sub" appears the earlier events have been read.
  fs::create_directory(dir / "sub");
  auto changes = CollectUntil(
      *w, [](const std::vector<Change>& c) { return KindsByName(c).count("sub") > 0; });
  auto kinds = KindsByName(changes);
  EXPECT_EQ(kinds["a.txt"], unsigned(kChangeCreate | kChangeWrite | kChangeRename));
  EXPECT_EQ(kinds["a.txt.locked"], unsigned(kChangeCreate));
  EXPECT_EQ(kinds["b.txt"], unsigned(kChangeCreate | kChangeWrite | kChangeRemove));
  EXPECT_EQ(kinds["sub"], unsigned(kChangeCreate));
  for (const auto& c : changes) EXPECT_EQ(fs::path(c.path).parent_path(), dir.path());
}

// Only the directories added report, each change under its own directory's path; a folder that
// was never added (as the guard skips some) stays silent even when a watched tree holds it.
TEST(ChangeWatcherTest, SubdirectoriesReportOnlyOnceAdded) {
  TempDir dir;
  fs::create_directories(dir / "watched" / "deeper");
  fs::create_directory(dir / "skipped");
  auto w = MustWatcher();
  ASSERT_FALSE(w->Add(dir.str()));
  // A watch covers only the entries directly inside its directory, so each level is added by
  // itself.
  ASSERT_FALSE(w->Add(testutil::PathText(dir / "watched")));
  ASSERT_FALSE(w->Add(testutil::PathText(dir / "watched" / "deeper")));
  ASSERT_FALSE(w->Add(testutil::PathText(dir / "watched")));  // again: harmless
  // Written before the "end" marker, so its absence from the result is not just a matter of having
  // stopped reading too early.
  testutil::WriteFile(dir / "skipped" / "quiet.txt", "x");
  testutil::WriteFile(dir / "watched" / "deeper" / "doc.txt", "x");
  fs::rename(dir / "watched" / "deeper" / "doc.txt", dir / "watched" / "deeper" / "doc.enc");
  fs::remove(dir / "watched" / "deeper" / "doc.enc");
  testutil::WriteFile(dir / "end", "");
  auto changes = CollectUntil(
      *w, [](const std::vector<Change>& c) { return KindsByName(c).count("end") > 0; });
  auto kinds = KindsByName(changes);
  EXPECT_EQ(kinds.count("quiet.txt"), 0u);
  EXPECT_EQ(kinds["doc.txt"], unsigned(kChangeCreate | kChangeWrite | kChangeRename));
  // This name came into being by the rename and then was deleted, so it shows create and remove (1
  // | 4 = 5) but no write.
  EXPECT_EQ(kinds["doc.enc"], unsigned(kChangeCreate | kChangeRemove));
  for (const auto& c : changes) {
    const auto name = fs::path(c.path).filename();
    if (name == "doc.txt" || name == "doc.enc") {
      EXPECT_EQ(fs::path(c.path).parent_path(), dir / "watched" / "deeper") << c.path;
    }
  }
}

TEST(ChangeWatcherTest, ManyWriteCallsToOneFileAreFewWrites) {
  TempDir dir;
  auto w = MustWatcher();
  ASSERT_FALSE(w->Add(dir.str()));
  {
    // The inner scope closes the stream before the marker file is written, so the event for the
    // close is also collected.
    std::ofstream out(dir / "big.log", std::ios::binary);
    std::string chunk(4096, 'x');
    for (int i = 0; i < 1000; ++i) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // Flushing after each chunk forces separate write calls, 1000 of 4096 bytes, instead of
      // letting the stream merge them.
      out.flush();
    }
  }
  testutil::WriteFile(dir / "end", "");
  auto changes = CollectUntil(
      *w, [](const std::vector<Change>& c) { return KindsByName(c).count("end") > 0; });
  int writes = 0;
  for (const auto& c : changes) {
    if (fs::path(c.path).filename() == "big.log" && (c.kinds & kChangeWrite)) ++writes;
  }
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, 2);  // the first modification and the close
}

TEST(ChangeWatcherTest, NextEndsOnCloseAndOnCancel) {
  TempDir dir;
  auto w = MustWatcher();
  ASSERT_FALSE(w->Add(dir.str()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<Change> changes;
  std::vector<base::Error> errors;
  // Next blocks, so it runs on its own thread. The short sleep lets it reach the wait first; if it
  // is slower than that, it still has to return false.
  std::thread t([&] { EXPECT_FALSE(w->Next(ctx, changes, errors)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  t.join();

  // This context never ends, so only Close can wake the second wait.
  std::thread t2([&] { EXPECT_FALSE(w->Next(base::Context::Background(), changes, errors)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  w->Close();
  t2.join();
  w->Close();
  EXPECT_TRUE(changes.empty());
  // An error tests as true when it is set, so this expects Add to fail.
  EXPECT_TRUE(w->Add(dir.str()));  // closed for good
}

TEST(ChangeWatcherTest, EveryOverflowIsReportedAndWatchingGoesOn) {
  TempDir dir;
  auto w = MustWatcher();
  ASSERT_FALSE(w->Add(dir.str()));
  // More events than the system queues, twice, before reading: inotify's queue (16,384 by
  // default); on Windows the notice buffer of a watched folder, which holds some hundreds.
#if defined(_WIN32)
  int max_queued = 1200;
#else
  int max_queued = 16384;
  // The machine's real limit replaces the default. If the file cannot be opened, the extraction
  // leaves 16384 in place.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
#endif
  auto flood = [&](const std::string& prefix) {
    // The bound is inclusive, so max_queued + 1 files are made, enough to pass the limit even at a
    // single event per file.
    for (int i = 0; i <= max_queued; ++i) {
      std::ofstream(dir / (prefix + std::to_string(i)));
    }
  };
  flood("a");
  std::vector<Change> changes;
  std::vector<base::Error> errors;
  auto drain = [&] {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    // Reads until the deadline ends the context. Both vectors keep growing over the two drains,
    // which is why the second check compares against the count saved after the first.
    while (w->Next(ctx, changes, errors)) {
    }
    cancel();
  };
  drain();
  const size_t first = errors.size();
  EXPECT_GE(first, 1u);
  // A second loss is reported again: the caller must look again each time.
  flood("b");
  drain();
  EXPECT_GT(errors.size(), first);
  for (const auto& err : errors) EXPECT_TRUE(base::Is(err, ErrChangesLost)) << err.message();
  changes.clear();
  testutil::WriteFile(dir / "after", "x");
  auto more = CollectUntil(
      *w, [](const std::vector<Change>& c) { return KindsByName(c).count("after") > 0; });
  EXPECT_EQ(KindsByName(more)["after"], unsigned(kChangeCreate | kChangeWrite));
}

#if !defined(_WIN32)
// Lowers the watch limit inside a user namespace of a child process, where it belongs to the
// child alone, and checks that a full table fails the adds and is reported once. (Windows has no
// table of watches to fill.)
TEST(ChangeWatcherTest, FullWatchTableFailsAddsAndIsReportedOnce) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) fs::create_directory(dir / std::to_string(i));
  // The child leaves only through _exit, so neither destructors nor the test framework's exit work
  // run twice. Its exit code carries the result: 77 means the setup is not possible here, 10 to 14
  // name the step that failed, 0 is success.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The ids are read before unshare, because in the new namespace they have no mapping yet and
    // would read as the overflow id.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    // An unprivileged process may write gid_map only after setgroups has been denied, so this line
    // must come before it.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    {
      std::ofstream limit("/proc/sys/user/max_inotify_watches");
      limit << 2;
      // The flush makes the kernel accept or refuse the value now, so that a refusal shows in the
      // stream's state.
      limit.flush();
      if (!limit) ::_exit(77);
    }
    auto w = NewChangeWatcher();
    if (!w) ::_exit(10);
    // With a limit of 2 the first two adds fit, and the third and fourth must fail.
    if ((*w)->Add(dir.str() + "/0") || (*w)->Add(dir.str() + "/1")) ::_exit(11);
    auto third = (*w)->Add(dir.str() + "/2");
    auto fourth = (*w)->Add(dir.str() + "/3");
    if (!base::Is(third, ErrWatchLimit) || !base::Is(fourth, ErrWatchLimit)) ::_exit(12);
    std::vector<Change> changes;
    std::vector<base::Error> errors;
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    while ((*w)->Next(ctx, changes, errors)) {
    }
    // Two adds failed, yet exactly one error may arrive on the channel.
    if (errors.size() != 1 || !base::Is(errors[0], ErrWatchLimit)) ::_exit(13);
    // The watched directories still report.
    std::ofstream(dir / "1" / "x");
    // The first context has run out by now, so the wait for the new file needs a fresh one.
    auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    if (!(*w)->Next(ctx2, changes, errors) || changes.empty()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(FileTypesTest, MimeTypesTableGivesDottedLowerCaseExtensions) {
  // The comment line gives nothing, although it contains "pdf". "JPE" is lowered to ".jpe", the
  // type without extensions adds nothing, and the second "pdf", which ends in a carriage return,
  // is recognised as a duplicate. The order of first appearance is kept.
  auto exts = ParseMimeTypesExtensions(
      "# comment line pdf\n"
      "application/pdf\t\t\tpdf\n"
      "image/jpeg  jpeg jpg JPE   # trailing comment\n"
      "application/x-empty\n"
      "text/plain txt pdf\r\n");
  EXPECT_EQ(exts, (std::vector<std::string>{".pdf", ".jpeg", ".jpg", ".jpe", ".txt"}));

  // The system's own table differs between machines, so only one very common extension is expected
  // of it.
  auto system = RegisteredFileExtensions();
  ASSERT_TRUE(system.has_value()) << system.error().message();
  EXPECT_NE(std::find(system->begin(), system->end(), ".pdf"), system->end());
}

}  // namespace
}  // namespace brennix::platform
