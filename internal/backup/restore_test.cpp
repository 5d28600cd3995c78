#include "internal/backup/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>

#include "internal/backup/engine.h"
#include "internal/backup/sidecar.h"
#include "internal/datasource/file/file_source.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "internal/storage/local/local.h"
#include "internal/storage/s3/s3.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testfake/fault_env.h"
#include "internal/testfake/s3_fake.h"
#include "internal/testutil/testutil.h"
#include "pkg/hash/hash.h"

namespace brennix::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const Context kCtx = Context::Background();
const std::string kFullName = "Sales_full_s0123456789abcdef_20240301_020000.bak";
const std::string kKey = "dev/20240301/" + kFullName + ".zip.enc";

// A database-shaped source: one ".bak" file written into the cache on every run.
class BakSource : public datasource::DataSource {
 public:
  BakSource(std::string cache, std::string name, std::string data)
      : cache_(std::move(cache)), name_(std::move(name)), data_(std::move(data)) {}
  datasource::BackupOutcome Backup(const Context&, const std::string&) override {
    fs::create_directories(cache_);
    std::string path = cache_ + "/" + name_;
    testutil::WriteFile(path, data_);
    return {{{path, name_, static_cast<int64_t>(data_.size()), "", {}}}, Error()};
  }
  Result<bool> HasChanged(const Context&) override { return true; }
  std::string Name() const override { return "db"; }
  std::string Status() const override { return "ok"; }
  std::string Type() const override { return "sqlserver"; }

 private:
  std::string cache_, name_, data_;
};

// A target whose deletes fail, and optionally whose listings fail too.
class NoDeleteStorage : public storagetest::MemoryStorage {
 public:
  using MemoryStorage::MemoryStorage;
  Error Delete(const Context&, const std::string& key) override {
    deletes.push_back(key);
    return Error::New("memory delete " + key + ": access denied");
  }
  storage::ListResult List(const Context& ctx, const std::string& prefix) override {
    if (list_error) return {{}, list_error};
    return MemoryStorage::List(ctx, prefix);
  }
  std::vector<std::string> deletes;
  Error list_error;
};

struct Entry {
  std::string name;  // ends with "/" for a directory
  std::string data;
  time_t mtime = 0;  // 0: leave libzip's default
};

void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    if (e.mtime != 0) zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), e.mtime, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(logger::Init(logs_.str(), logger::Level::kDebug)); }
  void TearDown() override { logger::Close(); }
  std::string Log() const { return testutil::ReadFile(logs_ / "logs" / "brennix.log"); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::shared_ptr<storage::local::LocalStorage> Local(const std::string& name) {
    return std::make_shared<storage::local::LocalStorage>(Path(name));
  }
  std::vector<Option> With(std::vector<Option> extra) {
    std::vector<Option> opts = {WithCacheDir(Path("cache")), WithClock(&clock_), WithRetain(0, 0),
                                WithPrefix("dev")};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return opts;
  }
  // Stores body under key on s with a correct sidecar.
  static void Put(storagetest::MemoryStorage& s, const std::string& key, const std::string& body) {
    s.Put(key, body);
    testutil::TempDir tmp;
    testutil::WriteFile(tmp / "f", body);
    s.Put(key + ".sha256", SidecarBody(*hash::FileSHA256((tmp / "f").string()), key));
  }
  // Every file under root, relative, with its contents.
  static std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::string rel = fs::relative(e.path(), root).generic_string();
      out[rel] = e.is_directory() ? "<dir>" : testutil::ReadFile(e.path());
    }
    return out;
  }

  testutil::TempDir dir_;
  testutil::TempDir logs_;
  base::FakeClock clock_{base::LocalDate(2024, 3, 1, 10, 0, 0)};
  const std::string key_ = std::string(32, 'k');
};

// ---- Round trips through the engine ---------------------------------------------------------

