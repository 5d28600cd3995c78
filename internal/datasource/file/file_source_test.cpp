#include "internal/datasource/file/file_source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "internal/base/strings.h"
#include "internal/testutil/run_tool.h"
#include "internal/testutil/testutil.h"
#include "pkg/hash/hash.h"

namespace brennix::datasource::file {
namespace {

namespace fs = std::filesystem;
using base::Context;
using testutil::RunTool;

// 2024-01-02 03:04:05 in the tests' zone (UTC+8).
constexpr int64_t kMtime = 1704135845;

void SetMtime(const fs::path& p, int64_t sec, int64_t nsec = 0) {
  ASSERT_FALSE(testutil::SetModTime(p, base::Time::FromUnix(sec, nsec)));
}

// Writes a file with the test's modification time; mode sets its permission bits on Linux
// (Windows files have none).
void Write(const fs::path& p, const std::string& data, int mode = 0644) {
  fs::create_directories(p.parent_path());
  testutil::WriteFile(p, data);
#ifndef _WIN32
  ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
#else
  static_cast<void>(mode);
#endif
  SetMtime(p, kMtime);
}

// A file of size bytes that is a hole up to its last three.
void Sparse(const fs::path& p, int64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out);
  out.seekp(size - 3);
  out.write("end", 3);
  out.close();
  ASSERT_TRUE(out);
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(p)), size);
}

// Runs fn on a thread whose effective capabilities lack the override of file permissions, so a
// file with mode 000 is unreadable there also when the tests run as root. Gives false when such
// a file stays readable (and fn was not run), as always on Windows (no permission bits).
bool RunWithoutPermissionOverride(const fs::path& unreadable, const std::function<void()>& fn) {
#ifdef _WIN32
  static_cast<void>(unreadable);
  static_cast<void>(fn);
  return false;
#else
  bool denied = false;
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ::syscall(SYS_capset, &hdr, data);
    }
    int fd = ::open(unreadable.c_str(), O_RDONLY);
    denied = fd < 0;
    if (fd >= 0) ::close(fd);
    if (denied) fn();
  });
  t.join();
  return denied;
#endif
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out = base::Split(base::TrimSpace(text), "\n");
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

// The entry names of a ZIP archive in archive order: as the independent reader zipinfo lists
// them; on Windows, where there is none, as libzip reads them.
std::vector<std::string> EntryNames(const std::string& zip) {
#ifdef _WIN32
  std::vector<std::string> out;
  int code = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr) << zip << ": " << code;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    out.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
  }
  zip_discard(za);
  return out;
#else
  return Lines(RunTool({"zipinfo", "-1", zip}));
#endif
}

// How the platform layer words a missing file: the system's own message.
std::string NotFoundText() {
  return testutil::SystemErrorText(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */);
}

std::vector<std::string> CacheFiles(const fs::path& cache) {
  std::vector<std::string> out;
  if (!fs::exists(cache)) return out;
  for (const auto& e : fs::directory_iterator(cache)) out.push_back(e.path().filename().string());
  return out;
}

class FileSourceTest : public ::testing::Test {
 protected:
  FileSourceTest() : clock_(base::LocalDate(2024, 3, 4, 5, 6, 7)) {}

  std::unique_ptr<FileSource> Make(std::vector<std::string> paths,
                                   std::vector<std::string> include = {},
                                   std::vector<std::string> exclude = {}) {
    auto s = NewWithFilters("docs src", std::move(paths), cache_.string(), include, exclude);
    s->SetClock(&clock_);
    return s;
  }

  testutil::TempDir dir_;
  fs::path cache_ = dir_ / "cache";
  base::FakeClock clock_;
};

