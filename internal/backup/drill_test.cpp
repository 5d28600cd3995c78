/*
 * Exercises the restore drill against an in-memory storage, and once against a local storage
 * filled by the real backup engine. The fixture stores three-byte backups with chosen modification
 * times and sidecars, runs a drill into a directory of its own, and compares both the report and
 * the files left on disk. Faults are injected through the storage's broken key and list error,
 * which stay set until a test clears them. Expected times are in UTC+8, so the tests depend on the
 * time zone pinned by the test main.
 */
#include "internal/backup/drill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/backup/engine.h"
#include "internal/backup/sidecar.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "internal/storage/local/local.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testutil/testutil.h"

namespace brennix::backup {
namespace {

namespace fs = std::filesystem;
using storagetest::CountingStorage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Context kCtx = Context::Background();
// SHA-256 of "abc", the content of every drilled backup here.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Built after the test main has pinned the time zone.
base::Time Now() { return base::LocalDate(2024, 3, 5, 3, 0, 0); }

// Each test gets a fresh storage, log directory and drill directory, so file counts from one test
// do not leak into another.
class DrillTest : public ::testing::Test {
 protected:
  // Init returns an error value, so false means the logger opened.
  void SetUp() override { ASSERT_FALSE(logger::Init(logs_.str(), logger::Level::kInfo)); }
  void TearDown() override { logger::Close(); }
  // Only a path: the fixture does not create the directory, which lets a test see whether the
  // drill did.
  std::string TempDir() const { return (dir_ / "drill").string(); }
  // A missing directory counts as empty, because directory_iterator would throw on it. The names
  // are sorted since the iteration order is unspecified.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(TempDir())) return names;
    for (const auto& e : fs::directory_iterator(TempDir()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A managed backup "abc" under p/<date>/ with a fitting sidecar, modified at `when`.
  void Put(const std::string& key, base::Time when, const std::string& sidecar = kAbc) {
    // The object has to exist before its time can be set. An empty sidecar argument stores none,
    // which leaves the health check without a digest to compare.
    s_.Put(key, "abc");
    ASSERT_FALSE(s_.SetModTime(key, when));
    if (!sidecar.empty()) s_.Put(key + ".sha256", SidecarBody(sidecar, key));
  }

  testutil::TempDir dir_;
  testutil::TempDir logs_;
  // The type name "s3" comes back in the report's storageType and at the start of the storage's
  // error texts.
  CountingStorage s_{nullptr, "s3"};
};

// Covers filtering, order, the sample limit, removal against keeping, and the JSON form.
TEST_F(DrillTest, DrillsTheNewestManagedBackups) {
  // By time the order is c and d (March 3), b, a, then e (February 28). The tie goes to the
  // greater key, so d leads c and a limit of 2 picks exactly these two.
  const base::Time day = base::LocalDate(2024, 3, 1);
  Put("p/20240301/a_full_20240301_010000.bak", day);
  Put("p/20240302/b_full_20240302_010000.bak", day + std::chrono::hours(24));
  Put("p/20240303/c_full_20240303_010000.bak", day + std::chrono::hours(48));
  Put("p/20240303/d_full_20240303_010000.bak", day + std::chrono::hours(48));
  Put("p/20240228/e_full_20240228_010000.bak", day - std::chrono::hours(24));
  // Neither is a managed backup. If the filter let them through, the unlimited drill below would
  // give seven results instead of five.
  s_.Put("p/20240304/f_full_20240304_010000.bak.bnxpart", "partial");
  s_.Put("p/20240304/notes.txt", "foreign");

  // The trailing slash is deliberate: the report has to show the normalised "p".
  auto report = RunRestoreDrill(kCtx, &s_, "p/", 2, TempDir(), true, Now(), false);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Status, "passed");
  EXPECT_EQ(report->Prefix, "p");
  ASSERT_EQ(report->Results.size(), 2u);
  EXPECT_EQ(report->Results[0].Key, "p/20240303/d_full_20240303_010000.bak");
  EXPECT_EQ(report->Results[1].Key, "p/20240303/c_full_20240303_010000.bak");
  for (const auto& r : report->Results) {
    EXPECT_EQ(r.Status, "passed");
    EXPECT_EQ(r.HealthStatus, "ok");
    EXPECT_TRUE(r.ChecksumVerified);
    EXPECT_EQ(r.TempPath, "");
    EXPECT_EQ(r.Size, 3);
  }
  EXPECT_THAT(TempFiles(), IsEmpty());

  // Every managed backup when the count is 0; kept files stay where the results say.
  auto all = RunRestoreDrill(kCtx, &s_, "p", 0, TempDir(), false, Now(), true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Results.size(), 5u);
  // The oldest of the five comes last, although it was stored after the others.
  EXPECT_EQ(all->Results[4].Key, "p/20240228/e_full_20240228_010000.bak");
  EXPECT_EQ(all->Results[0].HealthStatus, "unchecked");  // nothing hashed
  EXPECT_EQ(all->Results[0].TempPath,
            platform::JoinPath(TempDir(), "p_20240303_d_full_20240303_010000.bak"));
  // Hashing was off, yet all five were downloaded: the download does not depend on the hash.
  EXPECT_EQ(TempFiles().size(), 5u);
  EXPECT_EQ(testutil::ReadFile(all->Results[0].TempPath), "abc");

  auto head = ToJSON(*report);
  EXPECT_EQ(head["results"].size(), 2u);
  // Swapped for a short text so that the dump compares the report's own fields; a single result is
  // compared separately below.
  head["results"] = "...";
  EXPECT_EQ(head.dump(),
            R"({"storageType":"s3","prefix":"p","startedAt":"2024-03-05T03:00:00+08:00",)"
            R"("completedAt":"2024-03-05T03:00:00+08:00","status":"passed","results":"..."})");
  EXPECT_EQ(ToJSON(report->Results[0]).dump(),
            R"({"key":"p/20240303/d_full_20240303_010000.bak","size":3,"tempPath":"",)"
            R"("status":"passed","healthStatus":"ok","checksumVerified":true,)"
            R"("startedAt":"2024-03-05T03:00:00+08:00","completedAt":"2024-03-05T03:00:00+08:00",)"
            R"("error":""})");
}

// Three samples with different fates, newest first: a wrong digest, a broken read and a missing
// sidecar.
TEST_F(DrillTest, FailedSamplesAreReportedAndTheDrillGoesOn) {
  const base::Time day = base::LocalDate(2024, 3, 1);
  // The digest has the length of a SHA-256 in hex but does not belong to "abc", so the check ends
  // in a mismatch.
  Put("20240303/bad_full_20240303_010000.bak", day + std::chrono::hours(48), std::string(64, 'f'));
  Put("20240302/cut_full_20240302_010000.bak", day + std::chrono::hours(24));
  Put("20240301/bare_full_20240301_010000.bak", day, "");
  // Reads of this key fail from here on, in the full drill and in the single sample further down.
  s_.broken_key = "20240302/cut_full_20240302_010000.bak";

  auto report = RunRestoreDrill(kCtx, &s_, "", 0, TempDir(), true, Now(), true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Status, "failed");
  ASSERT_EQ(report->Results.size(), 3u);
  const auto& bad = report->Results[0];
  EXPECT_EQ(bad.Status, "failed");
  EXPECT_EQ(bad.HealthStatus, "checksum_failed");
  EXPECT_EQ(bad.Error, "sha256 mismatch");
  // The health check hashes the cut object first, so the cut shows there.
  const auto& cut = report->Results[1];
  EXPECT_EQ(cut.Status, "failed");
  EXPECT_EQ(cut.HealthStatus, "error");
  EXPECT_EQ(cut.Error, "checksum download failed: s3 get " + s_.broken_key + ": connection reset");
  const auto& bare = report->Results[2];
  EXPECT_EQ(bare.Status, "passed");
  EXPECT_EQ(bare.HealthStatus, "unchecked");
  EXPECT_FALSE(bare.ChecksumVerified);  // hashed, but with nothing to compare
  // Files are kept in this run, yet only one exists: the other two samples failed in the health
  // check, before a file was created.
  EXPECT_THAT(TempFiles(), ElementsAre("20240301_bare_full_20240301_010000.bak"));

  // Without hashing the health check passes the cut object, and its download fails half way:
  // the partial file is removed.
  auto sample =
      runRestoreDrillSample(kCtx, s_, TempDir(), false, true, {s_.broken_key, 3, day}, Now());
  EXPECT_EQ(sample.Status, "failed");
  EXPECT_EQ(sample.HealthStatus, "unchecked");
  EXPECT_EQ(sample.Error, "s3 get " + s_.broken_key + ": connection reset");
  EXPECT_EQ(sample.TempPath, "");
  // The file from the first run is still there, so the cleanup removed only the partial download.
  // That run also created the directory, which the single-sample call does not do itself.
  EXPECT_THAT(TempFiles(), ElementsAre("20240301_bare_full_20240301_010000.bak"));
}

// Runs that end before any sample is drilled: nothing to pick, no storage, a failed listing and an
// unusable directory.
TEST_F(DrillTest, SkipsAndFailures) {
  s_.Put("p/20240301/x.bak.sha256", "sidecars are never drilled");
  auto skipped = RunRestoreDrill(kCtx, &s_, "p", 3, TempDir(), true, Now(), false);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Status, "skipped");
  EXPECT_THAT(skipped->Results, IsEmpty());
  EXPECT_EQ(skipped->CompletedAt, Now());
  // The skip comes before the directory is made.
  EXPECT_FALSE(fs::exists(TempDir()));