TEST_F(RestoreTest, DatabaseBackupRoundTripsThroughALocalTarget) {
  const std::string data = std::string(50000, 'q') + "tail";
  BakSource src(Path("cache"), kFullName, data);
  auto engine = New(With({WithStorage(Local("t")), WithEncrypt(true, key_)}));
  auto run = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(run.err) << run.err.message();
  ASSERT_EQ(run.result.Files[0].StorageKey, kKey);

  auto summary = engine->RestoreWithSummary(kCtx, kKey, Path("out"));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Path, platform::JoinPath(Path("out"), kFullName));
  EXPECT_EQ(summary->Dir, Path("out"));
  EXPECT_EQ(summary->FileCount, 1);
  // The download and the archive are gone; only the database backup is left.
  EXPECT_EQ(Tree(Path("out")), (std::map<std::string, std::string>{{kFullName, data}}));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("SHA256 校验通过: " + kFullName + ".zip.enc"));
  EXPECT_THAT(log, HasSubstr("安全扫描通过: " + kFullName + " 熵值 0.00"));
}

TEST_F(RestoreTest, DirectoryBackupRoundTripsThroughTheFakeS3Server) {
  fs::create_directories(dir_ / "docs" / "sub");
  testutil::WriteFile(dir_ / "docs" / "a.txt", "alpha");
  testutil::WriteFile(dir_ / "docs" / "sub" / "b.txt", "beta");
  datasource::file::FileSource src("files", {Path("docs")}, Path("cache"), {}, {});
  testfake::FakeS3Options o;
  testfake::FakeS3Server fake(o);
  auto s3 = std::shared_ptr<storage::Storage>(
      storage::s3::New(o.access_key, o.secret_key, "bk", o.region, fake.Endpoint()));
  auto engine = New(With({WithStorage(s3), WithEncrypt(true, key_)}));
  auto run = engine->ExecuteBackup(kCtx, src, "full");
  ASSERT_FALSE(run.err) << run.err.message();
  const std::string key = run.result.Files[0].StorageKey;

  auto summary = engine->RestoreWithSummary(kCtx, key, Path("out"));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->FileCount, 2);
  std::map<std::string, std::string> restored;
  for (const auto& [rel, body] : Tree(Path("out"))) {
    if (body != "<dir>") restored[fs::path(rel).filename().string()] = body;
  }
  EXPECT_EQ(restored, (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"b.txt", "beta"}}));
  EXPECT_TRUE(summary->Path.starts_with(Path("out") + platform::kPathSeparator)) << summary->Path;
}

// ---- Where the object comes from -------------------------------------------------------------

