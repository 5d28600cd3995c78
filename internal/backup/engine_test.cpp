/*
 * Drives the engine over real directories, in-memory targets and a fake S3 server, and checks what
 * is stored, what stays in the cache and what is reported. The EngineTest fixture gives each test
 * its own temporary directory, a fake clock and a sleeper that moves that clock on, so dates in
 * keys, waits and durations are exact. FakeSource writes files into the cache, FlakyStorage
 * refuses chosen uploads before they reach the target it wraps, and With joins them to an engine
 * built by New. Some tests call a single step, such as uploadWithRetry or effectiveBackupType,
 * instead of a whole run.
 */
#include "internal/backup/engine.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "internal/archive/extract.h"
#include "internal/backup/cache.h"
#include "internal/backup/engine_internal.h"
#include "internal/backup/names.h"
#include "internal/backup/upload.h"
#include "internal/base/reader_length.h"
#include "internal/datasource/file/file_source.h"
#include "internal/storage/checkpoint_store.h"
#include "internal/storage/local/local.h"
#include "internal/storage/s3/s3.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testfake/s3_fake.h"
#include "internal/testutil/run_tool.h"
#include "internal/testutil/testutil.h"
#include "pkg/crypto/crypto.h"
#include "pkg/hash/hash.h"

namespace brennix::backup {
namespace {

namespace fs = std::filesystem;
using datasource::BackupFile;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Never cancelled; tests of cancellation derive a context of their own from it with WithCancel.
const Context kCtx = Context::Background();
// Must stand above the three names: constants of one file are initialised in the order they are
// defined, and the names are built from this one.
const std::string kTag = "s0123456789abcdef";
const std::string kFullName = "Sales_full_" + kTag + "_20240301_020000.bak";
const std::string kDiffName = "Sales_diff_" + kTag + "_20240301_020000.bak";
const std::string kLogName = "Sales_log_" + kTag + "_20240301_020000.trn";

// Bytes that do not compress, the same for the same seed.
std::string Noise(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  for (auto& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform.
    seed = seed * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after a few steps, a
    // pattern that deflate could shrink.
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// A source that writes its items into the cache directory on every Backup.
class FakeSource : public datasource::DataSource, public datasource::StoredFileObserver {
 public:
  struct Item {
    std::string name;
    std::string data;
    std::map<std::string, std::string> meta;
  };
  FakeSource(std::string cache_dir, std::vector<Item> items, std::string name = "db1")
      : cache_dir_(std::move(cache_dir)), items_(std::move(items)), name_(std::move(name)) {}

  // Notes the requested type first, so an empty types list proves the source was never called.
  // Files are written and listed even when backup_error is set, and the caller receives both.
  datasource::BackupOutcome Backup(const Context&, const std::string& type) override {
    types.push_back(type);
    datasource::BackupOutcome out;
    fs::create_directories(cache_dir_);
    for (const auto& item : items_) {
      std::string path = cache_dir_ + "/" + item.name;
      testutil::WriteFile(path, item.data);
      out.files.push_back({path, item.name, static_cast<int64_t>(item.data.size()), "", item.meta});
    }
    out.err = backup_error;
    return out;
  }
  // The counter lets a test tell a check that found changes from a check that was never made.
  Result<bool> HasChanged(const Context&) override {
    ++change_checks;
    return changed;
  }
  std::string Name() const override { return name_; }
  std::string Status() const override { return "ok"; }
  std::string Type() const override { return "sqlserver"; }
  // Keeps the name the source gave its file, not the stored name with ".zip" or ".enc" added.
  void FileStored(const BackupFile& file) override { stored.push_back(file.Name); }

  // Lets a test rename or replace what the same source produces between two runs.
  std::vector<Item>& items() { return items_; }

  std::vector<std::string> types;
  std::vector<std::string> stored;
  bool changed = true;
  int change_checks = 0;
  Error backup_error;

 private:
  std::string cache_dir_;
  std::vector<Item> items_;
  std::string name_;
};

// A source whose differentials need a full backup with one of these name prefixes on the targets.
// FakeSource has no such demand, so its incremental runs go ahead with no full stored.
class ChainSource : public FakeSource, public datasource::DifferentialChainSource {
 public:
  using FakeSource::FakeSource;
  std::vector<std::string> RequiredFullBackupPrefixes() const override { return prefixes; }
  std::vector<std::string> prefixes;
};

// Wraps a real target and refuses uploads: the first `failures` ones (-1: all), or those whose
// key contains `refuse_key`. Capabilities of the target stay visible beneath it.
class FlakyStorage : public storage::Storage, public storage::StorageWrapper {
 public:
  // With failures at 0 uploads pass until down or refuse_key stops them; with 1 only the first is
  // refused, which is how a test loses one backup and stores the next.
  explicit FlakyStorage(std::shared_ptr<storage::Storage> inner, int failures = -1,
                        std::string text = "network is unreachable")
      : inner_(std::move(inner)), failures_(failures), text_(std::move(text)) {}
  Error Delete(const Context& c, const std::string& k) override { return inner_->Delete(c, k); }
  Error Download(const Context& c, const std::string& k, base::Writer& w) override {
    return inner_->Download(c, k, w);
  }
  storage::ListResult List(const Context& c, const std::string& p) override {
    // Counted before any error is returned, so a count of 0 means the target was not asked at all.
    ++lists;
    if (list_error) return {{}, list_error};
    return inner_->List(c, p);
  }
  Error Ping(const Context& c) override { return inner_->Ping(c); }
  std::string Type() const override { return inner_->Type(); }
  Error Upload(const Context& c, const std::string& k, base::Reader& r) override {
    // Refused uploads count too, and so do sidecars. A refusal through down or refuse_key returns
    // before failures_ is reduced, and no refused upload reads the stream or reaches the wrapped
    // target.
    ++uploads;
    bool refuse = down || (!refuse_key.empty() && k.find(refuse_key) != std::string::npos);
    if (refuse || failures_ < 0) return Error::New(text_);
    if (failures_ > 0) {
      --failures_;
      return Error::New(text_);
    }
    return inner_->Upload(c, k, r);
  }
  storage::Storage* Unwrap() const override { return inner_.get(); }

  int uploads = 0;
  bool down = false;  // refuses every upload while set
  int lists = 0;
  std::string refuse_key;
  Error list_error;

 private:
  std::shared_ptr<storage::Storage> inner_;
  int failures_;
  std::string text_;
};

// Gives the content and name of the only entry in an archive. With any other number of entries the
// result is empty and *entry_name is left as it was, so the caller's comparison fails.
std::string ReadEntry(const std::string& zip_path, std::string* entry_name) {
  int code = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return "<not a zip>";
  std::string out;
  if (zip_get_num_entries(za, 0) == 1) {
    *entry_name = zip_get_name(za, 0, 0);
    zip_file_t* f = zip_fopen_index(za, 0, 0);
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  // Nothing was changed in the archive, so it is released without the write step of zip_close.
  zip_discard(za);
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  // Retention counts are 0 here; a test that wants clean-up sets its own, as
  // CleanupSkipsATargetThatFailedThisRun does with 5 and 5.
  std::vector<Option> Base() {
    return {WithCacheDir(cache()), WithClock(&clock_), WithRetain(0, 0), WithSleeper(&sleeper_)};
  }
  // The extras go last because New applies options in order: a second WithCacheDir or WithRetain
  // replaces the one from Base, while storages add up.
  std::vector<Option> With(std::vector<Option> extra) {
    auto opts = Base();
    opts.insert(opts.end(), extra.begin(), extra.end());
    return opts;
  }
  std::string cache() const { return (dir_ / "cache").string(); }
  // The target's directory must not appear before something is stored:
  // EncryptionWithoutAKeyRefusesToStoreInClear takes its absence as proof that nothing was sent.
  std::shared_ptr<storage::local::LocalStorage> Local(const std::string& name) {
    return std::make_shared<storage::local::LocalStorage>((dir_ / name).string());
  }
  // Lists the top level only, directories included, so a run folder left behind shows up as well.
  // A cache that was never created gives an empty list.
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(cache())) return names;
    for (const auto& e : fs::directory_iterator(cache()))
      names.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified; sorting lets tests compare with
    // ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::TempDir dir_;
  // Declared before sleeper_, which is built from it and moves it on. The local date makes
  // "20240301" the day folder of keys until a test changes the time.
  base::FakeClock clock_{base::LocalDate(2024, 3, 1, 10, 0, 0)};
  // Waits pass at once and move the clock on.
  base::FakeSleeper sleeper_{clock_};
};

// ---- The whole pipeline ----------------------------------------------------------------------

TEST_F(EngineTest, CompressedEncryptedRoundTripThroughALocalTarget) {
  const std::string key = *crypto::RandomKey();
  // The 300000 equal letters shrink to almost nothing and the 1000 noise bytes do not. Encrypting
  // first would leave all 301000 bytes, so the limit of 100000 on FinalSize proves the order of
  // the two steps.
  const std::string data = std::string(300000, 'a') + Noise(1000);
  FakeSource src(cache(), {{kFullName, data, {}}});
  auto target = Local("target");
  std::vector<ProgressInfo> reports;
  auto engine = New(With({WithStorage(target), WithEncrypt(true, key), WithPrefix("dev/abc"),
                          WithOnProgress([&](const ProgressInfo& p) { reports.push_back(p); })}));

  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.Status, "success");
  EXPECT_EQ(result.Type, "full");
  EXPECT_EQ(src.change_checks, 0);  // a full run with skip-if-unchanged off
  ASSERT_EQ(result.Files.size(), 1u);
  const auto& stored = result.Files[0];
  const std::string name = kFullName + ".zip.enc";
  EXPECT_EQ(stored.FileName, name);
  EXPECT_EQ(stored.StorageKey, "dev/abc/20240301/" + name);
  EXPECT_EQ(stored.StorageType, "local");
  EXPECT_EQ(stored.OriginalSize, static_cast<int64_t>(data.size()));
  EXPECT_LT(stored.FinalSize, 100000);  // compressed before it was encrypted
  EXPECT_EQ(result.TotalBytes, stored.FinalSize);
  EXPECT_THAT(src.stored, ElementsAre(kFullName));
  EXPECT_TRUE(CacheFiles().empty());  // the stored file is gone from the cache

  const std::string object = (dir_ / "target" / stored.StorageKey).string();
  EXPECT_EQ(*hash::FileSHA256(object), stored.SHA256);
  // The sidecar holds the digest, two spaces, the file's base name and a newline, the layout that
  // sha256sum reads when checking.
  EXPECT_EQ(testutil::ReadFile(object + ".sha256"), stored.SHA256 + "  " + name + "\n");

  const std::string zip_path = (dir_ / "out.zip").string();
  ASSERT_FALSE(crypto::DecryptFile(object, zip_path, key));
  std::string raw = testutil::ReadFile(zip_path);
  // The fixed part of a zip local file header is 30 bytes. The checks below read the method at
  // offset 8, time and date at 10 and the length of the extra field at 28, so a shorter file has
  // to stop here. An archive without times has the same bytes whenever it is made, which resuming
  // an upload on another day relies on.
  ASSERT_GT(raw.size(), 30u);
  EXPECT_EQ(raw.substr(8, 2), std::string("\x08\x00", 2));  // deflate
  EXPECT_EQ(raw.substr(10, 4), std::string(4, '\0'));       // no date or time
  EXPECT_EQ(raw.substr(28, 2), std::string(2, '\0'));       // no extra time field
  std::string entry;
  // Compared inside EXPECT_TRUE, so a mismatch does not print 301000 bytes.
  EXPECT_TRUE(ReadEntry(zip_path, &entry) == data);
  EXPECT_EQ(entry, kFullName);

  // A run with one file reports four times: the start under the source's name, processing under
  // the raw file name, then the upload at 0 and at 100 under the processed name.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], (ProgressInfo{"backup", "db1", 0, 1, 0, 0, 0}));
  EXPECT_EQ(reports[1], (ProgressInfo{"process", kFullName, 1, 1, 0, 0, 0}));
  EXPECT_EQ(reports[2], (ProgressInfo{"upload", name, 1, 1, 0, stored.FinalSize, 0}));
  EXPECT_EQ(reports[3], (ProgressInfo{"upload", name, 1, 1, 100, stored.FinalSize, 0}));
}

// A directory source with encryption on: the archive is encrypted as it is written, so no plain
// archive is ever in the cache; the stored object decrypts to an archive that Python reads back
// and matches its sidecar; a run cancelled half way leaves nothing in the cache.
TEST_F(EngineTest, DirectoryArchivesAreEncryptedAsTheyAreWritten) {
  const std::string key = *crypto::RandomKey();
  const fs::path docs = dir_ / "docs";
  std::map<std::string, std::string> want;
  // Spreads the files over seven directories with sizes of i x 37 bytes, so f0.txt is empty. File
  // 150 lands in d3 because 150 % 7 = 3; the callbacks below wait for that path.
  for (int i = 0; i < 300; ++i) {
    const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    want[rel] = std::string(static_cast<size_t>(i) * 37, static_cast<char>('a' + i % 26));
  }
  // 3 MiB that do not compress give the archive a large entry beside the many small ones.
  want["big.bin"] = Noise(3 << 20);
  for (const auto& [rel, data] : want) {
    fs::create_directories((docs / rel).parent_path());
    testutil::WriteFile(docs / rel, data);
  }
  auto target = Local("target");
  auto engine = New(With({WithStorage(target), WithEncrypt(true, key)}));

  datasource::file::FileSource src("files", {docs.string()}, cache(), {}, {});
  std::vector<std::string> seen_in_cache;
  // The callback runs while the source is still archiving, which is the one moment when a plain
  // archive would be visible. Looking only after the run would miss it.
  src.SetProgress([&](const std::string& rel, int64_t) {
    if (rel != "d3/f150.txt") return;
    // The run writes in a folder of its own inside the cache, beside the folder's lock.
    for (const auto& e : fs::recursive_directory_iterator(cache())) {
      if (!e.is_regular_file() || e.path().filename() == ".lock") continue;
      seen_in_cache.push_back(e.path().filename().string());
#ifndef _WIN32  // permission bits are Linux's
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
  });
  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(err) << err.message();
  // One file, already under its final name: archiving and encrypting share a single pass, with no
  // second file beside the output.
  ASSERT_EQ(seen_in_cache.size(), 1u);
  EXPECT_THAT(seen_in_cache[0], ::testing::EndsWith(".zip.enc"));
  ASSERT_EQ(result.Files.size(), 1u);
  const auto& stored = result.Files[0];
  EXPECT_EQ(stored.FileName, seen_in_cache[0]);
  EXPECT_TRUE(CacheFiles().empty());

  const std::string object = (dir_ / "target" / stored.StorageKey).string();
  EXPECT_EQ(*hash::FileSHA256(object), stored.SHA256);
  EXPECT_EQ(testutil::ReadFile(object + ".sha256"), stored.SHA256 + "  " + stored.FileName + "\n");
  // The archive gets a folder of its own because the unpacking used on Windows puts the entries
  // beside it.
  fs::create_directories(dir_ / "unpacked");
  const std::string zip_path = (dir_ / "unpacked" / "out.zip").string();
  ASSERT_FALSE(crypto::DecryptFile(object, zip_path, key));
#ifdef _WIN32
  // python3 is a Linux program here: the archive is read back through libzip by the restore's
  // unpacking instead, and every file compared whole.
  auto unpacked = archive::UnpackArchive(
      zip_path, [](const std::string&) -> base::Result<int64_t> { return int64_t{0}; });
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(unpacked->files, static_cast<int>(want.size()));
  for (const auto& [rel, data] : want) {
    EXPECT_EQ(testutil::ReadFile(dir_ / "unpacked" / rel), data) << rel;
  }
#else
  // Python's read checks the CRC of each entry, so damaged data makes the script fail instead of
  // printing a line.
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    if not i.is_dir(): print(i.filename, len(z.read(i)))\n";
  std::string listing;
  // std::map yields its paths in sorted order and the output is compared as one text, so the
  // archive has to hold its files in that order too.
  for (const auto& [rel, data] : want) listing += rel + " " + std::to_string(data.size()) + "\n";
  EXPECT_EQ(testutil::RunTool({"python3", "-c", script, zip_path}), listing);
#endif

  // Cancelled in the middle of the archive: the run fails and nothing is left behind.
  auto [ctx, cancel] = base::WithCancel(kCtx);
  datasource::file::FileSource again("files", {docs.string()}, cache(), {}, {});
  again.SetProgress([&](const std::string& rel, int64_t) {
    // Cancels from inside the source's work, when part of the archive has been written, so the
    // clean-up has an unfinished file to remove.
    if (rel == "d3/f150.txt") cancel();
  });
  auto cancelled = engine->ExecuteBackup(ctx, again, "full");
  // The cancellation must still be recognisable in the run's error, whatever text is put around
  // it.
  EXPECT_TRUE(base::Is(cancelled.err, base::Canceled)) << cancelled.err.message();
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(EngineTest, ArchivesAreNotZippedAgainAndSkippedFilesAreCollected) {
  // Metadata values are read without the spaces around them, and " TRUE " counts as true. The
  // empty reason is passed over, so the reason comes from the second file.
  const std::map<std::string, std::string> first = {{"already_archive", " TRUE "},
                                                    {"skipped_count", " 6 "},
                                                    {"skipped_reason", ""},
                                                    {"skipped_sample", "a | b | c | d | e"}};
  const std::map<std::string, std::string> second = {{"already_archive", "true"},
                                                     {"skipped_count", "2"},
                                                     {"skipped_reason", " 权限不足 "},
                                                     {"skipped_sample", "f|g"}};
  FakeSource src(cache(), {{"src_docs_a1b2c3_full_20240301_020000.zip", "PK1", first},
                           {"src_logs_d4e5f6_full_20240301_020000.zip", "PK2", second},
                           {"x.zip", "PK3", {{"skipped_count", "x"}}}});
  auto engine = New(With({WithStorage(Local("t")), WithEncrypt(true, std::string(32, 'k'))}));
  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(result.Files.size(), 3u);
  EXPECT_EQ(result.Files[0].FileName, "src_docs_a1b2c3_full_20240301_020000.zip.enc");
  // The metadata decides whether a file is an archive, not its ending: this one has no
  // already_archive entry and is zipped again.
  EXPECT_EQ(result.Files[2].FileName, "x.zip.zip.enc");
  // 6 + 2 = 8; the count "x" of the third file is not a number and adds nothing.
  EXPECT_EQ(result.SkippedFiles, 8);
  EXPECT_EQ(result.SkippedReason, "权限不足");
  // The first file already gives five samples, so "f" and "g" of the second are left out.
  EXPECT_THAT(result.SkippedSamples, ElementsAre("a", "b", "c", "d", "e"));
}

// Three runs over unchanged files with skip-if-unchanged on: the first is lost, the second has to
// back the files up again, and the third is skipped because the second was stored.
TEST_F(EngineTest, DirectorySourceLearnsOnlyOfStoredArchives) {
  fs::create_directories(dir_ / "docs");
  testutil::WriteFile(dir_ / "docs" / "a.txt", "alpha");
  datasource::file::FileSource src("files", {(dir_ / "docs").string()}, cache(), {}, {});
  // Only the first upload is refused. With no retries in the policy, that one refusal loses the
  // whole first run.
  auto target = std::make_shared<FlakyStorage>(Local("t"), 1);
  auto engine = New(With({WithStorage(target), WithEncrypt(true, std::string(32, 'k')),
                          WithSkipIfUnchanged(true), WithRetryPolicy({0, seconds(1), "", {}})}));

  // The upload fails: the source must not take its files as backed up.
  auto lost = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_TRUE(lost.err);
  // Had the source noted its files during the lost run, this one would be skipped and the files
  // would be stored nowhere.
  auto stored = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(stored.err) << stored.err.message();
  ASSERT_EQ(stored.result.Files.size(), 1u);
  EXPECT_THAT(stored.result.Files[0].FileName, ::testing::EndsWith(".zip.enc"));
  EXPECT_THAT(stored.result.Files[0].FileName, ::testing::Not(HasSubstr(".zip.zip")));
  EXPECT_EQ(engine->ExecuteBackup(kCtx, src, "full").result.Status, "skipped");
}

// ---- Failover and retries ----------------------------------------------------------------------

TEST_F(EngineTest, FailsOverToTheSecondTargetAcrossMidnight) {
  // A plain file at this path keeps the target from creating its directory beneath it, so each
  // upload to the primary fails with a real file system error.
  testutil::WriteFile(dir_ / "blocked", "a file where a directory should be");
  // Five seconds before midnight: the single retry waits 10 seconds, so the second target's turn
  // comes at 00:00:05 on the next day.
  clock_.Set(base::LocalDate(2024, 3, 1, 23, 59, 55));
  auto refusing = Local("blocked/target");
  auto second = storage::WithStorageMetadata(
      Local("second"),
      {"pool-2", "Second", "smb", storage::kRoleSelfManaged, "", "", "", "pre", false, 0});
  FakeSource src(cache(), {{kFullName, "data", {}}});
  // The primary is tried first although WithStorage named the other target before it.
  auto engine = New(With({WithStorage(second), WithPrimaryStorage(refusing),
                          WithRetryPolicy({1, seconds(10), "fixed", {}})}));

  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(result.StorageResults.size(), 2u);
  const auto& failed = result.StorageResults[0];
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.StorageType, "local");
  EXPECT_EQ(failed.ObjectKey, "20240301/" + kFullName + ".zip");
  EXPECT_THAT(failed.ErrorMessage, HasSubstr("blocked"));
  const auto& ok = result.StorageResults[1];
  EXPECT_EQ(ok.Status, "success");
  EXPECT_EQ(ok.ObjectKey, "20240302/" + kFullName + ".zip");  // tried after midnight
  EXPECT_EQ(ok.PoolKey, "pool-2");
  // The metadata's type is reported, though the target beneath it is a local directory.
  EXPECT_EQ(ok.StorageType, "smb");
  EXPECT_EQ(ok.Prefix, "pre");
  EXPECT_TRUE(result.PrimaryStorageFailed);
  EXPECT_EQ(result.PrimaryError, failed.ErrorMessage);
  EXPECT_EQ(result.FailoverStorage, "smb");
  EXPECT_THAT(sleeper_.Sleeps(), ElementsAre(seconds(10)));
  // The uploads themselves take no time on the fake clock, so the duration is just the one wait.
  EXPECT_EQ(result.UploadDuration, seconds(10));
  EXPECT_TRUE(fs::exists(dir_ / "second" / ok.ObjectKey));
  EXPECT_TRUE(fs::exists(dir_ / "second" / (ok.ObjectKey + ".sha256")));
}

// The clean-up after a run leaves alone a target that failed this run (a stalled one would hold
// the run up once more per call): neither its listing nor its stale parts are touched, while the
// target that took the backup is cleaned as always.
TEST_F(EngineTest, CleanupSkipsATargetThatFailedThisRun) {
  auto failing = std::make_shared<FlakyStorage>(Local("first"));
  auto second = Local("second");
  const std::string part = "20240101/old.zip.bnxpart";
  // Both targets get the same stale part file, so whatever differs afterwards comes from the
  // failed upload and not from the files.
  for (const char* target : {"first", "second"}) {
    fs::create_directories((dir_ / target / part).parent_path());
    testutil::WriteFile(dir_ / target / part, "half");
    // Changed on 2023-01-01, long before the engine's week-old cut-off.
    const auto age =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(1672531200);
    // File times use a clock that may start at another epoch, so the age is measured on the system
    // clock and then taken off the file clock's present time.
    fs::last_write_time(dir_ / target / part, fs::file_time_type::clock::now() - age);
  }
  FakeSource src(cache(), {{kFullName, "data", {}}});
  auto engine = New({WithCacheDir(cache()), WithClock(&clock_), WithSleeper(&sleeper_),
                     WithRetain(5, 5), WithStorage(failing), WithStorage(second),
                     WithRetryPolicy({0, seconds(1), "fixed", {}})});

  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(result.StorageResults.size(), 2u);
  EXPECT_EQ(result.StorageResults[0].Status, "failed");
  // A full run needs no listing to look for a base either, so the count stays at 0 throughout.
  EXPECT_EQ(failing->lists, 0);
  EXPECT_TRUE(fs::exists(dir_ / "first" / part));
  EXPECT_FALSE(fs::exists(dir_ / "second" / part));
}

TEST_F(EngineTest, RetriesFollowThePolicyAndStopOnFinalErrors) {
  struct Case {
    const char* name;
    int failures;
    std::string text;
    bool cancel;
    int want_uploads;
    std::vector<base::Duration> want_sleeps;
    bool want_ok;
  };
  // Three retries allow four uploads, with waits that double from 10 to 20 to 40 seconds. A text
  // with "status=403" ends the attempts at once, while RequestTimeout is tried again although its
  // status is 400.
  const Case cases[] = {
      {"transient",
       3,
       "s3 upload failed: 500",
       false,
       4,
       {seconds(10), seconds(20), seconds(40)},
       true},
      {"used up",
       -1,
       "dial tcp: timeout",
       false,
       4,
       {seconds(10), seconds(20), seconds(40)},
       false},
      {"forbidden", -1, "cos upload failed: status=403 AccessDenied", false, 1, {}, false},
      {"timeout 400", 1, "cos: status=400 RequestTimeout", false, 2, {seconds(10)}, true},
      {"server error", 1, "cos: status=500", false, 2, {seconds(10)}, true},
      {"cancelled", -1, "dial tcp: timeout", true, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's sleeper, so the waits of the case before must go first.
    sleeper_.ClearSleeps();
    auto [ctx, cancel] = base::WithCancel(kCtx);
    // An empty function removes the hook that an earlier case may have set. The cancelled case
    // ends its context just before the first wait, so there is one upload and no recorded wait.
    sleeper_.BeforeSleep(c.cancel ? cancel : std::function<void()>());
    auto flaky = std::make_shared<FlakyStorage>(Local("t"), c.failures, c.text);
    auto engine =
        New(With({WithStorage(flaky), WithRetryPolicy({3, seconds(10), "exponential", {}})}));
    testutil::WriteFile(dir_ / "f.bak", "x");
    auto r = uploadWithRetry(*engine, ctx, *flaky, "20240301/f.bak", (dir_ / "f.bak").string());
    EXPECT_EQ(r.has_value(), c.want_ok);
    if (!r) {
      // A cancelled wait reports the context's error, not that of the upload before it; used-up
      // retries report the upload's own text.
      EXPECT_EQ(r.error().message(), c.cancel ? "context canceled" : c.text);
    }
    EXPECT_EQ(flaky->uploads, c.want_uploads);
    EXPECT_EQ(sleeper_.Sleeps(), c.want_sleeps);
  }
}

// ---- Multipart and resumable roads ----------------------------------------------------------

TEST_F(EngineTest, MultipartUploadResumesUnderItsFirstKeyAfterACrash) {
  testfake::FakeS3Options o;
  // Lowers the fake service's smallest part to 64 KiB, so a file of some 320 KiB already makes
  // several parts.
  o.min_part_size = 64 * 1024;
  testfake::FakeS3Server fake(o);
  auto s3 = std::shared_ptr<storage::Storage>(
      storage::s3::New(o.access_key, o.secret_key, "bk", o.region, fake.Endpoint()));
  auto target = storage::WithStorageMetadata(s3, {"pool", "", "s3", storage::kRolePlatformManaged,
                                                  "bk", "r1", fake.Endpoint(), "", false, 0});
  const std::string data = Noise(5 * 64 * 1024);
  const std::string data_dir = (dir_ / "data").string();
  // Each call opens a new checkpoint store on the same directory, as a restarted process would;
  // only what is on disk passes from the first run to the second.
  auto options = [&](const std::vector<ProgressInfo>* reports) {
    return With(
        {WithStorage(target), WithRetryPolicy({0, seconds(1), "fixed", {}}),
         WithMultipartUpload(128 * 1024, 64 * 1024, storage::NewFileMultipartCheckpoint(data_dir)),
         WithOnProgress([reports](const ProgressInfo& p) {
           if (reports) const_cast<std::vector<ProgressInfo>*>(reports)->push_back(p);
         })});
  };

  // First run: the third part and the fallback whole upload fail, as when the line drops.
  fake.InjectFault({"UploadPart", testfake::FaultKind::kStatus, 500, "InternalError", {}, 2, -1});
  fake.InjectFault({"PutObject", testfake::FaultKind::kStatus, 500, "InternalError", {}, 0, -1});
  {
    FakeSource src(cache(), {{kFullName, data, {}}});
    auto [result, err] = New(options(nullptr))->ExecuteBackup(kCtx, src, "full");
    ASSERT_TRUE(err);
    // With the whole upload failed as well, the multipart upload is left open on the service,
    // because the next run can still finish it.
    EXPECT_EQ(fake.OpenUploads(), 1u);
  }
  const std::string first_key = "20240301/" + kFullName + ".zip";

  // After a restart, the next day: the same bytes go on from the checkpoint under the old key.
  fake.ClearFaults();
  fake.ClearRequests();
  // Removes the kept file too, so the second run has to make the archive anew. Resuming works only
  // because the new archive has the same bytes as the first.
  fs::remove_all(cache());
  // A key made now would begin with "20240302/", so finding first_key in the result proves it came
  // from the checkpoint.
  clock_.Advance(std::chrono::hours(24));
  std::vector<ProgressInfo> reports;
  FakeSource src(cache(), {{kFullName, data, {}}});
  auto [result, err] = New(options(&reports))->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(result.Files.size(), 1u);
  EXPECT_EQ(result.Files[0].StorageKey, first_key);
  EXPECT_EQ(result.StorageResults[0].ObjectKey, first_key);
  // No new multipart upload is opened: the parts go to the one the first run began.
  EXPECT_EQ(fake.Requests("CreateMultipartUpload").size(), 0u);
  // Parts 1 and 2 were sent before the crash; only the rest goes now.
  const int64_t parts = (result.Files[0].FinalSize + 64 * 1024 - 1) / (64 * 1024);
  EXPECT_EQ(static_cast<int64_t>(fake.Requests("UploadPart").size()), parts - 2);
  auto object = fake.Object("bk", first_key);
  ASSERT_TRUE(object);
  // The object joins parts sent by two runs, so its digest is taken from the assembled bytes and
  // compared with the one the second run reported.
  testutil::WriteFile(dir_ / "check", object->data);
  EXPECT_EQ(*hash::FileSHA256((dir_ / "check").string()), result.Files[0].SHA256);
  EXPECT_TRUE(fake.Object("bk", first_key + ".sha256"));
  bool multipart_report = false;
  for (const auto& p : reports) {
    if (p.BytesTotal > 0) {
      multipart_report = true;
      EXPECT_EQ(p.FileName, kFullName + ".zip");
      EXPECT_EQ(p.Current, 0);
    }
  }
  EXPECT_TRUE(multipart_report);
}

// A multipart upload that fails and is then stored whole is ended on the service, and its
// checkpoint goes: nothing of it is left to bill or to resume.
TEST_F(EngineTest, AMultipartUploadOvertakenByTheWholeUploadIsAborted) {
  testfake::FakeS3Options o;
  o.min_part_size = 64 * 1024;
  testfake::FakeS3Server fake(o);
  auto target = std::shared_ptr<storage::Storage>(
      storage::s3::New(o.access_key, o.secret_key, "bk", o.region, fake.Endpoint()));
  const std::string data_dir = (dir_ / "data").string();
  auto store = storage::NewFileMultipartCheckpoint(data_dir);
  // Lets one part through and fails the next one once. The policy has no retries, so the whole
  // upload steps in within the same attempt.
  fake.InjectFault({"UploadPart", testfake::FaultKind::kStatus, 500, "InternalError", {}, 1, 1});
  FakeSource src(cache(), {{kFullName, Noise(5 * 64 * 1024), {}}});
  auto engine = New(With({WithStorage(target), WithRetryPolicy({0, seconds(1), "fixed", {}}),
                          WithMultipartUpload(128 * 1024, 64 * 1024, store)}));
  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fake.Requests("CreateMultipartUpload").size(), 1u);
  EXPECT_EQ(fake.Requests("AbortMultipartUpload").size(), 1u);
  EXPECT_EQ(fake.OpenUploads(), 0u);
  // Load answers in two layers: the outer result says the store could be read, and the empty inner
  // value says it holds no checkpoint for this key and size.
  auto pending = store->Load(kCtx, result.Files[0].StorageKey, result.Files[0].FinalSize);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value());
}

// Behind the bandwidth limit, a whole upload hands the storage a stream that tells its length,
// so the request streams it at the limit's pace instead of reading it ahead into memory.
TEST_F(EngineTest, WholeUploadsTellTheirLengthThroughTheLimiter) {
  class LengthRecorder : public storagetest::MemoryStorage {
   public:
    Error Upload(const Context& c, const std::string& k, base::Reader& r) override {
      // Asks for the length before the stream is read, since reading shortens it. Sidecars are
      // left out so that only the backup's length is recorded.
      if (!k.ends_with(".sha256")) lengths.push_back(base::RemainingLength(r));
      return storagetest::MemoryStorage::Upload(c, k, r);
    }
    std::vector<int64_t> lengths;
  };
  auto target = std::make_shared<LengthRecorder>();
  FakeSource src(cache(), {{kFullName, Noise(300000), {}}});
  // The limit is high enough not to slow the test, yet the stream still passes through the
  // limiter.
  auto engine = New(With({WithStorage(target), WithBandwidthLimitMbps(1000)}));
  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(target->lengths, ElementsAre(result.Files[0].FinalSize));
}

TEST_F(EngineTest, ResumableUploadGoesOnFromThePartFile) {
  const int64_t kSize = 160 * 1024;
  const std::string data = Noise(kSize);
  struct Case {
    const char* name;
    int64_t part;  // bytes already in the part file (not the file's own bytes)
    std::string want;
  };
  // The filler differs from the file's bytes, so the stored object shows which bytes came from the
  // part file and which were sent now.
  const std::string junk = std::string(200 * 1024, 'j');
  // A part of 64 KiB is kept and the remaining 96 KiB are sent. One of 200 KiB is longer than the
  // 160 KiB file and is thrown away. One of exactly 160 KiB counts as complete and is taken
  // without comparing its content.
  const Case cases[] = {
      {"continues", 64 * 1024, junk.substr(0, 64 * 1024) + data.substr(64 * 1024)},
      {"longer than the file", 200 * 1024, data},
      {"already complete", kSize, junk.substr(0, kSize)},
      {"none", 0, data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own target directory, so no part file or object carries over to the next.
    auto target = Local(std::string("t-") + c.name);
    const std::string key = "20240301/x_full_1.bak";
    if (c.part > 0) {
      fs::create_directories(dir_ / (std::string("t-") + c.name) / "20240301");
      testutil::WriteFile(dir_ / (std::string("t-") + c.name) / (key + ".bnxpart"),
                          junk.substr(0, static_cast<size_t>(c.part)));
    }
    testutil::WriteFile(dir_ / "f.bak", data);
    // No checkpoint store is given: this road needs only the threshold and the part file that the
    // target itself holds.
    auto engine = New(With({WithStorage(target), WithMultipartUpload(64 * 1024, 0, nullptr)}));
    auto r = uploadWithRetry(*engine, kCtx, *target, key, (dir_ / "f.bak").string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Key, key);
    EXPECT_TRUE(testutil::ReadFile(dir_ / (std::string("t-") + c.name) / key) == c.want);
    EXPECT_FALSE(fs::exists(dir_ / (std::string("t-") + c.name) / (key + ".bnxpart")));
  }
}

// Five bytes lie below the threshold of 1024, so the object is stored in one go and no checkpoint
// is written. The single key also shows that uploadWithRetry does not store the sidecar.
TEST_F(EngineTest, SmallFilesTakeTheWholeRoad) {
  auto target = std::make_shared<storagetest::MemoryStorage>();
  auto checkpoint = std::make_shared<storagetest::MemoryCheckpoint>();
  testutil::WriteFile(dir_ / "f.bak", "small");
  auto engine = New(With({WithStorage(target), WithMultipartUpload(1024, 0, checkpoint)}));
  ASSERT_TRUE(uploadWithRetry(*engine, kCtx, *target, "k/f.bak", (dir_ / "f.bak").string()));
  EXPECT_THAT(target->Keys(), ElementsAre("k/f.bak"));
  EXPECT_EQ(checkpoint->Count(), 0u);
}

// ---- Effective type ---------------------------------------------------------------------------

TEST_F(EngineTest, DifferentialRunsAsFullUntilEveryTargetHoldsABase) {
  auto first = Local("first");
  // Refuses nothing; the wrapper is here for its list_error, which is set at the end of the test.
  auto second = std::make_shared<FlakyStorage>(Local("second"), 0);
  ChainSource src(cache(), {{kDiffName, "d", {}}});
  // Written in lower case while the stored name begins with "Sales", so the match has to ignore
  // case.
  src.prefixes = {"sales_full_" + kTag};
  auto engine = New(With({WithStorage(first), WithStorage(second)}));

  // Only the first target will hold the full: every differential still runs as full.
  for (int run = 0; run < 2; ++run) {
    src.types.clear();
    auto [result, err] = engine->ExecuteBackup(kCtx, src, "incremental");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(result.Type, "full");
    EXPECT_THAT(src.types, ElementsAre("full"));
    // The first run stored a file with a differential's name, so no target holds a base when the
    // second run starts. The second run then stores the full, on the first target only.
    if (run == 0) src.items()[0].name = kFullName;
  }
  EXPECT_EQ(src.change_checks, 0);  // "full" with skip-if-unchanged off

  base::StringReader body("full");
  // Puts the full on the second target by hand. Now both hold a base and differentials may run as
  // asked.
  ASSERT_FALSE(second->Upload(kCtx, "20240301/" + kFullName + ".zip", body));
  // The requested word comes back as it was given; "differential" is not turned into
  // "incremental".
  EXPECT_EQ(effectiveBackupType(*engine, kCtx, src, "incremental"), "incremental");
  EXPECT_EQ(effectiveBackupType(*engine, kCtx, src, "differential"), "differential");
  EXPECT_EQ(effectiveBackupType(*engine, kCtx, src, "diff"), "diff");  // only the two exact words
  // A target that cannot be listed counts as one without a base. A needless full costs space, but
  // a differential without its full cannot be restored.
  second->list_error = Error::New("list refused");
  EXPECT_EQ(effectiveBackupType(*engine, kCtx, src, "incremental"), "full");
}

// The source reports no change in each table case. Incremental and log runs are then skipped, a
// full run only with skip-if-unchanged on, and a forced run goes ahead without asking.
TEST_F(EngineTest, ChangeCheckAndSkips) {
  struct Case {
    const char* type;
    bool force;
    bool skip_unchanged;
    bool want_skipped;
  };
  const Case cases[] = {
      {"full", false, false, false},       {"full", false, true, true},
      {"incremental", false, false, true}, {"log", false, false, true},
      {"log", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.force ? " forced" : ""));
    FakeSource src(cache(), {{kFullName, "x", {}}});
    src.changed = false;
    auto engine = New(With({WithStorage(Local("t")), WithSkipIfUnchanged(c.skip_unchanged)}));
    auto [result, err] = engine->ExecuteBackupWithOptions(kCtx, src, c.type, {c.force});
    EXPECT_FALSE(err);
    EXPECT_EQ(result.Status, c.want_skipped ? "skipped" : "success");
    EXPECT_EQ(result.SkipReason, c.want_skipped ? kSkipUnchanged : "");
  }

  // This source does report a change but yields no file. That is a skip with a reason of its own,
  // not an error.
  FakeSource empty(cache(), {});
  auto [result, err] = New(With({WithStorage(Local("t"))}))->ExecuteBackup(kCtx, empty, "full");
  EXPECT_FALSE(err);
  EXPECT_EQ(result.Status, "skipped");
  EXPECT_EQ(result.SkipReason, kSkipNoFiles);
}

TEST_F(EngineTest, SourceFailureAndCacheGuard) {
  FakeSource src(cache(), {});
  src.backup_error = Error::New("sqlcmd failed");
  auto [result, err] = New(With({WithStorage(Local("t"))}))->ExecuteBackup(kCtx, src, "full");
  // The source's error is passed on as the same error object, so callers can still recognise it.
  EXPECT_TRUE(err.SameAs(src.backup_error));
  EXPECT_EQ(result.Status, "failed");
  EXPECT_EQ(result.Error, "sqlcmd failed");

  // No minimum: the guard neither checks nor creates the directory.
  auto free_engine = New(With({WithCacheDir((dir_ / "nope").string())}));
  // 2^62 bytes are more than a disk has free, so only a guard that is switched off can let this
  // pass.
  EXPECT_FALSE(ensureCacheSpace(*free_engine, 1LL << 62));
  EXPECT_FALSE(fs::exists(dir_ / "nope"));

  FakeSource item(cache(), {{kFullName, "x", {}}});
  // 2^60 bytes is 1 EiB, above what the test machine has free. No probe is set, so the volume's
  // real free space is read.
  auto tight = New(With({WithStorage(Local("t")), WithCacheMinFreeBytes(1LL << 60)}));
  auto [blocked, blocked_err] = tight->ExecuteBackup(kCtx, item, "full");
  EXPECT_EQ(blocked.Status, "failed");
  EXPECT_THAT(blocked.Error, StartsWith("缓存目录可用空间不足：需要至少 1.0 EiB，可用 "));
  EXPECT_TRUE(item.types.empty());  // the source was never asked
}

// ---- Files that were not stored ---------------------------------------------------------------

TEST_F(EngineTest, AFileNoTargetTookStaysInTheCacheAndFailsTheRun) {
  auto refusing = std::make_shared<FlakyStorage>(Local("a"));
  FakeSource src(cache(), {{kFullName, "only", {}}});
  auto engine = New(
      With({WithStorage(refusing), WithRetryPolicy({0, seconds(1), "", {}}), WithRetain(30, 7)}));
  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_TRUE(err);
  // The file stays under its processed name with ".zip", ready to be sent later without being
  // compressed again.
  const std::string kept = cache() + "/" + kFullName + ".zip";
  EXPECT_EQ(result.Status, "failed");
  EXPECT_EQ(err.message(), "all uploads failed; 未上传的备份文件已保留在缓存目录: " + kept);
  EXPECT_EQ(result.Error, err.message());
  // The typed error is still reachable behind the message, so a caller can take the paths from it
  // instead of parsing text.
  auto* detail = base::As<FilesNotStoredError>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_THAT(detail->paths(), ElementsAre(kept));
  EXPECT_TRUE(fs::exists(kept));
  // TotalBytes counts the processed size even though no target took the file.
  EXPECT_EQ(result.TotalBytes, static_cast<int64_t>(fs::file_size(kept)));
  EXPECT_TRUE(src.stored.empty());
}

TEST_F(EngineTest, ARunWithOneLostFileIsAFailure) {
  auto target = std::make_shared<FlakyStorage>(Local("a"), 0);
  // The first file passes and the second is refused here; the other target refuses everything, so
  // the second file has nowhere to go.
  target->refuse_key = "second";
  auto other = std::make_shared<FlakyStorage>(Local("b"));
  FakeSource src(cache(), {{"first_full_20240301_020000.bak", "1", {}},
                           {"second_full_20240301_020000.bak", "2", {}}});
  auto engine = New(
      With({WithStorage(target), WithStorage(other), WithRetryPolicy({0, seconds(1), "", {}})}));
  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_TRUE(err);
  EXPECT_EQ(result.Status, "failed");
  // With one of two stored, the message counts 2 - 1 = 1 lost file.
  EXPECT_THAT(err.message(), StartsWith("1 of 2 backup files were not stored; "));
  EXPECT_THAT(err.message(), HasSubstr("second_full_20240301_020000.bak.zip"));
  ASSERT_EQ(result.Files.size(), 1u);
  EXPECT_EQ(result.StorageResults.size(), 3u);  // one success, then two failures
  // The ".kept" marker stands beside the file it belongs to. The first file was stored, so nothing
  // of it remains.
  EXPECT_THAT(CacheFiles(), ElementsAre("second_full_20240301_020000.bak.zip",
                                        "second_full_20240301_020000.bak.zip.kept"));
  EXPECT_THAT(src.stored, ElementsAre("first_full_20240301_020000.bak"));
}

// A lost differential leaves the chain whole, because later ones build on the full backup and not
// on it; the third case therefore stays incremental.
TEST_F(EngineTest, ALostFullOrLogBackupMakesTheNextRunFull) {
  struct Case {
    const char* lost_name;
    const char* lost_type;
    const char* next_type;
    const char* want_next;
  };
  const Case cases[] = {
      {kFullName.c_str(), "full", "incremental", "full"},
      {kLogName.c_str(), "log", "log", "full"},
      {kDiffName.c_str(), "incremental", "incremental", "incremental"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost_name);
    // Only the first upload is refused, so the lost run is followed by runs that succeed.
    auto target = std::make_shared<FlakyStorage>(Local("t"), 1);
    auto breaks = std::make_shared<ChainBreaks>();
    auto engine = New(With(
        {WithStorage(target), WithRetryPolicy({0, seconds(1), "", {}}), WithChainBreaks(breaks)}));
    // This source names no required full backup, so only the mark in breaks can turn its next run
    // into a full one.
    FakeSource src(cache(), {{c.lost_name, "x", {}}});
    auto lost = engine->ExecuteBackup(kCtx, src, c.lost_type);
    ASSERT_TRUE(lost.err);
    // The set outlives the engine, as it does across a reload of the configuration.
    engine = New(With({WithStorage(target), WithChainBreaks(breaks)}));
    src.types.clear();
    // Forced, so the change check cannot skip the run before its type is seen.
    auto next = engine->ExecuteBackupWithOptions(kCtx, src, c.next_type, {true});
    ASSERT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(next.result.Type, c.want_next);
    EXPECT_THAT(src.types, ElementsAre(c.want_next));
    // A complete full run mends the chain.
    src.types.clear();
    auto mended = engine->ExecuteBackupWithOptions(kCtx, src, c.next_type, {true});
    ASSERT_FALSE(mended.err) << mended.err.message();
    EXPECT_THAT(src.types, ElementsAre(c.next_type));
  }
}

// An outage leaves backups in the cache; once the target is back they are sent, or dropped when
// a newer full backup of their source is stored, and they never block a run for space.
TEST_F(EngineTest, KeptBackupsAreSentOrSupersededAndNeverFillTheCache) {
  auto target = std::make_shared<FlakyStorage>(Local("t"), 0);
  FakeSource src(cache(), {{"x", "x", {}}});
  auto engine = New(With({WithStorage(target), WithRetryPolicy({0, seconds(1), "", {}})}));
  // One run of the outage: the file of that hour is kept.
  auto lose = [&](const std::string& name, const std::string& type) {
    clock_.Advance(std::chrono::hours(1));
    src.items()[0] = {name, "data of " + name, {}};
    target->down = true;
    auto out = engine->ExecuteBackupWithOptions(kCtx, src, type, {true});
    target->down = false;
    ASSERT_TRUE(out.err);
  };
  auto kept_names = [&] {
    std::vector<std::string> names;
    for (const auto& k : ListKeptBackups(cache()))
      names.push_back(testutil::PathText(fs::path(k.Path).filename()));
    return names;
  };
  // A backup counts as stored only together with its sidecar.
  auto stored = [&](const std::string& name) {
    return fs::exists(dir_ / "t" / "20240301" / (name + ".zip")) &&
           fs::exists(dir_ / "t" / "20240301" / (name + ".zip.sha256"));
  };

  // A later run that reaches the target sends what the outage kept, with its sidecar.
  lose("Sales_diff_" + kTag + "_20240301_030000.bak", "incremental");
  lose("Sales_diff_" + kTag + "_20240301_040000.bak", "incremental");
  EXPECT_THAT(kept_names(), ElementsAre("Sales_diff_" + kTag + "_20240301_030000.bak.zip",
                                        "Sales_diff_" + kTag + "_20240301_040000.bak.zip"));
  src.items()[0] = {"Sales_diff_" + kTag + "_20240301_050000.bak", "new", {}};
  // A stored differential does not replace older ones, so both kept files have to be sent in
  // addition to the new one.
  ASSERT_FALSE(engine->ExecuteBackupWithOptions(kCtx, src, "incremental", {true}).err);
  EXPECT_TRUE(stored("Sales_diff_" + kTag + "_20240301_030000.bak"));
  EXPECT_TRUE(stored("Sales_diff_" + kTag + "_20240301_040000.bak"));
  EXPECT_THAT(CacheFiles(), ::testing::IsEmpty());

  // A long outage keeps the newest few only; a complete full run makes them needless.
  for (int h = 6; h <= 10; ++h) {
    // Gives the names the hours 060000 to 100000, so that the order of age can be read from them.
    lose(fmt::format("Sales_full_{}_20240301_{:02}0000.bak", kTag, h), "full");
  }
  EXPECT_EQ(kept_names().size(), kMaxKeptBackupsPerSource);
  // Of the five lost backups the two oldest, 06 and 07, were dropped to stay within the limit.
  EXPECT_EQ(kept_names().front(), "Sales_full_" + kTag + "_20240301_080000.bak.zip");
  src.items()[0] = {"Sales_full_" + kTag + "_20240301_110000.bak", "new", {}};
  ASSERT_FALSE(engine->ExecuteBackupWithOptions(kCtx, src, "full", {true}).err);
  // The newer full is stored, so the kept one is removed from the cache without being sent.
  EXPECT_FALSE(stored("Sales_full_" + kTag + "_20240301_100000.bak"));
  EXPECT_THAT(CacheFiles(), ::testing::IsEmpty());

  // A disk that the kept backups fill: they go, the oldest first, rather than block the run.
  lose("Sales_full_" + kTag + "_20240301_120000.bak", "full");
  lose("Sales_full_" + kTag + "_20240301_130000.bak", "full");
  // Counts the bytes afresh on each call, so the probe below sees space grow as soon as a kept
  // file is removed.
  auto used = [&] {
    int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(cache())) {
      if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
    }
    return n;
  };
  // Leaves 1000 bytes free while the engine wants at least 1100. Removing the older kept file
  // frees some 170 bytes, which is enough, so the newer one is spared.
  const int64_t capacity = used() + 1000;  // each kept file is a zip of some 170 bytes
  auto full_disk = New(With({WithStorage(target), WithCacheMinFreeBytes(1000 + 100),
                             WithFreeSpaceProbe([&](const std::string&) -> Result<int64_t> {
                               return capacity - used();
                             })}));
  // The new engine has a chain-break set of its own and knows nothing of the lost fulls, so this
  // stays a log run. A full run would have dropped the 130000 backup instead of sending it.
  src.items()[0] = {"Sales_log_" + kTag + "_20240301_140000.trn", "log", {}};
  auto [result, err] = full_disk->ExecuteBackupWithOptions(kCtx, src, "log", {true});
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(stored("Sales_full_" + kTag + "_20240301_120000.bak"));  // made room
  EXPECT_TRUE(stored("Sales_full_" + kTag + "_20240301_130000.bak"));   // sent after the run
  EXPECT_THAT(CacheFiles(), ::testing::IsEmpty());
}

// A sidecar that cannot be stored, even sent twice: the run warns that the backup cannot be
// checked yet, and the first later run that reaches the target stores the sidecar.
TEST_F(EngineTest, AMissingSidecarIsReportedAndStoredByALaterRun) {
  auto target = std::make_shared<FlakyStorage>(Local("t"), 0);
  // Only the sidecar's key contains this text, so the backup itself is stored and the run succeeds
  // with a warning.
  target->refuse_key = ".sha256";
  FakeSource src(cache(), {{kFullName, "rows", {}}});
  auto engine = New(With({WithStorage(target), WithRetryPolicy({0, seconds(1), "", {}})}));
  auto first = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(first.err) << first.err.message();
  const std::string key = "20240301/" + kFullName + ".zip";
  EXPECT_EQ(first.result.Status, "success");
  EXPECT_THAT(first.result.Warnings,
              ElementsAre("SHA256 校验文件上传失败，备份已保存但暂时无法校验: " + key));
  EXPECT_EQ(target->uploads, 3);  // the backup, then its sidecar twice
  EXPECT_FALSE(fs::exists(dir_ / "t" / (key + ".sha256")));
  // The digest waits in the cache under a name any file system takes.
  EXPECT_THAT(CacheFiles(), ElementsAre(::testing::Truly([](const std::string& name) {
                // ".sidecar-" has 9 characters and ".pending" has 8, which leaves 16 hex digits: 9
                // + 16 + 8 = 33. The search starts at 9 and must meet its first other character,
                // the dot, at 25.
                return name.size() == 33 && base::HasPrefix(name, ".sidecar-") &&
                       base::HasSuffix(name, ".pending") &&
                       name.find_first_not_of("0123456789abcdef", 9) == 25;
              })));

  target->refuse_key.clear();
  // A new name gives the second backup a key of its own, so the first backup's missing sidecar can
  // only come from the digest waiting in the cache.
  src.items()[0].name = "Sales_full_" + kTag + "_20240301_030000.bak";
  auto second = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_TRUE(second.result.Warnings.empty());
  const std::string body = testutil::ReadFile(dir_ / "t" / (key + ".sha256"));
  // The late sidecar carries the digest of the first run, not one of the file stored by the
  // second.
  EXPECT_EQ(body, first.result.Files[0].SHA256 + "  " + kFullName + ".zip\n");
  EXPECT_THAT(CacheFiles(), ::testing::IsEmpty());  // nothing left to send
}

TEST_F(EngineTest, EncryptionWithoutAKeyRefusesToStoreInClear) {
  auto target = Local("t");
  FakeSource src(cache(), {{kFullName, "secret rows", {}}});
  // Encryption is on with an empty key. The run must fail before it reaches a target, which the
  // empty results and the missing target directory confirm.
  auto engine = New(With({WithStorage(target), WithEncrypt(true, "")}));
  auto [result, err] = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_TRUE(err);
  EXPECT_EQ(result.Status, "failed");
  EXPECT_THAT(err.message(), HasSubstr(cache() + "/" + kFullName));
  EXPECT_TRUE(result.StorageResults.empty());
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  // The raw file is kept without ".zip", since processing did not finish.
  EXPECT_THAT(CacheFiles(), ElementsAre(kFullName, kFullName + ".kept"));
}

// ---- Engine record and helpers -----------------------------------------------------------------

TEST_F(EngineTest, DefaultsAndOptions) {
  auto e = New();
  const auto& s = e->settings();
  EXPECT_EQ(s.cacheDir, "./cache");
  EXPECT_TRUE(s.compress);
  EXPECT_FALSE(s.encrypt);
  EXPECT_EQ(s.retainFull, 30);
  EXPECT_EQ(s.retainIncr, 7);
  EXPECT_EQ(s.retryCount, 3);
  EXPECT_EQ(s.retryPolicy.Interval, seconds(10));
  EXPECT_TRUE(s.storages.empty());
  EXPECT_EQ(s.multipartThreshold, 0);

  // Values out of range fall back: -1 retries become 0, a zero interval becomes 10 seconds and a
  // threshold of 0 becomes 64 MiB. The second bandwidth option overrides the first, and 0 means no
  // limiter.
  auto tuned = New({WithRetryPolicy({-1, base::Duration::zero(), "fixed", {}}),
                    WithMultipartUpload(0, 0, nullptr), WithBandwidthLimitMbps(50),
                    WithBandwidthLimitMbps(0), WithEncrypt(false, "k")});
  EXPECT_EQ(tuned->settings().retryCount, 0);
  EXPECT_EQ(tuned->settings().retryPolicy.Interval, seconds(10));
  EXPECT_EQ(tuned->settings().multipartThreshold, 64LL << 20);
  EXPECT_FALSE(tuned->MultipartEnabled());
  // The threshold itself already counts as large enough, and this check does not ask for a
  // checkpoint store as MultipartEnabled does.
  EXPECT_TRUE(useMultipart(*tuned, 64LL << 20));
  EXPECT_EQ(tuned->settings().bandwidth, nullptr);
  // Reports that a key is present even though encryption is switched off.
  EXPECT_EQ(tuned->EncryptionKeysConfigured(), std::make_pair(true, false));

  auto copy = tuned->WithRetentionForSource(5, 0);
  EXPECT_EQ(copy->settings().retainFull, 5);
  EXPECT_EQ(copy->settings().retainIncr, 7);
  EXPECT_EQ(tuned->settings().retainFull, 30);
  // Both engines point to one set, so a chain broken during a run of the copy is seen by the
  // original too.
  EXPECT_EQ(copy->settings().chainBreaks, tuned->settings().chainBreaks);
}

TEST(StorageMetaTest, WrapperTypeAndSignature) {
  auto inner = std::make_shared<storagetest::MemoryStorage>(nullptr, "s3");
  auto meta = [](std::string type, std::string role) {
    storage::StorageMeta m;
    m.StorageType = std::move(type);
    m.Role = std::move(role);
    return m;
  };
  // A type of blanks alone gives way to the wrapped target's type, while "cos " in the next check
  // is taken with its trailing space.
  EXPECT_EQ(storage::WithStorageMetadata(inner, meta("   ", ""))->Type(), "s3");
  EXPECT_EQ(storage::WithStorageMetadata(inner, meta("cos ", ""))->Type(), "cos ");
  auto wrapped = storage::WithStorageMetadata(inner, meta("", storage::kRoleSelfManaged));
  EXPECT_EQ(storage::unwrapStorageBackend(*wrapped), inner.get());
  EXPECT_EQ(storage::storageMetadata(*inner), storage::StorageMeta{});

  EXPECT_EQ(storageSignature(*inner), "s3");
  // The signature joins seven fields with NUL characters, hence six of them after a role that
  // stands alone. The wrapped target's type "s3" is not filled in here.
  EXPECT_EQ(storageSignature(*wrapped), "self-managed" + std::string(6, '\0'));
  storage::StorageMeta full{
      "Pool", "name is left out", " S3 ", "platform-managed", "BK", "R", "E", "P", false, 0};
  // Fields are trimmed and put in lower case, and the display name plays no part. The length 33
  // must be given because a plain C string would end at the first NUL: 27 characters in the fields
  // and 6 separators.
  EXPECT_EQ(storageSignature(*storage::WithStorageMetadata(inner, full)),
            std::string("platform-managed\0pool\0s3\0bk\0r\0e\0p", 33));
}

TEST(HelpersTest, FormatBytesAndFinalErrors) {
  // Covers both sides of the first unit, at 1023 and 1024, and the largest value. A negative size
  // is below 1024 and is printed in plain bytes.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},        {-5, "-5 B"},         {1023, "1023 B"},       {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {1048576, "1.0 MiB"}, {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(formatBytes(n), want) << n;

  EXPECT_FALSE(is4xx(Error()));
  EXPECT_TRUE(is4xx(Error::New("cos: status=404 NoSuchKey")));
  // The status is still found when another error is wrapped around it.
  EXPECT_TRUE(is4xx(base::Wrap("upload", Error::New("cos: status=409"))));
  // A timeout and status 429 may pass with time, so neither counts as final. A bare "403" without
  // "status=" in front is not recognised either.
  EXPECT_FALSE(is4xx(Error::New("cos: status=403 RequestTimeout")));
  EXPECT_FALSE(is4xx(Error::New("s3 upload failed: 403 AccessDenied")));
  EXPECT_FALSE(is4xx(Error::New("cos: status=429")));
}

// A missing file counts as removed. The later part passes a fake sleeper, so the waits of a
// removal that cannot succeed take no real time.
TEST(HelpersTest, RemoveTempFile) {
  testutil::TempDir dir;
  EXPECT_FALSE(removeTempFile((dir / "missing").string()));
  testutil::WriteFile(dir / "f", "x");
  EXPECT_FALSE(removeTempFile((dir / "f").string()));
  EXPECT_FALSE(fs::exists(dir / "f"));
  // A directory with content cannot go: five attempts, waits of 100 to 500 ms.
  fs::create_directories(dir / "d");
  testutil::WriteFile(dir / "d" / "x", "x");
  base::FakeClock clock(base::Time::FromUnix(0));
  base::FakeSleeper sleeper(clock);
  Error err = removeTempFile((dir / "d").string(), &sleeper);
  EXPECT_TRUE(err);
  // The fifth failure is followed by a wait as well, so there are as many waits as attempts.
  EXPECT_EQ(sleeper.Sleeps().size(), 5u);
  EXPECT_EQ(sleeper.Sleeps().back(), std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace brennix::backup
