/*
 * Tests the directory backend against real files in a temporary directory, looking at the disk
 * directly as well as through the store. The shared conformance suite is registered first; the
 * fixture tests then cover what is particular to this backend: key cleaning, temporary and part
 * files, linked base directories and moving finished files in. The fixture's base directory does
 * not exist at the start, so a test either creates it or lets an upload do so.
 */
#include "internal/storage/local/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/storage/storagetest/conformance.h"
#include "internal/testutil/testutil.h"

namespace brennix::storage::local {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const bool registered = storagetest::RegisterConformance(
    "Local",
    [] {
      auto dir = std::make_shared<testutil::TempDir>();
      // The base sits one level below the temporary directory, so a key that escaped it would
      // leave a visible entry beside it.
      const fs::path root = dir->path() / "root";
      fs::create_directories(root);
      storagetest::Target t;
      t.storage = std::make_shared<LocalStorage>(root.string());
      t.set_mod_time = [root](const std::string& key, base::Time mtime) {
        return testutil::SetModTime(root / key, mtime);
      };
      t.outside_entries = [dir] {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(dir->path());
             it != fs::recursive_directory_iterator(); ++it) {
          // Only the top-level "root" is skipped, together with its contents; an entry of that
          // name deeper down would still be reported.
          if (it->path().filename() == "root" && it.depth() == 0) {
            it.disable_recursion_pending();
            continue;
          }
          names.push_back(fs::relative(it->path(), dir->path()).string());
        }
        return names;
      };
      // Shared ownership keeps the directory on disk until the target and its callbacks are done
      // with it.
      t.keep_alive = dir;
      return t;
    },
    {.type = "local",
     .folder_prefixes = true,
     .delete_missing_fails = true,
     .mod_times = true,
     .atomic_upload = true,
     .resumable = true,
     .prunes_parts = true,
     .confines_keys = true});

class LocalTest : public ::testing::Test {
 protected:
  Error Put(const std::string& key, const std::string& data) {
    base::StringReader r(data);
    return store.Upload(ctx, key, r);
  }
  std::vector<std::string> Keys(const std::string& prefix) {
    auto res = store.List(ctx, prefix);
    EXPECT_FALSE(res.err) << res.err.message();
    std::vector<std::string> keys;
    for (const auto& f : res.files) keys.push_back(f.Key);
    return keys;
  }

  // Declaration order matters: root is computed from tmp, and store from root.
  testutil::TempDir tmp;
  fs::path root = tmp.path() / "base";
  LocalStorage store{root.string()};
  base::Context ctx = base::Context::Background();
};

TEST_F(LocalTest, KeysMapToFilesUnderTheBase) {
  // A leading separator only means the base; "\" separates like "/"; ".." inside stays inside.
  ASSERT_FALSE(Put("/x", "1"));
  ASSERT_FALSE(Put("a/../y", "2"));
  ASSERT_FALSE(Put("dir\\sub\\z", "3"));
  ASSERT_FALSE(Put("./dir//w", "4"));
  EXPECT_EQ(testutil::ReadFile(root / "x"), "1");
  EXPECT_EQ(testutil::ReadFile(root / "y"), "2");
  EXPECT_EQ(testutil::ReadFile(root / "dir" / "sub" / "z"), "3");
  EXPECT_EQ(testutil::ReadFile(root / "dir" / "w"), "4");
  // Each directory is sorted by itself and entered where its name falls, so "sub" and its contents
  // come before "w". Keys use "/" however they were written.
  EXPECT_THAT(Keys(""), ElementsAre("dir/sub/z", "dir/w", "x", "y"));
  // Keys stay relative to the base, not to the prefix, so they can be passed back to the store.
  EXPECT_THAT(Keys("dir\\sub"), ElementsAre("dir/sub/z"));
}