TEST_F(RestoreTest, LocalTargetsComeFirstAndOnlyTheDeliveringTargetsSidecarCounts) {
  auto s3 = std::make_shared<storagetest::MemoryStorage>(nullptr, "s3");
  auto local = Local("t");
  auto cos = std::make_shared<storagetest::MemoryStorage>(nullptr, "cos");
  auto engine = New(With({WithStorage(s3), WithStorage(local), WithStorage(cos)}));
  auto order = restoreOrderedStorages(*engine);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], local);
  EXPECT_EQ(order[1], s3);
  EXPECT_EQ(order[2], cos);

  // The object lies on cos without a sidecar; s3 holds a sidecar that does not fit it. The
  // local target and s3 fail to deliver, cos delivers, and no check is made.
  const std::string key = "dev/20240301/" + kFullName;
  s3->Put(key + ".sha256", std::string(64, 'a') + "  x\n");
  cos->Put(key, std::string(300, 'z'));
  auto summary = engine->RestoreWithSummary(kCtx, key, Path("out"));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(testutil::ReadFile(summary->Path), std::string(300, 'z'));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("下载失败 [local] " + key));
  EXPECT_THAT(log, HasSubstr("下载失败 [s3] " + key));
  EXPECT_THAT(log, Not(HasSubstr("SHA256 校验通过")));

  auto none =
      engine->RestoreWithSummary(kCtx, "dev/20240301/gone_full_20240301_010000.bak", Path("out"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no storage found with key: dev/20240301/gone_full_20240301_010000.bak");
  EXPECT_FALSE(fs::exists(Path("out/gone_full_20240301_010000.bak")));
}

// A file the user already has under the restored name stays as it was when the download fails or
// the object is damaged, on the road that decrypts while downloading and on the one that
// downloads first; a good restore replaces it. Nothing else is left in the folder.
TEST_F(RestoreTest, AFileUnderTheRestoredNameSurvivesFailedRestores) {
  const std::string data = std::string(40000, 'r') + "end";
  struct Road {
    const char* name;
    bool encrypt;
  } roads[] = {{"decrypted as it downloads", true}, {"downloaded, then checked", false}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string target = std::string("t-") + (road.encrypt ? "enc" : "plain");
    BakSource src(Path("cache"), kFullName, data);
    std::vector<Option> opts = {WithStorage(Local(target)), WithCompress(false)};
    if (road.encrypt) opts.push_back(WithEncrypt(true, key_));
    auto engine = New(With(opts));
    auto run = engine->ExecuteBackup(kCtx, src, "full");
    ASSERT_FALSE(run.err) << run.err.message();
    const std::string key = run.result.Files[0].StorageKey;
    const std::string object = Path(target + "/" + key);
    const std::string out = Path(std::string("out-") + target);
    fs::create_directories(out);
    testutil::WriteFile(fs::path(out) / kFullName, "mine");
    const std::map<std::string, std::string> before = {{kFullName, "mine"}};

    // Not on the target: the download fails.
    const std::string good = testutil::ReadFile(object);
    fs::remove(object);
    ASSERT_FALSE(engine->RestoreWithSummary(kCtx, key, out));
    EXPECT_EQ(Tree(out), before);

    // Damaged: its digest no longer matches the sidecar.
    std::string damaged = good;
    damaged[damaged.size() / 2] ^= 1;
    testutil::WriteFile(object, damaged);
    auto failed = engine->RestoreWithSummary(kCtx, key, out);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr("SHA256 校验失败"));
    EXPECT_EQ(Tree(out), before);

    testutil::WriteFile(object, good);
    auto restored = engine->RestoreWithSummary(kCtx, key, out);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{kFullName, data}}));
  }
}

TEST_F(RestoreTest, DigestMismatchStopsTheRestoreAndLeavesNothing) {
  auto mem = std::make_shared<storagetest::MemoryStorage>(nullptr, "s3");
  const std::string key = "dev/20240301/" + kFullName;
  Put(*mem, key, "original bytes");
  mem->Put(key, "tampered bytes");
  auto engine = New(With({WithStorage(mem)}));
  auto summary = engine->RestoreWithSummary(kCtx, key, Path("out"));
  ASSERT_FALSE(summary);
  EXPECT_THAT(summary.error().message(),
              testutil::FullyMatches("SHA256 校验失败: 期望 [0-9a-f]{16}\\.\\.\\., 实际 "
                                     "[0-9a-f]{16}\\.\\.\\. \\(文件可能被篡改\\)"));
  EXPECT_TRUE(Tree(Path("out")).empty());
  EXPECT_THAT(Log(), HasSubstr("ERROR 恢复中断: SHA256 校验失败"));
}

TEST(SidecarTest, BodyAndReading) {
  const std::string digest(64, 'c');
  EXPECT_EQ(SidecarBody(digest, "dev/20240301/x.bak.zip.enc"), digest + "  x.bak.zip.enc\n");
  EXPECT_EQ(SidecarBody(digest, "a\\b\\y.bak"), digest + "  y.bak\n");
  EXPECT_EQ(ParseSidecarDigest(" \t" + std::string(64, 'C') + "  x.bak\n"), digest);
  EXPECT_EQ(ParseSidecarDigest(digest + "\n"), digest);
  EXPECT_EQ(ParseSidecarDigest("  \n"), "");
}

