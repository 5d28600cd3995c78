#include "internal/storage/checkpoint_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/storage/multipart.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testutil/testutil.h"

namespace brennix::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

MultipartState State(std::string key, int64_t size, std::string upload_id = "up",
                     std::string identity = "abc123", std::string backend = "s3\x01sig") {
  MultipartState st;
  st.Key = std::move(key);
  st.Size = size;
  st.UploadID = std::move(upload_id);
  st.PartSize = 8388608;
  st.Parts = {{1, "\"e1\""}};
  st.Identity = std::move(identity);
  st.Backend = std::move(backend);
  return st;
}

class CheckpointStoreTest : public ::testing::Test {
 protected:
  std::optional<MultipartState> Load(const std::string& key, int64_t size) {
    auto res = store->Load(ctx, key, size);
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res ? *res : std::nullopt;
  }
  std::optional<MultipartState> Find(const std::string& identity, const std::string& backend,
                                     int64_t size) {
    auto res = store->FindPending(ctx, identity, backend, size);
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res ? *res : std::nullopt;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::TempDir tmp;
  fs::path dir = tmp.path() / "upload-checkpoints";
  base::FakeClock clock{base::Time::FromUnix(1750000000)};
  std::shared_ptr<FileMultipartCheckpoint> store =
      NewFileMultipartCheckpoint(" " + tmp.str() + "\t", &clock);
  base::Context ctx = base::Context::Background();
};

TEST_F(CheckpointStoreTest, SaveThenLoadByKeyAndSize) {
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->dir(), dir.string());
  auto st = State("db/a.bak", 1048576);
  st.Parts = {};
  ASSERT_FALSE(store->Save(ctx, st));

  const fs::path file = dir / "0e2365a59dc445aba1a1a83f9b5c8785.json";
  EXPECT_EQ(store->path("db/a.bak", 1048576), file.string());
  const std::string text = testutil::ReadFile(file);
  EXPECT_EQ(text, EncodeMultipartState(st) + "\n");
#ifndef _WIN32  // permission bits are Linux's
  struct stat sb;
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777 & ~0022u, 0755u);
#endif

  EXPECT_EQ(Load("db/a.bak", 1048576), st);
  // Another size is another file; this one stays.
  EXPECT_EQ(Load("db/a.bak", 1048577), std::nullopt);
  EXPECT_TRUE(fs::exists(file));

  // Saving again replaces the file.
  st.Parts = {{1, "\"x\""}, {2, "\"y\""}};
  ASSERT_FALSE(store->Save(ctx, st));
  EXPECT_EQ(Load("db/a.bak", 1048576), st);
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(CheckpointStoreTest, LoadDeletesFilesItCannotUse) {
  ASSERT_FALSE(store->Save(ctx, State("k", 10)));
  struct Row {
    const char* name;
    std::string content;
  };
  const Row rows[] = {
      {"other key", EncodeMultipartState(State("not-k", 10))},
      {"other size", EncodeMultipartState(State("k", 11))},
      {"corrupt", "{\"key\": \"k\", \"size\": 1"},
      {"wrong type", "{\"key\": \"k\", \"size\": \"10\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::WriteFile(store->path("k", 10), row.content);
    EXPECT_EQ(Load("k", 10), std::nullopt);
    EXPECT_FALSE(fs::exists(store->path("k", 10)));
  }

  // Without "parts" the state loads with an empty map.
  testutil::WriteFile(store->path("k", 10), R"({"key":"k","size":10,"uploadId":"u"})");
  auto st = Load("k", 10);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Parts.empty());
  EXPECT_EQ(st->UploadID, "u");
}

TEST_F(CheckpointStoreTest, SevenDaysIsTheLimitForAll) {
  const base::Time now = clock.Now();
  ASSERT_FALSE(store->Save(ctx, State("fresh", 5, "u1", "id-a")));
  ASSERT_FALSE(store->Save(ctx, State("stale", 5, "u2", "id-b")));
  ASSERT_FALSE(testutil::SetModTime(store->path("fresh", 5), now - seconds(604800)));
  ASSERT_FALSE(testutil::SetModTime(store->path("stale", 5), now - seconds(604801)));

  PruneMultipartCheckpoints(tmp.str(), clock);
  EXPECT_TRUE(fs::exists(store->path("fresh", 5)));
  EXPECT_FALSE(fs::exists(store->path("stale", 5)));

  ASSERT_FALSE(store->Save(ctx, State("stale", 5, "u2", "id-b")));
  ASSERT_FALSE(testutil::SetModTime(store->path("stale", 5), now - seconds(604801)));
  EXPECT_EQ(Find("id-b", "s3\x01sig", 5), std::nullopt);
  EXPECT_TRUE(fs::exists(store->path("stale", 5)));  // FindPending only passes it by
  EXPECT_EQ(Load("stale", 5), std::nullopt);
  EXPECT_FALSE(fs::exists(store->path("stale", 5)));

  EXPECT_TRUE(Find("id-a", "s3\x01sig", 5).has_value());
  EXPECT_TRUE(Load("fresh", 5).has_value());
}

