// Delayed deletion over a real local target and the real engine, on an injected clock: parking,
// listing, cancelling, the due pass with locks and failures, immediate deletion, a corrupt or
// unreadable list, two processes at once and the processor's start and hourly passes.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/app/app_test_util.h"
#include "internal/base/sleep.h"
#include "internal/testfake/s3_fake.h"

namespace brennix::app {

using testutil::Eventually;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The date folder decides when a lock window ends. With five lock days kFull is free from 6 March
// and kRecent from 13 March, on either side of the clock's start on 10 March.
constexpr const char* kFull = "20260301/docs_full_20260301_020000.zip";
constexpr const char* kDiff = "20260302/docs_incremental_20260302_020000.zip";
constexpr const char* kRecent = "20260308/docs_full_20260308_020000.zip";

class DeletionTest : public AppTest {
 protected:
  // In POSIX notation CST-8 is eight hours east of UTC, with no daylight saving. The +08:00 texts
  // and the local midnights expected below depend on it.
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // The app reads time through this pointer, so it has to be set before a test builds the app;
    // moving clock_ afterwards moves the app's time too.
    hooks_.clock = &clock_;
    fs::create_directories(dir_ / "target");
  }

  // Protection on or off with the retain days, one local target (optionally locked).
  void Configure(bool protection, int retain_days = 7, const std::string& target_extra = "",
                 const std::string& data_dir = "data") {
    // target_extra is pasted inside the braces of the target entry, so it must begin with a comma.
    // data_dir is pasted unquoted, so a caller who wants an empty value passes the two quote
    // characters themselves.
    WriteConfig(
        "app:\n  data_dir: " + data_dir +
        "\nbackup:\n  cache_dir: cache\n  encrypt: false\n  delete_protection: " +
        (protection ? "true" : "false") + "\n  delete_retain_days: " + std::to_string(retain_days) +
        "\nstorage:\n  mode: self\n  targets:\n    - {type: local, path: \"" +
        (dir_ / "target").string() + "\"" + target_extra + "}\nupdater:\n  auto_check: false\n");
  }
  // A stored backup with its sidecar in the local target.
  void Store(const std::string& key) {
    fs::create_directories((dir_ / "target" / key).parent_path());
    testutil::WriteFile(dir_ / "target" / key, "backup " + key);
    // The text is not a real digest. The tests look only at whether the sidecar disappears
    // together with its backup.
    testutil::WriteFile(dir_ / "target" / (key + ".sha256"), "digest");
  }
  bool Stored(const std::string& key) const { return fs::exists(dir_ / "target" / key); }
  fs::path ListPath() const { return dir_ / "data" / "pending-deletions.json"; }
  // Writes the text as given, past the app's own checks and locking, so a test can plant corrupt
  // lists or entries that a request would refuse. The directory is created here because a test may
  // call this before any app exists.
  void WriteList(const std::string& text) {
    fs::create_directories(dir_ / "data");
    testutil::WriteFile(ListPath(), text);
  }
  // Keeps the order the app returns, so ElementsAre on the result also checks the sorting by
  // deleteAfter.
  std::vector<std::string> Keys(App& app) {
    std::vector<std::string> keys;
    for (const auto& e : app.ListPendingDeletions()) keys.push_back(e.Key);
    return keys;
  }
  // ListOperations gives the newest row first; inserting each at the front turns that round, so
  // expectations read in the order things happened.
  std::vector<std::string> DeleteAudit(App& app) {
    std::vector<std::string> lines;
    for (const auto& e : app.ListOperations("delete", 100)) {
      lines.insert(lines.begin(), e.Target + " | " + e.Detail + " | " + e.Result);
    }
    return lines;
  }

  base::FakeClock clock_{base::LocalDate(2026, 3, 10, 10, 0, 0)};
};