TEST(SidecarTest, VerifyAgainstExpectedDigests) {
  testutil::TempDir dir;
  const std::string path = (dir / "f").string();
  testutil::WriteFile(path, "abc");
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));

  EXPECT_FALSE(verifySHA256(path, good));
  EXPECT_FALSE(verifySHA256(path, "  " + upper + "\n"));
  EXPECT_FALSE(verifySHA256((dir / "missing").string(), " "));  // no digest: nothing is read
  EXPECT_EQ(verifySHA256(path, "abc").message(),
            "SHA256 校验文件格式无效: 期望 64 位十六进制摘要，实际长度 3");
  EXPECT_THAT(verifySHA256(path, std::string(63, 'a') + "g").message(),
              ::testing::StartsWith("SHA256 校验文件格式无效: encoding/hex: invalid byte"));
  EXPECT_EQ(verifySHA256(path, std::string(64, '0')).message(),
            "SHA256 校验失败: 期望 0000000000000000..., 实际 ba7816bf8f01cfea... (文件可能被篡改)");
  EXPECT_TRUE(base::Is(verifySHA256((dir / "missing").string(), good), base::ErrNotExist));
}

// ---- Keys -----------------------------------------------------------------------------------

TEST_F(RestoreTest, DecryptionTriesTheCurrentKeyThenTheFallbacks) {
  const std::string old_key(32, 'o');
  const std::string data = "payload of the full backup";
  BakSource src(Path("cache"), kFullName, data);
  auto writer = New(With({WithStorage(Local("t")), WithEncrypt(true, old_key)}));
  ASSERT_FALSE(writer->ExecuteBackup(kCtx, src, "full").err);

  struct Case {
    std::string name, current;
    std::vector<std::string> previous;  // fallback keys in the order given to the engine
    bool restored;
    std::string error;  // expected message start when not restored
    bool warns;
  };
  const std::string wrong(32, 'x');
  const std::vector<Case> cases = {
      {"previous key fits", key_, {old_key}, true, "", true},
      {"an older fallback fits", key_, {wrong, old_key}, true, "", true},
      {"only the previous key set", "", {old_key}, true, "", false},
      {"same key twice", old_key, {old_key}, true, "", false},
      {"no key at all",
       "",
       {""},
       false,
       "backup is encrypted but encryption key is not configured",
       false},
      {"no key fits", key_, {wrong}, false, "decrypt backup: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("out-" + std::to_string(&c - cases.data()));
    auto engine = New(With({WithStorage(Local("t")), WithEncrypt(false, c.current),
                            WithEncryptPreviousKey(c.previous)}));
    const size_t log_before = Log().size();
    auto summary = engine->RestoreWithSummary(kCtx, kKey, out);
    const std::string log = Log().substr(log_before);
    EXPECT_EQ(log.find("使用保存的上一个加密密钥解密成功") != std::string::npos, c.warns);
    if (c.restored) {
      ASSERT_TRUE(summary) << summary.error().message();
      EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{kFullName, data}}));
      continue;
    }
    ASSERT_FALSE(summary);
    EXPECT_THAT(summary.error().message(), ::testing::StartsWith(c.error));
    // The encrypted download stays; no partial plain file is left.
    EXPECT_THAT(Tree(out), ElementsAre(::testing::Key(kFullName + ".zip.enc")));
  }
}