TEST_F(LocalTest, ListShowsPartAndTemporaryFilesAndNothingForAFilePrefix) {
  fs::create_directories(root / "a");
  testutil::WriteFile(root / "a" / "b.bak", "b");
  testutil::WriteFile(root / "a" / "b.bak.bnxpart", "bp");
  testutil::WriteFile(root / "a" / ".b.bak.123456.part", "tmp");
  EXPECT_THAT(Keys(""), ElementsAre("a/.b.bak.123456.part", "a/b.bak", "a/b.bak.bnxpart"));
  EXPECT_THAT(Keys("a"), ElementsAre("a/.b.bak.123456.part", "a/b.bak", "a/b.bak.bnxpart"));
  // A prefix is a folder here, not a text prefix: naming a file lists nothing, and a missing
  // folder gives an empty list without an error.
  EXPECT_THAT(Keys("a/b.bak"), IsEmpty());
  EXPECT_THAT(Keys("missing/folder"), IsEmpty());
}

TEST_F(LocalTest, UploadGoesThroughATemporaryFileBesideTheTarget) {
  // The reader looks at the target's folder while the upload is still reading.
  struct Peek : base::Reader {
    fs::path dir;
    std::vector<std::string> seen;
    bool done = false;
    base::IoResult Read(std::span<char> buf) override {
      if (done) return {0, base::ErrEOF};
      // Upload creates its temporary file before the first read, so this listing finds it next to
      // the old object, which is still in place.
      for (const auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename().string());
      done = true;
      buf[0] = 'z';
      return {1, Error()};
    }
  } peek;
  peek.dir = root / "f";
  ASSERT_FALSE(Put("f/obj.bak", "old"));
  ASSERT_FALSE(store.Upload(ctx, "f/obj.bak", peek));
  ASSERT_EQ(peek.seen.size(), 2u);
  // Directory iteration has no fixed order; sorting puts the name starting with "." first.
  std::sort(peek.seen.begin(), peek.seen.end());
  EXPECT_THAT(peek.seen[0], testutil::FullyMatches("\\.obj\\.bak\\.[0-9a-z]+\\.part"));
  EXPECT_EQ(peek.seen[1], "obj.bak");
  EXPECT_EQ(testutil::ReadFile(root / "f" / "obj.bak"), "z");
  // The commit renames the temporary file over the target, so only the object remains.
  EXPECT_THAT(Keys("f"), ElementsAre("f/obj.bak"));
}

TEST_F(LocalTest, PingNeedsTheBaseAndUploadCreatesIt) {
  // Ping only looks the base up and does not create it, so it fails until the first upload has
  // made the directory.
  Error err = store.Ping(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();
  ASSERT_FALSE(Put("k", "v"));
  EXPECT_FALSE(store.Ping(ctx));
}

TEST_F(LocalTest, SystemErrorsPassThrough) {
  fs::create_directories(root);
  Error del = store.Delete(ctx, "nope");
  EXPECT_TRUE(base::Is(del, base::ErrNotExist)) << del.message();
  base::StringWriter w;
  Error dl = store.Download(ctx, "nope", w);
  EXPECT_TRUE(base::Is(dl, base::ErrNotExist)) << dl.message();

  Error commit = store.CommitResumable(ctx, "nope");
  EXPECT_THAT(commit.message(), StartsWith("断点临时文件不存在: "));
  // The error is wrapped, not replaced: the message gains a prefix while the not-found cause can
  // still be matched.
  EXPECT_TRUE(base::Is(commit, base::ErrNotExist));
}

TEST_F(LocalTest, PruneConsidersOnlyPartFilesAtOrBeforeTheCutoff) {
  // The conformance suite covers the cut-off; here a prefix that is itself a stale part file.
  ASSERT_FALSE(Put("q/obj.bnxpart", "x"));
  auto cutoff = base::Time::FromUnix(1700000000);
  // A modification time equal to the cutoff counts as stale, because only files strictly after it
  // are kept.
  ASSERT_FALSE(testutil::SetModTime(root / "q" / "obj.bnxpart", cutoff));
  // The walk below a root does not visit the root itself, so this exercises the separate check
  // made on it.
  auto res = store.PruneStaleParts(ctx, "q/obj.bnxpart", cutoff);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 1);
  EXPECT_FALSE(fs::exists(root / "q" / "obj.bnxpart"));
}

