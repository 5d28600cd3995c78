/*
 * Feeds VerifyFirstBackup one row per outcome and checks success, stage and message. Rows with
 * several failed conditions show that the earliest stage is the one reported.
 */
#include <gtest/gtest.h>

#include "internal/onboarding/onboarding.h"

namespace brennix::onboarding {
namespace {

TEST(VerifyFirstBackup, FirstFailingStageWins) {
  struct Case {
    // The booleans and the byte count follow the parameter order of VerifyFirstBackup.
    bool ok;
    int64_t bytes;
    bool uploaded, listed, checksum, reported;
    std::string stage, message;
  } cases[] = {
      {false, 10, true, true, true, true, "backup", "首次备份未生成大于 0 字节的受管文件"},
      {true, 0, true, true, true, true, "backup", "首次备份未生成大于 0 字节的受管文件"},
      {true, -1, false, false, false, false, "backup", "首次备份未生成大于 0 字节的受管文件"},
      {true, 1, false, true, true, true, "upload", "备份文件未成功上传到配置存储目标"},
      {true, 1, true, false, false, false, "object_list", "上传对象无法通过列表接口查到"},
      {true, 1, true, true, false, true, "checksum", "SHA256 sidecar 不存在或不可读取"},
      {true, 1, true, true, true, false, "report", "服务端备份记录未成功关联"},
      {true, 1, true, true, true, true, "complete",
       "首次备份、上传、对象可见性、校验和服务端记录均已验证"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    VerificationResult r =
        VerifyFirstBackup(c.ok, c.bytes, c.uploaded, c.listed, c.checksum, c.reported);
    // Only the last row may succeed, so success is derived from the stage.
    EXPECT_EQ(r.Success, c.stage == "complete");
    EXPECT_EQ(r.Stage, c.stage);
    EXPECT_EQ(r.Message, c.message);
  }
  nlohmann::ordered_json j = VerificationResult{true, "complete", "m"};
  EXPECT_EQ(j.dump(), R"({"success":true,"stage":"complete","message":"m"})");
}

}  // namespace
}  // namespace brennix::onboarding
