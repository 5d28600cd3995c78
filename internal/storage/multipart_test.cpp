#include "internal/storage/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/storage/storagetest/memory.h"
#include "internal/storage/storagetest/sources.h"

namespace brennix::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr int64_t MiB = 1024 * 1024;

using storagetest::StringSource;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

TEST(ResolvePartSize, Table) {
  struct Row {
    int64_t size, requested, want;
  };
  const Row rows[] = {
      {20 * MiB, 0, 8 * MiB},
      {0, 0, 8 * MiB},
      {-1, -5, 8 * MiB},
      {10000 * 8 * MiB, 0, 16 * MiB},
      {10000 * 8 * MiB - 1, 0, 8 * MiB},
      {100 * MiB, 5 * MiB, 5 * MiB},
      {10000 * 5 * MiB, 5 * MiB, 10 * MiB},
      {39999 * 8 * MiB, 0, 32 * MiB},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ResolvePartSize(r.size, r.requested), r.want) << r.size << " " << r.requested;
  }
}

TEST(BuildCompleteRequestBody, ExactBytes) {
  auto body = BuildCompleteRequestBody({{1, "\"abc\""}, {2, "a&b<c>'d"}});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>&#34;abc&#34;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>a&amp;b&lt;c&gt;&#39;d</ETag></Part>"
            "</CompleteMultipartUpload>");
}

class DriverTest : public ::testing::Test {
 protected:
  Error Run(MultipartReader& src, int64_t part_size = 0) {
    MultipartUploadOptions opts;
    opts.PartSize = part_size;
    opts.Checkpoint = checkpoint;
    opts.Identity = "id";
    opts.Backend = "sig";
    opts.OnProgress = [this](int64_t done, int64_t total) {
      progress.push_back(done);
      EXPECT_EQ(total, last_total);
    };
    progress.clear();
    backend.ResetCalls();
    return RunMultipartUpload(ctx, &backend, "k/obj.bak", &src, opts);
  }

  base::Context ctx = base::Context::Background();
  storagetest::MemoryMultipartBackend backend;
  std::shared_ptr<storagetest::MemoryCheckpoint> checkpoint =
      std::make_shared<storagetest::MemoryCheckpoint>();
  std::vector<int64_t> progress;
  int64_t last_total = 0;
};

TEST_F(DriverTest, DefaultPartsAndProgress) {
  const std::string data = Pattern(20 * MiB);
  StringSource src(data);
  last_total = 20 * MiB;
  ASSERT_FALSE(Run(src));
  EXPECT_THAT(backend.Calls(),
              ElementsAre("create k/obj.bak", "part 1", "part 2", "part 3", "complete upload-1"));
  EXPECT_THAT(progress, ElementsAre(8 * MiB, 16 * MiB, 20 * MiB));
  EXPECT_TRUE(backend.Object("k/obj.bak") == data);
  // Saved once before the first part and after each part, then cleared.
  auto saves = checkpoint->Saves();
  ASSERT_EQ(saves.size(), 4u);
  EXPECT_TRUE(saves[0].Parts.empty());
  EXPECT_EQ(saves[0].UploadID, "upload-1");
  EXPECT_EQ(saves[0].PartSize, 8 * MiB);
  EXPECT_EQ(saves[0].Identity, "id");
  EXPECT_EQ(saves[0].Backend, "sig");
  EXPECT_EQ(saves[3].Parts.size(), 3u);
  EXPECT_EQ(checkpoint->Count(), 0u);
}

TEST_F(DriverTest, ResumesAfterFailedPartWithoutResending) {
  const std::string data = Pattern(4 * MiB + 12345);  // 5 parts of 1 MiB
  StringSource src(data);
  last_total = static_cast<int64_t>(data.size());
  backend.FailPartOnce(3);

  Error err = Run(src, MiB);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "上传分片 3/5 失败: 500 part 3 failed");
  EXPECT_THAT(progress, ElementsAre(MiB, 2 * MiB));
  auto saved = checkpoint->Load(ctx, "k/obj.bak", last_total);
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->UploadID, "upload-1");
  EXPECT_EQ((*saved)->Parts.size(), 2u);

  ASSERT_FALSE(Run(src, MiB));
  EXPECT_THAT(backend.Calls(),
              ElementsAre("list upload-1", "part 3", "part 4", "part 5", "complete upload-1"));
  EXPECT_THAT(progress, ElementsAre(MiB, 2 * MiB, 3 * MiB, 4 * MiB, last_total));
  EXPECT_TRUE(backend.Object("k/obj.bak") == data);
  EXPECT_EQ(checkpoint->Count(), 0u);
}