TEST_F(FileSourceTest, ArchivesATreeThatAnIndependentReaderReadsBack) {
  BRENNIX_SKIP_ON_WINDOWS(
      "file modes, symbolic links, unreadable files and the readers unzip and zipinfo");
  const fs::path root = dir_ / "src";
  const std::string big = [] {
    std::mt19937 rng(3);
    std::string s(1536 * 1024, '\0');  // more than one copy chunk
    for (char& c : s) c = static_cast<char>(rng() & 0x1f);
    return s;
  }();
  Write(root / "a.txt", std::string(600, 'a'), 0640);
  Write(root / "empty.txt", "");
  Write(root / "sub" / "deeper" / "b.bin", big);
  Write(root / "中文目录" / "文件.txt", "内容");
  Write(root / "~$lock.docx", "x");
  Write(root / "Thumbs.db", "x");
  Write(root / "secret.txt", "top secret", 0000);
  fs::create_directories(root / "emptydir");
#ifndef _WIN32
  ::chmod((root / "emptydir").c_str(), 0700);
#endif
  fs::create_symlink("a.txt", root / "link_file");
  fs::create_symlink("sub", root / "link_dir");
  for (const char* d : {"emptydir", "sub", "sub/deeper", "中文目录"}) SetMtime(root / d, kMtime);

  auto src = Make({root.string()});
  std::vector<std::pair<std::string, int64_t>> progress;
  src->SetProgress([&](const std::string& rel, int64_t size) { progress.emplace_back(rel, size); });
  BackupOutcome out;
  if (!RunWithoutPermissionOverride(
          root / "secret.txt", [&] { out = src->Backup(Context::Background(), "incremental"); })) {
    GTEST_SKIP() << "cannot make a file unreadable here";
  }
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.files.size(), 1u);
  const BackupFile& f = out.files[0];

  const std::string name = "docs-src_src_" + pathTag(root.string()) + "_full_20240304_050607.zip";
  EXPECT_EQ(f.Name, name);
  EXPECT_EQ(f.Path, (cache_ / name).string());
  EXPECT_EQ(f.Size, 600 + 0 + static_cast<int64_t>(big.size()) + 6);
  EXPECT_EQ(f.SHA256, *hash::FileSHA256(f.Path));
  const std::map<std::string, std::string> want_meta = {
      {"source_type", "file_directory"},
      {"already_archive", "true"},
      {"source", root.string()},
      {"directory", root.string()},
      {"file_count", "4"},
      {"archive_sha256", f.SHA256},
      {"manifest_count", "4"},
      {"skipped_count", "3"},
      {"skipped_sample", "Thumbs.db | ~$lock.docx | secret.txt"},  // walk first, then packing
      {"skipped_reason", "2 个系统临时文件，1 个文件因权限不足被跳过"},
  };
  EXPECT_EQ(f.Metadata, want_meta);
  const std::vector<std::pair<std::string, int64_t>> want_progress = {
      {"a.txt", 600},
      {"empty.txt", 0},
      {"secret.txt", 10},
      {"sub/deeper/b.bin", static_cast<int64_t>(big.size())},
      {"中文目录/文件.txt", 6}};
  EXPECT_EQ(progress, want_progress);

  // Names in walk order; no entry for links, temporary or unreadable files.
  const std::vector<std::string> want_names = {"a.txt",     "empty.txt",        "emptydir/",
                                               "sub/",      "sub/deeper/",      "sub/deeper/b.bin",
                                               "中文目录/", "中文目录/文件.txt"};
  EXPECT_EQ(Lines(RunTool({"zipinfo", "-1", f.Path})), want_names);
  const std::string listing = RunTool({"zipinfo", "-T", f.Path});
  for (const std::string& line : {
           std::string("-rw-r-----  2.0 unx      600 bx defN 20240102.030405 a.txt"),
           std::string("drwxr-xr-x  2.0 unx        0 bx stor 20240102.030405 emptydir/"),
           std::string("-rw-r--r--  2.0 unx  1572864 bX defN 20240102.030405 sub/deeper/b.bin"),
       }) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  }
  EXPECT_NE(RunTool({"unzip", "-t", f.Path}).find("No errors detected"), std::string::npos);
  const fs::path out_dir = dir_ / "restored";
  RunTool({"unzip", "-q", f.Path, "-d", out_dir.string()});
  EXPECT_EQ(testutil::ReadFile(out_dir / "sub" / "deeper" / "b.bin"), big);
  EXPECT_EQ(testutil::ReadFile(out_dir / "中文目录" / "文件.txt"), "内容");
  EXPECT_FALSE(fs::exists(out_dir / "secret.txt"));
}