TEST_F(CheckpointStoreTest, FindPendingMatchesFileAndStorage) {
  const base::Time now = clock.Now();
  ASSERT_FALSE(store->Save(ctx, State("old-key", 100, "u-old", "abcdef", "S3\x01SIG")));
  ASSERT_FALSE(store->Save(ctx, State("new-key", 100, "u-new", "abcdef", "s3\x01sig")));
  ASSERT_FALSE(store->Save(ctx, State("no-upload", 100, "", "abcdef", "s3\x01sig")));
  ASSERT_FALSE(store->Save(ctx, State("other-size", 101, "u-size", "abcdef", "s3\x01sig")));
  ASSERT_FALSE(store->Save(ctx, State("other-backend", 100, "u-b", "abcdef", "cos\x01sig")));
  ASSERT_FALSE(testutil::SetModTime(store->path("old-key", 100), now - hours(2)));
  ASSERT_FALSE(testutil::SetModTime(store->path("new-key", 100), now - hours(1)));
  ASSERT_FALSE(testutil::SetModTime(store->path("no-upload", 100), now));
  // Sub-folders and other names are never read.
  fs::create_directories(dir / "folder.json");
  testutil::WriteFile(dir / "notes.txt", "{}");
  testutil::WriteFile(dir / "garbage.json", "not json");

  auto found = Find("ABCDEF", "s3\x01sig", 100);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Key, "new-key");
  EXPECT_EQ(found->UploadID, "u-new");

  // A state without an upload id is never pending, yet loads.
  EXPECT_TRUE(Load("no-upload", 100).has_value());
  EXPECT_EQ(Find("abcdef", "cos\x01sig", 100)->Key, "other-backend");
  EXPECT_EQ(Find("abcdef", "s3\x01sig", 102), std::nullopt);
  EXPECT_EQ(Find("zzz", "s3\x01sig", 100), std::nullopt);
}

TEST_F(CheckpointStoreTest, BlankIdentityDoesNotReadTheFolder) {
  // A folder that cannot be listed fails the search, except for a blank identity.
  testutil::WriteFile(dir, "a file where the folder belongs");
  EXPECT_FALSE(store->FindPending(ctx, "abc", "b", 1).has_value());
  auto res = store->FindPending(ctx, " \t", "b", 1);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, std::nullopt);
}

TEST_F(CheckpointStoreTest, ClearRemovesEveryCheckpointOfTheKeyOnly) {
  ASSERT_FALSE(store->Save(ctx, State("k", 1)));
  ASSERT_FALSE(store->Save(ctx, State("k", 2)));
  ASSERT_FALSE(store->Save(ctx, State("k2", 1)));
  testutil::WriteFile(dir / "notes.txt", EncodeMultipartState(State("k", 3)));
  ASSERT_FALSE(store->Clear(ctx, "k"));
  EXPECT_EQ(Files(),
            (std::vector<std::string>{fs::path(store->path("k2", 1)).filename().string(), "notes.txt"}));
}

TEST_F(CheckpointStoreTest, MissingFolderAndBlankDataDirectory) {
  EXPECT_EQ(Load("k", 1), std::nullopt);
  EXPECT_FALSE(store->Clear(ctx, "k"));
  EXPECT_EQ(Find("abc", "b", 1), std::nullopt);
  EXPECT_FALSE(fs::exists(dir));

  EXPECT_EQ(NewFileMultipartCheckpoint(" \t\n"), nullptr);
  EXPECT_EQ(NewFileMultipartCheckpoint(""), nullptr);
  PruneMultipartCheckpoints("  ", clock);  // nothing to do, nothing thrown
}

TEST_F(CheckpointStoreTest, DriverResumesFromTheFileStore) {
  // An interrupted upload resumes in a "new process": a fresh store over the same folder.
  std::string data(5 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  struct Src : MultipartReader {
    explicit Src(const std::string& d) : r(d) {}
    base::IoResult ReadAt(std::span<char> b, int64_t off) override { return r.ReadAt(b, off); }
    int64_t Size() const override { return r.Size(); }
    base::StringReader r;
  } src(data);
  storagetest::MemoryMultipartBackend backend;
  backend.FailPartOnce(4);

  MultipartUploadOptions opts;
  opts.PartSize = 1024 * 1024;
  opts.Checkpoint = store;
  opts.Identity = "feed";
  opts.Backend = "sig";
  ASSERT_TRUE(RunMultipartUpload(ctx, &backend, "big.bak", &src, opts));
  auto pending = Find("FEED", "SIG", static_cast<int64_t>(data.size()));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->Parts.size(), 3u);

  opts.Checkpoint = NewFileMultipartCheckpoint(tmp.str(), &clock);
  backend.ResetCalls();
  ASSERT_FALSE(RunMultipartUpload(ctx, &backend, pending->Key, &src, opts));
  EXPECT_THAT(backend.SentParts(), ::testing::ElementsAre(4, 5, 6));
  EXPECT_TRUE(backend.Object("big.bak") == data);
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace brennix::storage