// An encrypted backup is decrypted while it downloads; when its bytes were changed (the sidecar
// no longer fits, or a record no longer opens), no plain output is left and the restore fails
// as before. A download that matched its sidecar but does not open stays for another key; one
// that does not match is not kept.
TEST_F(RestoreTest, AChangedEncryptedBackupLeavesNoPlainText) {
  std::string data(5 * 1024 * 1024, '\0');  // incompressible: two records once encrypted
  uint32_t x = 2463534242u;
  for (auto& ch : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  BakSource src(Path("cache"), kFullName, data);
  auto engine = New(With({WithStorage(Local("t")), WithEncrypt(true, key_)}));
  ASSERT_FALSE(engine->ExecuteBackup(kCtx, src, "full").err);
  const std::string object = Path("t/" + kKey);
  const std::string good = testutil::ReadFile(object);

  struct Case {
    std::string name;
    bool refresh_sidecar;  // the sidecar made anew for the changed bytes
    std::string error;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"sidecar no longer fits", false, "SHA256 校验失败: ", {}},
      {"a record no longer opens",
       true,
       "decrypt backup: cipher: message authentication failed",
       {kFullName + ".zip.enc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = good;
    changed[changed.size() - 20] ^= 1;  // inside the last record's tag
    testutil::WriteFile(object, changed);
    if (c.refresh_sidecar) {
      testutil::WriteFile(object + ".sha256", SidecarBody(*hash::FileSHA256(object), kKey));
    }
    const std::string out = Path("out-" + std::to_string(&c - cases.data()));
    auto summary = engine->RestoreWithSummary(kCtx, kKey, out);
    ASSERT_FALSE(summary);
    EXPECT_THAT(summary.error().message(), ::testing::StartsWith(c.error));
    std::vector<std::string> left;
    for (const auto& [name, body] : Tree(out)) left.push_back(name);
    EXPECT_EQ(left, c.left);
  }
  // Intact again: restored in one stream, and only the restored file is left.
  testutil::WriteFile(object, good);
  testutil::WriteFile(object + ".sha256", SidecarBody(*hash::FileSHA256(object), kKey));
  auto summary = engine->RestoreWithSummary(kCtx, kKey, Path("out"));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(Tree(Path("out")) == (std::map<std::string, std::string>{{kFullName, data}}));
  EXPECT_THAT(Log(), HasSubstr("SHA256 校验通过: " + kFullName + ".zip.enc"));
}

// ---- Unpacking ------------------------------------------------------------------------------

TEST_F(RestoreTest, AHostileArchiveWritesNothingOutsideTheTarget) {
  auto mem = std::make_shared<storagetest::MemoryStorage>(nullptr, "s3");
  auto engine = New(With({WithStorage(mem)}));
  // An absolute name that points into the jail, so that a write through it would show below.
  const std::vector<std::string> hostile = {"../evil.txt", Path("jail/evil.txt"), "C:/evil.txt",
                                            "..\\evil.txt", "sub/../../evil.txt"};
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    const std::string zip = Path("hostile.zip");
    WriteZip(zip, {{"first.txt", "ok"}, {name, "pwned"}, {"last.txt", "never"}});
    const std::string key = "dev/20240301/files_docs_a1b2c3_full_20240301_020000.zip";
    Put(*mem, key, testutil::ReadFile(zip));
    fs::remove_all(Path("jail"));
    const std::string target = Path("jail/out");

    auto summary = engine->RestoreWithSummary(kCtx, key, target);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "decompress backup: unsafe zip entry: " + name);
    // Entries before the refused one stay, with the archive; nothing lands beside the target.
    EXPECT_EQ(Tree(Path("jail")),
              (std::map<std::string, std::string>{
                  {"out", "<dir>"},
                  {"out/first.txt", "ok"},
                  {"out/files_docs_a1b2c3_full_20240301_020000.zip", testutil::ReadFile(zip)}}));
  }
}

TEST_F(RestoreTest, AKeyWhoseNameIsNoFileIsRefused) {
  auto mem = std::make_shared<storagetest::MemoryStorage>(nullptr, "s3");
  mem->Put("dev/..", "x");
  auto engine = New(With({WithStorage(mem)}));
  for (const std::string key : {"dev/..", "dev/.", "dev/20240301/", "dev\\..", ""}) {
    auto summary = engine->RestoreWithSummary(kCtx, key, Path("jail/out"));
    ASSERT_FALSE(summary) << key;
    EXPECT_EQ(summary.error().message(), "unsafe backup key: " + key);
  }
  EXPECT_FALSE(fs::exists(Path("jail")));
}