TEST_F(FileSourceTest, FileOver4GiBIsStoredWithZip64Sizes) {
  const fs::path root = dir_ / "big";
  fs::create_directories(root);
  constexpr int64_t kSize = (4ll << 30) + 4096;
  Sparse(root / "disk.img", kSize);
  Write(root / "small.txt", "small");
  auto out = Make({root.string()})->Backup(Context::Background(), "full");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].Size, kSize + 5);
#ifdef _WIN32
  // No unzip here: libzip reads the entry's ZIP64 size back.
  int code = 0;
  zip_t* za = zip_open(out.files[0].Path.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(za, nullptr) << code;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(za, "disk.img", 0, &st), 0);
  EXPECT_EQ(st.size, static_cast<zip_uint64_t>(kSize));
  zip_discard(za);
#else
  const std::string listing = RunTool({"zipinfo", out.files[0].Path});
  EXPECT_NE(listing.find(" 4294971392 "), std::string::npos) << listing;
  EXPECT_NE(RunTool({"unzip", "-t", out.files[0].Path}).find("No errors detected"),
            std::string::npos);
#endif
}

TEST_F(FileSourceTest, FiltersDecideWhatIsPacked) {
  const fs::path root = dir_ / "proj";
  Write(root / "a.txt", "a");
  Write(root / "b.log", "b");
  Write(root / "node_modules" / "x" / "y.txt", "y");
  Write(root / "node_modules" / "z.txt", "z");
  Write(root / "~$t.txt", "t");
  auto out =
      Make({root.string()}, {" TXT "}, {"node_modules/*"})->Backup(Context::Background(), "");
  ASSERT_FALSE(out.err);
  ASSERT_EQ(out.files.size(), 1u);
  // The excluded folder keeps its directory entries.
  EXPECT_EQ(EntryNames(out.files[0].Path),
            (std::vector<std::string>{"a.txt", "node_modules/", "node_modules/x/"}));
  EXPECT_EQ(out.files[0].Metadata.at("skipped_reason"), "1 个系统临时文件");
}

TEST_F(FileSourceTest, ChangeCheckFollowsStoredArchives) {
  const fs::path root = dir_ / "data";
  Write(root / "a.txt", "a");
  Write(root / "sub" / "b.txt", "b");
  auto src = Make({root.string()}, {}, {"*.bak"});
  const Context ctx = Context::Background();
  EXPECT_TRUE(*src->HasChanged(ctx));

  // An archive the engine did not store (a failed upload) leaves the state as it was.
  auto first = src->Backup(ctx, "full");
  ASSERT_EQ(first.files.size(), 1u);
  EXPECT_TRUE(*src->HasChanged(ctx));
  src->FileStored(BackupFile{"/elsewhere.zip", "elsewhere.zip", 0, "", {}});
  EXPECT_TRUE(*src->HasChanged(ctx));

  src->FileStored(first.files[0]);
  EXPECT_FALSE(*src->HasChanged(ctx));

  // Neither an excluded file, nor a temporary file, nor a deletion is a change.
  Write(root / "skip.bak", "x");
  Write(root / "~$lock.docx", "x");
  fs::remove(root / "sub" / "b.txt");
  EXPECT_FALSE(*src->HasChanged(ctx));

  // The smallest step the file system keeps: a nanosecond, 100 ns on Windows.
#ifdef _WIN32
  SetMtime(root / "a.txt", kMtime, 100);
#else
  SetMtime(root / "a.txt", kMtime, 1);
#endif
  EXPECT_TRUE(*src->HasChanged(ctx));
  auto second = src->Backup(ctx, "full");
  ASSERT_EQ(second.files.size(), 1u);
  src->FileStored(second.files[0]);
  EXPECT_FALSE(*src->HasChanged(ctx));

  Write(root / "new.txt", "n");
  EXPECT_TRUE(*src->HasChanged(ctx));

  // Nothing to back up, or nothing readable at all, is no change.
  EXPECT_FALSE(*Make({(dir_ / "missing").string()})->HasChanged(ctx));
  fs::create_directories(dir_ / "empty");
  EXPECT_FALSE(*Make({(dir_ / "empty").string()})->HasChanged(ctx));
}