TEST_F(DriverTest, ServicePartListIsTheTruth) {
  const std::string data = Pattern(3 * MiB);
  StringSource src(data);
  last_total = 3 * MiB;
  // A first run stored part 1 only; the checkpoint claims parts 1-3 with wrong ETags.
  backend.FailPartOnce(2);
  ASSERT_TRUE(Run(src, MiB));
  MultipartState st = checkpoint->Saves().back();
  st.Parts = {{1, "\"bogus\""}, {2, "\"bogus\""}, {3, "\"bogus\""}};
  ASSERT_FALSE(checkpoint->Save(ctx, st));

  ASSERT_FALSE(Run(src, MiB));
  // Completion with the checkpoint's ETags would fail InvalidPart in the fake.
  EXPECT_THAT(backend.Calls(),
              ElementsAre("list upload-1", "part 2", "part 3", "complete upload-1"));
  EXPECT_TRUE(backend.Object("k/obj.bak") == data);
}

TEST_F(DriverTest, CompletionFailureKeepsCheckpointAndNextRunOnlyCompletes) {
  const std::string data = Pattern(2 * MiB + 1);
  StringSource src(data);
  last_total = static_cast<int64_t>(data.size());
  backend.FailCompleteOnce();
  EXPECT_TRUE(Run(src, MiB));
  EXPECT_EQ(checkpoint->Count(), 1u);

  ASSERT_FALSE(Run(src, MiB));
  EXPECT_THAT(backend.Calls(), ElementsAre("list upload-1", "complete upload-1"));
  EXPECT_THAT(progress, ElementsAre(MiB, 2 * MiB, last_total));
  EXPECT_EQ(checkpoint->Count(), 0u);
}

TEST_F(DriverTest, UnusableCheckpointsStartNewUpload) {
  const std::string data = Pattern(2 * MiB);
  StringSource src(data);
  last_total = 2 * MiB;
  struct Row {
    const char* name;
    std::string upload_id;
    int64_t part_size;
    std::vector<std::string> first_calls;
  };
  const Row rows[] = {
      // An upload that is not resumed is ended, so the service keeps no parts of it.
      {"other part size", "upload-x", 4 * MiB, {"abort upload-x", "create k/obj.bak"}},
      {"empty upload id", "", MiB, {"create k/obj.bak"}},
      // The service no longer knows the upload: the listing fails, the checkpoint is cleared.
      {"listing fails", "gone", MiB, {"list gone", "abort gone", "create k/obj.bak"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MultipartState st;
    st.Key = "k/obj.bak";
    st.Size = 2 * MiB;
    st.UploadID = row.upload_id;
    st.PartSize = row.part_size;
    st.Parts = {{1, "\"x\""}};
    ASSERT_FALSE(checkpoint->Save(ctx, st));
    ASSERT_FALSE(Run(src, MiB));
    auto calls = backend.Calls();
    ASSERT_GE(calls.size(), row.first_calls.size());
    EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + row.first_calls.size()),
                ElementsAreArray(row.first_calls));
    EXPECT_THAT(calls, ::testing::Contains("part 1"));
    EXPECT_TRUE(backend.Object("k/obj.bak") == data);
  }
}

TEST_F(DriverTest, RefusesBeforeAnyRequest) {
  StringSource empty("");
  Error err = Run(empty);
  EXPECT_EQ(err.message(), "multipart upload requires a non-empty source");
  EXPECT_TRUE(backend.Calls().empty());
  EXPECT_TRUE(checkpoint->Saves().empty());

  StringSource src("x");
  EXPECT_EQ(RunMultipartUpload(ctx, nullptr, "k", &src, {}).message(), "multipart backend is nil");
  EXPECT_EQ(RunMultipartUpload(ctx, &backend, "k", nullptr, {}).message(),
            "multipart upload requires a source reader");
}

TEST_F(DriverTest, CreateFailureReturnedUnchangedWithoutCheckpoint) {
  StringSource src("abc");
  backend.FailCreateOnce();
  EXPECT_EQ(Run(src).message(), "memory: create failed");
  EXPECT_TRUE(checkpoint->Saves().empty());

  // Without a checkpoint store the upload still goes through.
  MultipartUploadOptions opts;
  ASSERT_FALSE(RunMultipartUpload(ctx, &backend, "plain", &src, opts));
  EXPECT_EQ(backend.Object("plain"), "abc");
}

}  // namespace
}  // namespace brennix::storage