TEST_F(LocalTest, ABaseThatIsALinkIsFollowed) {
  BRENNIX_SKIP_UNDER_WINE("symbolic links");
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real / "d");
  testutil::WriteFile(real / "d" / "obj.bak", "o");
  testutil::WriteFile(real / "d" / "obj.bak.bnxpart", "p");
  testutil::CreateSymlink(real, root, true);
  EXPECT_THAT(Keys(""), ElementsAre("d/obj.bak", "d/obj.bak.bnxpart"));
  // A cutoff one hour ahead makes the part file just written old enough to be pruned.
  auto res = store.PruneStaleParts(ctx, "", base::SystemClock().Now() + std::chrono::hours(1));
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 1);
  EXPECT_THAT(Keys(""), ElementsAre("d/obj.bak"));
}

#ifndef _WIN32
// Returns 0 when the file cannot be examined.
ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
#endif

// A finished file is moved in: renamed on the same file system (the same inode, the source
// gone), copied once from another one (tmpfs; the source stays); either way a part file of an
// interrupted upload of the key goes, and nothing else is left beside the object.
TEST_F(LocalTest, TakeFileRenamesOrCopiesOnce) {
  std::vector<fs::path> sources = {tmp.path() / "cache" / "f.zip.enc"};
  // A second file system to copy from: tmpfs here (Windows has no such folder).
  const char* shm = nullptr;
#ifndef _WIN32
  char shm_template[] = "/dev/shm/bnxtest-XXXXXX";
  // mkdtemp fills in the template in place and returns a pointer to it, so the array must outlive
  // shm. On failure it returns null and only the rename case runs.
  shm = ::mkdtemp(shm_template);
#endif
  if (shm != nullptr) sources.push_back(fs::path(shm) / "g.zip.enc");
  for (const fs::path& src : sources) {
    SCOPED_TRACE(src.string());
    fs::create_directories(src.parent_path());
    testutil::WriteFile(src, "sealed bytes");
#ifndef _WIN32
    // Read before the move, since a rename leaves nothing at the source path.
    const ino_t inode = InodeOf(src);
#endif
    const std::string key = "20240301/" + src.filename().string();
    // This is the name the store gives the key's own part file, so TakeFile has to remove it.
    ASSERT_FALSE(Put(key + ".bnxpart", "half"));
    ASSERT_FALSE(store.TakeFile(ctx, key, src.string()));
    EXPECT_EQ(testutil::ReadFile(root / key), "sealed bytes");
    // Without a second file system the comparison is with an empty path, so the source counts as
    // renamed. Otherwise this relies on the temporary directory not sharing a file system with
    // /dev/shm.
    const bool renamed = src.parent_path() != fs::path(shm != nullptr ? shm : "");
    EXPECT_EQ(fs::exists(src), !renamed);
#ifndef _WIN32  // the same file, not a copy
    if (renamed) {
      EXPECT_EQ(InodeOf(root / key), inode);
    }
#endif
  }
  // Only the objects: no part file, no temporary file of the copy.
  std::vector<std::string> want;
  // The sources are in name order, f before g, which is the order the listing returns.
  for (const fs::path& src : sources) want.push_back("20240301/" + src.filename().string());
  EXPECT_EQ(Keys("20240301"), want);
  if (shm != nullptr) fs::remove_all(shm);
  // A key outside the base is refused before anything moves.
  const fs::path src = tmp.path() / "cache" / "h";
  testutil::WriteFile(src, "x");
  EXPECT_TRUE(store.TakeFile(ctx, "../h", src.string()));
  EXPECT_TRUE(fs::exists(src));
}

}  // namespace
}  // namespace brennix::storage::local