TEST_F(FileSourceTest, DirectoriesFailAlone) {
  const fs::path d1 = dir_ / "Docs";
  Write(d1 / "a.txt", "a");
  Write(dir_ / "plain.txt", "p");
  const std::string missing = (dir_ / "nope").string();
  const std::string plain = (dir_ / "plain.txt").string();

  // The same directory twice in one second: one tag, the second name numbered after ".zip".
  auto out =
      Make({d1.string(), d1.string() + "/", missing, plain})->Backup(Context::Background(), "full");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.files.size(), 2u);
  const std::string base = "docs-src_Docs_" + pathTag(d1.string()) + "_full_20240304_050607.zip";
  EXPECT_EQ(out.files[0].Name, base);
  EXPECT_EQ(out.files[1].Name, base + "-2");
  EXPECT_EQ(out.files[1].Metadata.at("source"), d1.string() + "/");

  // Without any archive the failures come back joined.
  fs::remove_all(cache_);
  const std::string not_found = NotFoundText();
  out = Make({missing, plain})->Backup(Context::Background(), "full");
  EXPECT_TRUE(out.files.empty());
  EXPECT_EQ(out.err.message(), missing + ": stat " + missing + ": " + not_found + "\n" + plain +
                                   ": 备份路径不是目录: " + plain);
  EXPECT_TRUE(base::Is(out.err, base::ErrNotExist));
  EXPECT_TRUE(CacheFiles(cache_).empty());

  BRENNIX_SKIP_UNDER_WINE("symbolic links");
  // A link that leads nowhere fails as a missing directory.
  const std::string dangling = (dir_ / "dangling").string();
  fs::create_symlink(dir_ / "gone", dangling);
  out = Make({missing, dangling})->Backup(Context::Background(), "full");
  EXPECT_TRUE(out.files.empty());
  EXPECT_EQ(out.err.message(), missing + ": stat " + missing + ": " + not_found + "\n" + dangling +
                                   ": stat " + dangling + ": " + not_found);
  EXPECT_TRUE(CacheFiles(cache_).empty());

  // A link as the directory is followed: its folder is packed, and a change in it is seen.
  fs::create_directory_symlink(d1, dir_ / "lnk");
  auto linked = Make({(dir_ / "lnk").string()});
  out = linked->Backup(Context::Background(), "full");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].Metadata.at("file_count"), "1");
  linked->FileStored(out.files[0]);
  EXPECT_FALSE(*linked->HasChanged(Context::Background()));
  Write(d1 / "b.txt", "b");
  EXPECT_TRUE(*linked->HasChanged(Context::Background()));
}

TEST_F(FileSourceTest, DirectoriesWithNothingReadable) {
  const fs::path temps = dir_ / "temps";
  Write(temps / "a.tmp", "t");
  fs::create_directories(dir_ / "empty");

  auto out = Make({temps.string()})->Backup(Context::Background(), "full");
  EXPECT_NE(out.err.message().find("1 个文件被跳过（系统临时文件不参与备份）"), std::string::npos);

  out = Make({(dir_ / "empty").string()})->Backup(Context::Background(), "full");
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.files.empty());
  EXPECT_TRUE(CacheFiles(cache_).empty());

  const fs::path locked = dir_ / "locked";
  Write(locked / "secret.txt", "s", 0000);
  if (!RunWithoutPermissionOverride(locked / "secret.txt", [&] {
        out = Make({locked.string()})->Backup(Context::Background(), "full");
      })) {
    GTEST_SKIP() << "cannot make a file unreadable here";
  }
  EXPECT_TRUE(out.files.empty());
  EXPECT_EQ(out.err.message(), locked.string() + ": 目录 " + locked.string() +
                                   " 中没有可读取的文件：1 个文件被跳过（因权限不足被跳过）");
  EXPECT_TRUE(CacheFiles(cache_).empty());
}