TEST(DecompressTest, UnpacksInOrderKeepsEntryTimesAndDeletesTheArchive) {
  testutil::TempDir dir;
  const std::string zip = (dir / "a.zip").string();
  const time_t when = 1600000000;  // 2020-09-13
  WriteZip(zip, {{"docs/", "", when}, {"docs/b.txt", "beta", when}, {"a.txt", "alpha", 0}});
  auto got = decompressArchive(zip, platform::DefaultEnv(), nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, (dir / "docs" / "b.txt").string());
  EXPECT_EQ(got->Count, 2);
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_EQ(testutil::ReadFile(dir / "a.txt"), "alpha");
  auto info = platform::Stat((dir / "docs" / "b.txt").string());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->mod_time.Unix(), when);
#ifndef _WIN32  // the access time is only read back here
  struct stat st;
  ASSERT_EQ(::stat((dir / "docs" / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, when);
#endif
}

TEST(DecompressTest, RefusesEmptyArchivesAndArchivesTooBigForTheDisk) {
  testutil::TempDir dir;
  const std::string zip = (dir / "a.zip").string();
  WriteZip(zip, {{"only/", ""}, {"only/deeper/", ""}});
  auto empty = decompressArchive(zip, platform::DefaultEnv(), nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "zip archive is empty");
  EXPECT_TRUE(fs::is_directory(dir / "only" / "deeper"));
  EXPECT_TRUE(fs::exists(zip));

  const std::string data(1536, 'd');
  WriteZip(zip, {{"x.bak", data}, {"y/", ""}});
  const int64_t need = 1536 + archive::kUnpackHeadroomBytes;
  auto free_bytes = [](int64_t n) {
    auto env = std::make_unique<testfake::FaultEnv>();
    env->free_space = [n](const std::string&) -> Result<int64_t> { return n; };
    return env;
  };
  auto short_by_one = decompressArchive(zip, *free_bytes(need - 1), nullptr);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(
      short_by_one.error().message(),
      "目标磁盘剩余空间不足：解压需要约 1.5 KiB，当前可用 256.0 MiB，请清理磁盘或换一个恢复目录");
  EXPECT_FALSE(fs::exists(dir / "x.bak"));
  // A probe that fails or reports nothing free does not stop the restore.
  std::vector<std::unique_ptr<testfake::FaultEnv>> blind;
  blind.push_back(std::make_unique<testfake::FaultEnv>());
  blind.back()->free_space = [](const std::string&) -> Result<int64_t> {
    return base::Fail("statvfs failed");
  };
  blind.push_back(free_bytes(0));
  for (const auto& probe : blind) {
    WriteZip(zip, {{"x.bak", data}});
    EXPECT_TRUE(decompressArchive(zip, *probe, nullptr));
  }
  WriteZip(zip, {{"x.bak", data}});
  EXPECT_TRUE(decompressArchive(zip, *free_bytes(need), nullptr));
  EXPECT_EQ(testutil::ReadFile(dir / "x.bak"), data);
}

// An entry named like the archive takes the archive's place instead of being deleted with it.
TEST(DecompressTest, AnEntryNamedLikeTheArchiveIsWhatRemains) {
  testutil::TempDir dir;
  const std::string zip = (dir / "backup.zip").string();
  WriteZip(zip, {{"backup.zip", "the entry"}});
  auto got = decompressArchive(zip, platform::DefaultEnv(), nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, zip);
  EXPECT_EQ(got->Count, 1);
  EXPECT_EQ(testutil::ReadFile(zip), "the entry");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SafetyScanTest, EntropyOfTheFirstBytesAndArchiveNames) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "short.bak", std::string(100, 'a'));
  testutil::WriteFile(dir / "flat.bak", std::string(4096, 'a'));
  std::string every_byte;
  for (int i = 0; i < 8192 * 2; ++i) every_byte.push_back(static_cast<char>(i % 256));
  testutil::WriteFile(dir / "dense.bak", every_byte);
  EXPECT_EQ(restoredFileEntropy((dir / "short.bak").string()), -1);
  EXPECT_EQ(restoredFileEntropy((dir / "missing").string()), -1);
  EXPECT_EQ(restoredFileEntropy((dir / "flat.bak").string()), 0);
  EXPECT_DOUBLE_EQ(restoredFileEntropy((dir / "dense.bak").string()), 8);

  for (const std::string name : {"a.ZIP", "b.rar", "c.7z", "d.tar", "e.tar.gz", "f.TGZ"}) {
    EXPECT_TRUE(isArchiveFile(name)) << name;
  }
  for (const std::string name : {"a.bak", "zip", "a.zip.enc", "a.gzip"}) {
    EXPECT_FALSE(isArchiveFile(name)) << name;
  }
}