  // The blank directory is harmless here and in the listing case, since both calls fail before it
  // is resolved.
  EXPECT_EQ(RunRestoreDrill(kCtx, nullptr, "p", 3, "", true, Now(), false).error().message(),
            "storage is nil");
  s_.list_error = Error::New("s3 list: timeout");
  EXPECT_EQ(RunRestoreDrill(kCtx, &s_, "p", 3, "", true, Now(), false).error().message(),
            "s3 list: timeout");
  s_.list_error = Error();
  // Without a managed backup the drill would be skipped and the directory error could not occur.
  Put("p/20240301/a_full_20240301_010000.bak", Now());
  // A regular file stands where a parent directory is needed, so "file/sub" cannot be created.
  testutil::WriteFile(dir_ / "file", "in the way");
  EXPECT_TRUE(
      RunRestoreDrill(kCtx, &s_, "p", 3, (dir_ / "file" / "sub").string(), true, Now(), false)
          .error());
}

// Outer slashes vanish while inner separators of both kinds turn into underscores. "/" trims to
// nothing and so gets the same fallback as an empty key.
TEST(DrillNamesTest, SafeFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"p/20240301/x.bak", "p_20240301_x.bak"},
      {"/p/20240301/x.bak/", "p_20240301_x.bak"},
      {"p\\20240301\\x.bak", "p_20240301_x.bak"},
      {"/", "restore-drill-backup"},
      {"", "restore-drill-backup"},
      {".", "restore-drill-backup"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(safeRestoreDrillFileName(key), want) << key;
}

// A backup stored by the engine passes a drill of its target.
TEST(DrillEngineTest, AFreshBackupPassesItsDrill) {
  testutil::TempDir dir;
  auto target = std::make_shared<storage::local::LocalStorage>((dir / "t").string());
  const std::string name = "Sales_full_20240301_020000.bak";
  fs::create_directories(dir / "cache");
  // The source file is placed in the engine's cache directory beforehand, where the data source
  // below points to it.
  testutil::WriteFile(dir / "cache" / name, std::string(4000, 's'));
  // Stands in for a database: Backup dumps nothing and only reports the prepared file, with its
  // name and its size of 4000 bytes.
  class OneFile : public datasource::DataSource {
   public:
    explicit OneFile(std::string dir) : dir_(std::move(dir)) {}
    datasource::BackupOutcome Backup(const Context&, const std::string&) override {
      return {{{dir_ + "/Sales_full_20240301_020000.bak",
                "Sales_full_20240301_020000.bak",
                4000,
                "",
                {}}},
              Error()};
    }
    Result<bool> HasChanged(const Context&) override { return true; }
    std::string Name() const override { return "db"; }
    std::string Status() const override { return "ok"; }
    std::string Type() const override { return "sqlserver"; }

   private:
    std::string dir_;
  } src((dir / "cache").string());
  // The fixed date decides the "20240301" folder in the stored key that is expected below.
  base::FakeClock clock(base::LocalDate(2024, 3, 1, 2, 0, 0));
  auto engine =
      New({WithCacheDir((dir / "cache").string()), WithClock(&clock), WithRetain(0, 0),
           WithPrefix("dev"), WithStorage(target), WithEncrypt(true, std::string(32, 'k'))});
  ASSERT_FALSE(engine->ExecuteBackup(kCtx, src, "full").err);

  // The drill receives no encryption key, so passing shows that it works on the stored bytes
  // without decrypting them. The zero time makes it read the real clock, hence the check that
  // StartedAt was filled.
  auto report = RunRestoreDrill(kCtx, target.get(), "dev", 1, (dir / "drill").string(), true,
                                base::Time(), false);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Status, "passed");
  ASSERT_EQ(report->Results.size(), 1u);
  // The engine zipped and encrypted the file, so the stored key carries both suffixes after the
  // original name.
  EXPECT_EQ(report->Results[0].Key, "dev/20240301/" + name + ".zip.enc");
  EXPECT_EQ(report->Results[0].HealthStatus, "ok");
  EXPECT_FALSE(report->StartedAt.IsZero());
}

}  // namespace
}  // namespace brennix::backup