TEST_F(FileSourceTest, CacheInsideTheDirectoryIsLeftOut) {
  const fs::path root = dir_ / "home";
  Write(root / "a.txt", "a");
  auto src = NewWithFilters("s", {root.string()}, (root / "cache").string(), {}, {});
  src->SetClock(&clock_);
  auto first = src->Backup(Context::Background(), "full");
  ASSERT_EQ(first.files.size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  auto second = src->Backup(Context::Background(), "full");
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(EntryNames(second.files[0].Path), std::vector<std::string>{"a.txt"});
}

// A tree larger than the walk may list ahead of the packing: every entry is packed in walk order,
// and a run stopped while the walk waits for room ends and leaves nothing behind.
TEST_F(FileSourceTest, TreeLargerThanTheWalkAheadIsPackedInOrderOrStopped) {
  const fs::path root = dir_ / "many";
  std::vector<std::string> want;
  for (int d = 0; d < 40; ++d) {
    const std::string dir = fmt::format("d{:02}", d);
    want.push_back(dir + "/");
    for (int f = 0; f < 250; ++f) {
      const std::string name = fmt::format("{}/f{:03}.txt", dir, f);
      Write(root / name, name);
      want.push_back(name);
    }
  }
  auto out = Make({root.string()})->Backup(Context::Background(), "full");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].Metadata.at(kMetaFileCount), "10000");
  EXPECT_EQ(EntryNames(out.files[0].Path), want);
  const std::vector<std::string> packed = CacheFiles(cache_);

  clock_.Advance(std::chrono::seconds(1));  // a name of its own
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto src = Make({root.string()});
  src->SetProgress([cancel = cancel](const std::string&, int64_t) { cancel(); });
  out = src->Backup(ctx, "full");
  EXPECT_TRUE(base::Is(out.err, base::Canceled)) << out.err.message();
  EXPECT_EQ(CacheFiles(cache_), packed);
}

TEST_F(FileSourceTest, AbandonedArchivesAreDeleted) {
  const fs::path root = dir_ / "r";
  Write(root / "a.txt", "a");
  Sparse(root / "b.img", 65ll << 20);

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto out = Make({root.string()})->Backup(ctx, "full");
  EXPECT_TRUE(base::Is(out.err, base::Canceled));
  EXPECT_TRUE(CacheFiles(cache_).empty());

  auto src = Make({root.string()});
  src->SetSpaceProbe([](const std::string&) -> base::Result<int64_t> { return 10ll << 20; });
  out = src->Backup(Context::Background(), "full");
  EXPECT_NE(out.err.message().find("剩余空间不足（可用 10.0 MB，需要保留 256.0 MB）"),
            std::string::npos)
      << out.err.message();
  EXPECT_TRUE(CacheFiles(cache_).empty());
  EXPECT_TRUE(*src->HasChanged(Context::Background()));
}

TEST(FileSourceAccessors, NameStatusTypeAndFilters) {
  auto s = NewWithFilters("n", {"/a", "/b"}, "/c", {" ", ""}, {"LOG", "log"});
  EXPECT_EQ(s->Name(), "n");
  EXPECT_EQ(s->Status(), "文件目录 (2 个路径)");
  EXPECT_EQ(s->Type(), "file");
  EXPECT_EQ(s->include(), std::vector<std::string>{"*"});
  EXPECT_EQ(s->exclude(), std::vector<std::string>{".log"});
  EXPECT_EQ(scanFingerprint(EntryAttrs{0100644, 12, 1700000000, 5}), "12_1700000000000000005");
}

}  // namespace
}  // namespace brennix::datasource::file