// ---- Deletion -------------------------------------------------------------------------------

TEST_F(RestoreTest, DeleteRemovesTheBackupAndItsSidecarEverywhere) {
  auto local = Local("t");
  auto mem = std::make_shared<storagetest::MemoryStorage>(nullptr, "s3");
  auto engine = New(With({WithStorage(local), WithStorage(mem)}));
  const std::string key = "dev/20240301/" + kFullName;
  Put(*mem, key, "bytes");
  mem->Put("dev/20240301/other_full_20240301_020000.bak", "stays");
  // The local target lost the backup earlier but still has its sidecar.
  const fs::path orphan = Path("t") + "/" + key + ".sha256";
  fs::create_directories(orphan.parent_path());
  testutil::WriteFile(orphan, std::string(64, '0') + "\n");

  // The local target does not hold it: its failed delete is checked against its listing, and
  // the orphaned sidecar goes too.
  EXPECT_FALSE(engine->DeleteBackup(kCtx, key));
  EXPECT_THAT(mem->Keys(), ElementsAre("dev/20240301/other_full_20240301_020000.bak"));
  EXPECT_FALSE(fs::exists(orphan));

  auto refused = engine->DeleteBackup(kCtx, "config.yaml");
  EXPECT_EQ(refused.message(), "refuse to delete non-managed backup key: config.yaml");
  EXPECT_EQ(New(With({}))->DeleteBackup(kCtx, key).message(), "no storage found with key: " + key);
}

TEST_F(RestoreTest, DeleteFailsWhileAnyTargetStillHoldsTheBackup) {
  auto stuck = std::make_shared<NoDeleteStorage>(nullptr, "cos");
  auto mem = std::make_shared<storagetest::MemoryStorage>(nullptr, "s3");
  auto engine = New(With({WithStorage(stuck), WithStorage(mem)}));
  const std::string key = "dev/20240301/" + kFullName;
  stuck->Put(key, "bytes");
  mem->Put(key, "bytes");

  Error err = engine->DeleteBackup(kCtx, key);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "delete " + key + ": storage 1 [cos]: memory delete " + key + ": access denied");
  EXPECT_TRUE(mem->Keys().empty());  // the others are still cleaned

  // A target whose listing fails cannot prove the backup gone either.
  stuck->list_error = Error::New("cos list: timeout");
  stuck->Put("dev/20240301/gone_full_20240301_020000.bak", "x");
  err = engine->DeleteBackup(kCtx, key);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("access denied\nlist: cos list: timeout"));

  // Once the key is gone from its listing the failed delete no longer counts.
  stuck->list_error = Error();
  ASSERT_FALSE(stuck->MemoryStorage::Delete(kCtx, key));
  EXPECT_FALSE(engine->DeleteBackup(kCtx, key));
}

}  // namespace
}  // namespace brennix::backup