TEST_F(DeletionTest, RequestListAndCancel) {
  Configure(true);
  Store(kFull);
  Store(kDiff);
  auto app = MustNew();
  ASSERT_TRUE(app);

  // The blanks around the key are trimmed before it is stored. Seven retain days on 10 March 10:00
  // give 17 March 10:00, with the time of day kept.
  auto [entry, err] = app->RequestDeleteBackup(std::string("  ") + kFull + " ", {kDiff});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(entry.Key, kFull);
  EXPECT_EQ(entry.RequestedAt, "2026-03-10T10:00:00+08:00");
  EXPECT_EQ(entry.DeleteAfter, "2026-03-17T10:00:00+08:00");
  EXPECT_EQ(entry.Operator, currentOperator());
  EXPECT_THAT(entry.DependentDiffs, ElementsAre(kDiff));

  // A later request that falls due earlier is listed first.
  clock_.Set(base::LocalDate(2026, 3, 9, 8, 30, 0));
  // The clock has gone back to 9 March, so this entry falls due on 16 March, a day before the one
  // parked first, and has to move ahead of it.
  auto [second, err2] = app->RequestDeleteBackup(kDiff, {});
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_THAT(Keys(*app), ElementsAre(kDiff, kFull));
  // Compared as exact text, because other processes read the same file. Neither entry has a reason
  // and kDiff has no dependent backups; such empty fields are left out rather than written empty.
  EXPECT_EQ(testutil::ReadFile(ListPath()),
            std::string("[\n  {\n    \"key\": \"") + kDiff +
                "\",\n    \"requestedAt\": \"2026-03-09T08:30:00+08:00\",\n"
                "    \"deleteAfter\": \"2026-03-16T08:30:00+08:00\",\n    \"operator\": \"" +
                currentOperator() + "\"\n  },\n  {\n    \"key\": \"" + kFull +
                "\",\n    \"requestedAt\": \"2026-03-10T10:00:00+08:00\",\n"
                "    \"deleteAfter\": \"2026-03-17T10:00:00+08:00\",\n    \"operator\": \"" +
                currentOperator() + "\",\n    \"dependentDiffs\": [\n      \"" + kDiff +
                "\"\n    ]\n  }\n]\n");
  EXPECT_EQ(fs::status(ListPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // The same key again: the entry as parked, and why nothing changed.
  auto [again, dup] = app->RequestDeleteBackup(kFull, {});
  // A repeated request returns an error together with the entry already parked. With the clock on
  // 9 March a fresh entry would be due on 16 March and have no dependents, so equality with the
  // first entry proves that nothing was rewritten.
  EXPECT_EQ(dup.message(), "该备份已在待删除清单中，将于 2026-03-17 10:00:00 自动删除");
  EXPECT_EQ(again, entry);
  EXPECT_EQ(app->ListPendingDeletions().size(), 2u);

  EXPECT_EQ(app->CancelPendingDeletion("20260303/docs_full_20260303_020000.zip").message(),
            "该备份不在待删除清单中");
  // A key of blanks is trimmed to nothing and reported as empty, not as missing from the list.
  EXPECT_EQ(app->CancelPendingDeletion(" ").message(), "备份文件不能为空");
  EXPECT_EQ(app->RequestDeleteBackup("", {}).second.message(), "备份文件不能为空");
  ASSERT_FALSE(app->CancelPendingDeletion(kDiff));
  EXPECT_THAT(Keys(*app), ElementsAre(kFull));
  EXPECT_TRUE(Stored(kFull) && Stored(kDiff)) << "parking deletes nothing";

  auto status = app->GetDeleteProtectionStatus();
  // Comparing the dumped text checks the order of the fields as well as their values.
  EXPECT_EQ(ToJSON(status).dump(),
            nlohmann::ordered_json(
                {{"enabled", true},
                 {"retainDays", 7},
                 {"pending", {ToJSON(entry)}},
                 {"pendingCount", 1},
                 {"protectionMsg", "删除保护已开启：删除请求会保留 7 天，期间可撤销。"}})
                .dump());

  // Exactly three rows: the duplicate request and the rejected calls above leave no trace in the
  // audit. The note on dependent backups appears only where the request named some.
  EXPECT_THAT(
      DeleteAudit(*app),
      ElementsAre(
          std::string(kFull) + " | 登记延迟删除，2026-03-17 10:00:00 后自动删除（保留 7 "
                               "天）；同时提示 1 个依赖该全量备份的差异备份 | success",
          std::string(kDiff) + " | 登记延迟删除，2026-03-16 08:30:00 后自动删除（保留 7 "
                               "天） | success",
          std::string(kDiff) + " | 撤销延迟删除，备份保留 | success"));
  EXPECT_THAT(LogText(), HasSubstr(std::string("备份已登记延迟删除: ") + kFull +
                                   "（2026-03-17T10:00:00+08:00 后自动删除）"));
  EXPECT_THAT(LogText(), HasSubstr(std::string("已撤销延迟删除: ") + kDiff));
}

TEST_F(DeletionTest, RetainDaysAreNormalised) {
  struct Case {
    int64_t given;
    int want;
  } cases[] = {{-3, 7}, {0, 7}, {1, 1}, {90, 90}, {91, 90}};
  // Zero and negative values fall back to the default of 7, while values over the limit are cut to
  // 90, so 91 does not become 7.
  for (const auto& c : cases) EXPECT_EQ(NormalizeDeleteRetainDays(c.given), c.want) << c.given;

  Configure(false);
  Store(kFull);
  auto app = MustNew();
  ASSERT_TRUE(app);
  ASSERT_FALSE(app->SetDeleteProtection(true, 120));
  EXPECT_TRUE(app->DeleteProtectionEnabled());
  EXPECT_EQ(app->DeleteRetainDays(), 90);
  // The 120 days were cut to 90, and 90 days after 10 March is 8 June: 21 days left in March, 30
  // in April, 31 in May and 8 in June.
  auto [entry, err] = app->RequestDeleteBackup(kFull, {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(entry.DeleteAfter, "2026-06-08T10:00:00+08:00");
  // The days are normalised even when protection is being switched off, so the configuration holds
  // 7 and not 0.
  ASSERT_FALSE(app->SetDeleteProtection(false, 0));
  EXPECT_EQ(app->Cfg().Backup.DeleteRetainDays, 7);
  // Switching protection off leaves what is parked.
  EXPECT_THAT(Keys(*app), ElementsAre(kFull));
}

TEST_F(DeletionTest, DuePassDeletesOnlyWhatIsDue) {
  Configure(true);
  const std::string foreign = "20260301/notes.txt";
  for (const char* k : {kFull, kDiff, kRecent}) Store(k);
  Store(foreign);
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_THAT(app->ProcessPendingDeletions(base::Context::Background()), IsEmpty()) << "no list";

  // Due on 17 March 10:00. kRecent is parked a day later and so falls due on 18 March 10:00, which
  // lets one pass take the first and leave the second.
  ASSERT_FALSE(app->RequestDeleteBackup(kFull, {}).second);
  clock_.Advance(24h);
  ASSERT_FALSE(app->RequestDeleteBackup(kRecent, {}).second);
  // Entries from a file: one never parses as a time, one is not a managed backup.
  std::vector<PendingDeletion> entries = app->ListPendingDeletions();
  // An unparsable time is never due, so the backup is kept. As text "next week" sorts after any
  // date that starts with a digit, which puts this entry last.
  entries.push_back({kDiff, "x", "next week", "", "", {}});
  // Long overdue, but a request would refuse this key, so it can only get into the list through
  // the file.
  entries.push_back({foreign, "x", "2026-03-01T00:00:00+08:00", "kept reason", "", {}});
  WriteList(EncodePendingDeletions(entries));

  clock_.Set(base::LocalDate(2026, 3, 17, 10, 0, 0));  // kFull's day has come, kRecent's not
  // The clock stands exactly on kFull's deleteAfter, so an entry is due at that instant and not
  // only after it.
  EXPECT_THAT(app->ProcessPendingDeletions(base::Context::Background()), ElementsAre(kFull));
  EXPECT_FALSE(Stored(kFull));
  EXPECT_FALSE(fs::exists(dir_ / "target" / (std::string(kFull) + ".sha256")));
  EXPECT_TRUE(Stored(kDiff) && Stored(kRecent) && Stored(foreign));
  EXPECT_THAT(Keys(*app), ElementsAre(foreign, kRecent, kDiff));
  // The pass has rewritten the file, and the fields of an entry it could not delete must come
  // through unchanged.
  EXPECT_EQ(app->ListPendingDeletions()[0].Reason, "kept reason");

  // The refused key stays and fails each pass; nothing else is due yet.
  EXPECT_THAT(app->ProcessPendingDeletions(base::Context::Background()), IsEmpty());
  clock_.Set(base::LocalDate(2026, 3, 18, 10, 0, 0));
  EXPECT_THAT(app->ProcessPendingDeletions(base::Context::Background()), ElementsAre(kRecent));
  EXPECT_THAT(Keys(*app), ElementsAre(foreign, kDiff));

  const std::string refused =
      foreign + " | 到期删除失败: 拒绝删除非受管备份文件: " + foreign + " | failed";
  // A due deletion leaves two rows, one for removing the object and one for the end of its
  // retention. Only a subset is checked, since the other rows do not matter here.
  EXPECT_THAT(DeleteAudit(*app),
              testing::IsSupersetOf({std::string(kFull) + " | 删除备份对象 | success",
                                     std::string(kFull) + " | 保留期结束，自动删除备份 | success",
                                     refused}));
  // Three passes ran with the foreign entry in the list, and each must record its own failure; the
  // very first pass found no list.
  int refusals = 0;
  for (const auto& line : DeleteAudit(*app)) refusals += line == refused;
  EXPECT_EQ(refusals, 3);
  EXPECT_THAT(LogText(), HasSubstr("到期删除备份失败 " + foreign));
  EXPECT_THAT(LogText(), HasSubstr(std::string("已按保留期删除备份: ") + kRecent));
}

TEST_F(DeletionTest, LockedBackupIsVetoedAndPostponedToTheLockEnd) {
  // The longest configured lock counts, whatever the target's type.
  Configure(true, 7, ", object_lock: true, lock_days: 5");
  Store(kRecent);
  Store(kFull);
  auto app = MustNew();
  ASSERT_TRUE(app);
  // Local midnight of 8 March plus five days is 13 March 00:00. For kFull the sum is 6 March,
  // already past, and a window that has ended is returned as zero.
  EXPECT_EQ(app->backupLockedUntil(kRecent), base::LocalDate(2026, 3, 13));
  EXPECT_TRUE(app->backupLockedUntil(kFull).IsZero()) << "its window ended on 6 March";

  const std::string refusal =
      "该备份受不可变保护，锁定至 2026-03-13 00:00:00，无法删除；如需调整请先确认对象锁设置";
  EXPECT_EQ(app->RequestDeleteBackup(kRecent, {}).second.message(), refusal);
  ASSERT_FALSE(app->SetDeleteProtection(false, 7));
  // The lock is checked whether the request would park or delete at once, so switching protection
  // off is no way round it.
  EXPECT_EQ(app->RequestDeleteBackup(kRecent, {}).second.message(), refusal);
  EXPECT_TRUE(Stored(kRecent));
  EXPECT_THAT(DeleteAudit(*app), IsEmpty());

  // Parked before the lock was set, and due now: the pass moves it to the lock end.
  WriteList(EncodePendingDeletions({{kRecent, "x", "2026-03-10T09:00:00+08:00", "", "", {}}}));
  // The entry fell due at 09:00, an hour before the clock. The pass keeps it and writes the lock
  // end as its new deleteAfter.
  EXPECT_THAT(app->ProcessPendingDeletions(base::Context::Background()), IsEmpty());
  ASSERT_EQ(app->ListPendingDeletions().size(), 1u);
  EXPECT_EQ(app->ListPendingDeletions()[0].DeleteAfter, "2026-03-13T00:00:00+08:00");
  EXPECT_THAT(LogText(), HasSubstr(std::string("备份 ") + kRecent +
                                   " 仍处于不可变保护期（至 2026-03-13 00:00:00），本轮跳过删除"));

  clock_.Set(base::LocalDate(2026, 3, 13));  // the lock end itself is still locked
  EXPECT_THAT(app->ProcessPendingDeletions(base::Context::Background()), IsEmpty());
  EXPECT_TRUE(Stored(kRecent));
  // At midnight the entry was due but the lock still held, because its end is inclusive. One
  // second later both conditions are met and the backup goes.
  clock_.Advance(1s);
  EXPECT_THAT(app->ProcessPendingDeletions(base::Context::Background()), ElementsAre(kRecent));
  EXPECT_FALSE(Stored(kRecent));
  EXPECT_THAT(Keys(*app), IsEmpty());
}

TEST_F(DeletionTest, ProtectionOffDeletesAtOnceAndForeignKeysAreRefused) {
  Configure(false);
  Store(kFull);
  Store("20260301/notes.txt");
  auto app = MustNew();
  ASSERT_TRUE(app);

  auto [entry, err] = app->RequestDeleteBackup(kFull, {kDiff});
  ASSERT_FALSE(err) << err.message();
  // An empty entry without an error means the backup was deleted at once and nothing was parked.
  EXPECT_EQ(entry, PendingDeletion{});
  EXPECT_FALSE(Stored(kFull));
  EXPECT_FALSE(fs::exists(ListPath()));

  // Three ways for a key not to be a managed backup: a foreign name, the sidecar of a backup, and
  // a path that climbs out of the target to the test's own configuration file.
  for (const std::string key :
       {"20260301/notes.txt", "20260301/docs_full_20260301_020000.zip.sha256", "../config.yaml"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(app->RequestDeleteBackup(key, {}).second.message(), "拒绝删除非受管备份文件: " + key);
  }
  EXPECT_TRUE(Stored("20260301/notes.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "config.yaml"));
  auto audit = DeleteAudit(*app);
  // Rows run oldest first, so kFull's deletion precedes the refusals. A refused foreign key is
  // recorded as failed, whereas a refusal because of a lock leaves no row.
  ASSERT_GE(audit.size(), 3u);
  EXPECT_EQ(audit[1], std::string(kFull) + " | 删除备份（未启用删除保护，立即删除） | success");
  EXPECT_EQ(audit[2],
            "20260301/notes.txt | 删除备份失败: 拒绝删除非受管备份文件: 20260301/notes.txt | "
            "failed");

  // With protection on a key the pass could never delete is refused before it is parked.
  ASSERT_FALSE(app->SetDeleteProtection(true, 7));
  EXPECT_EQ(app->RequestDeleteBackup("20260301/notes.txt", {}).second.message(),
            "拒绝删除非受管备份文件: 20260301/notes.txt");
  EXPECT_THAT(Keys(*app), IsEmpty());
}

TEST_F(DeletionTest, AnUnparsableListIsKeptAsideAndAnUnreadableOneIsNotReplaced) {
  Configure(true);
  Store(kFull);
  const std::string corrupt = "[{\"key\": \"20260301/docs_full_20260301_020000.zip\", ";
  WriteList(corrupt);
  auto app = MustNew();
  ASSERT_TRUE(app);

  EXPECT_THAT(app->ListPendingDeletions(), IsEmpty());
  // The first read moved the file aside, so there is now no list at all, which is reported as null
  // and not as an empty array.
  EXPECT_FALSE(app->GetDeleteProtectionStatus().Pending.has_value());
  EXPECT_EQ(ToJSON(app->GetDeleteProtectionStatus())["pending"], nullptr);
  std::vector<fs::path> aside;
  for (const auto& f : fs::directory_iterator(dir_ / "data")) {
    if (f.path().filename().string().starts_with("pending-deletions.json.broken-")) {
      aside.push_back(f.path());
    }
  }
  // The list has been read several times, but only the first read found a file to move, so there
  // is a single copy.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(aside[0]), corrupt);

  ASSERT_FALSE(app->RequestDeleteBackup(kFull, {}).second);
  EXPECT_THAT(Keys(*app), ElementsAre(kFull));
  EXPECT_EQ(testutil::ReadFile(aside[0]), corrupt);

  // Valid JSON of the wrong shape is no list either.
  WriteList("{\"key\": \"x\"}\n");
  EXPECT_THAT(app->ListPendingDeletions(), IsEmpty());
  EXPECT_FALSE(fs::exists(ListPath()));

  // A list that exists but cannot be read is not replaced by one without its entries.
  fs::create_directories(ListPath());
  // A directory in the file's place makes reading fail whatever user runs the test, which file
  // permissions would not do for root. It must not be taken for a missing list, or saving would
  // lose the entries.
  auto [entry, err] = app->RequestDeleteBackup(kFull, {});
  EXPECT_THAT(err.message(), testing::StartsWith("登记待删除失败: "));
  EXPECT_TRUE(fs::is_directory(ListPath()));
  EXPECT_THAT(app->CancelPendingDeletion(kFull).message(), testing::StartsWith("撤销删除失败: "));
  EXPECT_THAT(app->ProcessPendingDeletions(base::Context::Background()), IsEmpty());
  EXPECT_TRUE(Stored(kFull));
}

TEST_F(DeletionTest, WithoutADataDirectoryNothingIsParked) {
  Configure(true, 7, "", "\"\"");
  Store(kFull);
  auto app = MustNew();
  ASSERT_TRUE(app);
  // With nowhere to save the list the request fails; it does not fall back to deleting at once.
  EXPECT_EQ(app->RequestDeleteBackup(kFull, {}).second.message(),
            "登记待删除失败: 数据目录未配置，无法保存待删除清单");
  // Cancelling treats the missing directory as an empty list, so the answer is the ordinary one
  // for a key that is not parked.
  EXPECT_EQ(app->CancelPendingDeletion(kFull).message(), "该备份不在待删除清单中");
  EXPECT_THAT(app->ListPendingDeletions(), IsEmpty());
  EXPECT_TRUE(Stored(kFull));
}

TEST_F(DeletionTest, TwoProcessesRequestingAtOnceKeepBothEntries) {
  Configure(true);
  const std::string keys[] = {kFull, kDiff};
  ASSERT_TRUE(testutil::RunChildrenTogether(2, [&](int i) -> std::function<int()> {
    auto app = New(ConfigPath(), hooks_);
    if (!app) return nullptr;
    // std::function needs a copyable callable, and a lambda that captured a unique_ptr would not
    // be one, so ownership moves to a shared_ptr.
    std::shared_ptr<App> held(std::move(*app));
    return [held, key = keys[i]] { return held->RequestDeleteBackup(key, {}).second ? 1 : 0; };
  }));
  auto app = MustNew();
  ASSERT_TRUE(app);
  // Both entries fall due at the same instant, so their order depends on which process came first.
  // Without a lock held from load to save, the later save would drop the other's entry.
  EXPECT_THAT(Keys(*app), testing::UnorderedElementsAre(kFull, kDiff));
}

TEST_F(DeletionTest, ARequestDuringAPassWaitsAndSurvivesItsWrite) {
  testfake::FakeS3Server s3;
  WriteConfig(
      "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
      "  delete_protection: true\n"
      "storage:\n  mode: self\n  targets:\n    - {type: s3, bucket: bk, region: us-east-1, "
      "endpoint: \"" +
      s3.Endpoint() + "\", access_key: " + s3.options().access_key + ", secret_key: \"" +
      s3.options().secret_key + "\"}\nupdater:\n  auto_check: false\n");
  s3.PutObject("bk", kFull, "backup");
  WriteList(EncodePendingDeletions({{kFull, "x", "2026-03-01T00:00:00+08:00", "", "", {}}}));
  // The service holds the pass's deletion until the request has been made.
  std::promise<void> deleting;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  s3.OnRequest([&](const testfake::RecordedRequest& r) {
    // Only the first DeleteObject is held. A later one must pass straight through, since setting
    // the promise a second time would throw.
    if (r.operation != "DeleteObject" || !first.exchange(false)) return;
    deleting.set_value();
    released.wait();
  });
  auto app = MustNew();
  ASSERT_TRUE(app);

  auto pass = std::async(std::launch::async,
                         [&] { return app->ProcessPendingDeletions(base::Context::Background()); });
  // From here on the pass is known to be in the middle of a deletion, with its list already
  // loaded.
  deleting.get_future().wait();
  // kDiff was never stored in the bucket; parking a key does not require the object to exist.
  auto request =
      std::async(std::launch::async, [&] { return app->RequestDeleteBackup(kDiff, {}).second; });
  EXPECT_EQ(request.wait_for(200ms), std::future_status::timeout) << "waits for the pass";
  // Must come before either get(), as the pass waits for this release and the request waits for
  // the pass.
  release.set_value();
  EXPECT_THAT(pass.get(), ElementsAre(kFull));
  EXPECT_FALSE(request.get());
  // Had the request not waited, the pass would have saved the list it loaded earlier and wiped out
  // kDiff.
  EXPECT_THAT(Keys(*app), ElementsAre(kDiff));
  EXPECT_FALSE(s3.Object("bk", kFull).has_value());
}

TEST_F(DeletionTest, TheProcessorRunsAtStartAndHourly) {
  base::FakeSleeper sleeper(clock_);
  // Tied to clock_, so advancing the clock is what wakes the hourly loop. Like the clock, it has
  // to be in the hooks before the app is built.
  hooks_.sleeper = &sleeper;
  Configure(true);
  Store(kFull);
  Store(kDiff);
  // The clock stands at 10:00, so kFull is already due for the pass at start, while kDiff at 10:30
  // has to wait for the one at 11:00.
  WriteList(EncodePendingDeletions({{kFull, "x", "2026-03-10T09:00:00+08:00", "", "", {}},
                                    {kDiff, "x", "2026-03-10T10:30:00+08:00", "", "", {}}}));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto [run_ctx, stop] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&] { return app->RunContext(run_ctx); });
  // Ends the run also when an assertion below returns early.
  std::shared_ptr<void> stop_at_end(nullptr, [&](void*) { stop(); });

  EXPECT_TRUE(Eventually([&] { return !Stored(kFull); })) << "the pass at start";
  // The loop must be asleep before the clock moves. If it fell asleep only after the advance, it
  // would wait for another hour that never comes.
  ASSERT_TRUE(sleeper.WaitForSleepers(1)) << "the hourly loop";
  EXPECT_TRUE(Stored(kDiff));
  clock_.Advance(1h);
  EXPECT_TRUE(Eventually([&] { return !Stored(kDiff); })) << "the hourly pass";
  // Polled separately, because a pass deletes the backup before it saves the shortened list.
  EXPECT_TRUE(Eventually([&] { return Keys(*app).empty(); }));
  stop();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace brennix::app
