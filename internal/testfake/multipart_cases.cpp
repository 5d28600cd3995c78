#include "internal/testfake/multipart_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/storage/storagetest/memory.h"
#include "internal/storage/storagetest/sources.h"

namespace brennix::testfake {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct OpenUpload {
  const MultipartCase& c;
  std::shared_ptr<storagetest::MemoryCheckpoint> checkpoint =
      std::make_shared<storagetest::MemoryCheckpoint>();

  base::Error Run(const std::string& key, storage::MultipartReader& src) {
    storage::MultipartUploadOptions o;
    o.PartSize = MultipartCase::kPartSize;
    o.Checkpoint = checkpoint;
    return c.uploader.UploadMultipart(base::Context::Background(), key, src, o);
  }
  bool Checkpointed(const std::string& key, int64_t size) {
    auto state = checkpoint->Load(base::Context::Background(), key, size);
    return state && state->has_value();
  }
};

}  // namespace

void ExpectFailedCompletionKeepsTheUpload(const MultipartCase& c) {
  OpenUpload up{c};
  storagetest::StringSource src(storagetest::Pattern(3 * MultipartCase::kPartSize, 7));
  for (auto kind : {FaultKind::kError200, FaultKind::kGarbage200}) {
    c.fake.ClearRequests();
    c.fake.InjectFault(Fault("CompleteMultipartUpload", kind));
    base::Error err = up.Run("mp/obj", src);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith(c.vendor + " 完成分片上传失败: 200 "));
    if (kind == FaultKind::kError200 && !c.completion_error_text.empty()) {
      EXPECT_THAT(err.message(), HasSubstr(c.completion_error_text));
    }
    EXPECT_FALSE(c.fake.Object(c.bucket, "mp/obj"));
    ASSERT_TRUE(up.Checkpointed("mp/obj", src.Size()));
  }
  c.fake.ClearRequests();
  ASSERT_FALSE(up.Run("mp/obj", src));
  EXPECT_EQ(c.fake.Requests("UploadPart").size(), 0u);
  EXPECT_TRUE(c.fake.Object(c.bucket, "mp/obj"));
}

void ExpectRequestFailuresAreNamed(const MultipartCase& c) {
  OpenUpload up{c};
  storagetest::StringSource src(storagetest::Pattern(2 * MultipartCase::kPartSize, 7));
  struct Row {
    FaultRule fault;
    std::string want;
  };
  const std::vector<Row> rows = {
      {Fault("CreateMultipartUpload", FaultKind::kStatus, 403, "AccessDenied"),
       c.vendor + " 初始化分片上传失败: 403 <?xml"},
      {Fault("CreateMultipartUpload", FaultKind::kGarbage200),
       "解析分片上传响应失败: XML syntax error"},
      {Fault("CreateMultipartUpload", FaultKind::kBlankUploadId), "分片上传响应缺少 UploadId"},
      {Fault("UploadPart", FaultKind::kNoETag), "上传分片 1/2 失败: 分片上传响应缺少 ETag"},
      {Fault("CompleteMultipartUpload", FaultKind::kStatus, 400, "InvalidPart"),
       c.vendor + " 完成分片上传失败: 400 <?xml"},
  };
  for (const auto& row : rows) {
    c.fake.ClearFaults();
    c.fake.InjectFault(row.fault);
    base::Error err = up.Run("mp/fail-" + row.fault.operation, src);
    EXPECT_THAT(err.message(), StartsWith(row.want)) << row.fault.operation;
  }
  storagetest::StringSource empty("");
  c.fake.ClearRequests();
  EXPECT_EQ(up.Run("mp/empty", empty).message(),
            c.vendor + " multipart upload requires a non-empty source");
  EXPECT_TRUE(c.fake.Requests().empty());
}

}  // namespace brennix::testfake
