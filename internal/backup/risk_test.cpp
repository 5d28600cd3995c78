/*
 * Checks the restore assessment from both ends: whole inputs through EvaluateRestoreRisk, then the
 * helper functions by themselves. Inputs start from default values and set only the facts a case
 * needs, so an unexpected item points to a rule that fired without its condition. The message
 * texts and the JSON key order are compared exactly, so changing either in the code means changing
 * it here.
 */
#include "internal/backup/risk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brennix::backup {
namespace {

using ::testing::ElementsAre;

// Loses ".enc" and ".zip" and then ends in ".bak", so an automatic mode resolves to "database".
const std::string kBakKey = "dev/20240301/Sales_full_s0123456789abcdef_20240301_020000.bak.zip.enc";
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// Keeps the order of the items, which lets a test check the sequence of the rules as well as their
// presence.
std::vector<std::string> Codes(const RestoreRiskAssessment& a) {
  std::vector<std::string> codes;
  for (const auto& item : a.Items) codes.push_back(item.Code);
  return codes;
}

// With no name and no key the mode falls back to "file", and the default flags keep every rule
// silent. The message list still holds its one fallback text.
TEST(RiskTest, NothingKnownIsNoRisk) {
  auto a = EvaluateRestoreRisk({});
  EXPECT_EQ(a.Level, "low");
  EXPECT_FALSE(a.Blocking);
  EXPECT_FALSE(a.RequiresConfirmation);
  EXPECT_TRUE(a.Items.empty());
  EXPECT_THAT(a.Messages, ElementsAre("未发现会阻断恢复的风险。"));
  EXPECT_EQ(ToJSON(a).dump(), R"({"level":"low","blocking":false,"requiresConfirmation":false,)"
                              R"("items":[],"messages":["未发现会阻断恢复的风险。"]})");
}

// Each input triggers exactly one rule, so the summary must equal that item's own level, flags and
// message.
TEST(RiskTest, SingleItems) {
  struct Case {
    std::string name;
    RestoreRiskInput in;
    RestoreRiskItem want;
  };
  // No target database is named, so the message uses the fallback text in the name's place; that
  // is why the expected string holds the same words twice.
  RestoreRiskInput db_auto;
  db_auto.Mode = " AUTO ";
  db_auto.BackupKey = kBakKey;
  db_auto.DatabaseExists = true;
  // The copy keeps DatabaseExists and the ".bak" key, so only the explicit mode stops the database
  // rule. The directory is padded to show that the message trims it.
  RestoreRiskInput file_mode = db_auto;
  file_mode.Mode = "File";
  file_mode.TargetDirHasFiles = true;
  file_mode.TargetDir = " D:\\restore ";
  RestoreRiskInput diff_by_type;
  diff_by_type.BackupType = " Diff ";
  diff_by_type.Dependencies = {{"dev/20240301/Sales_full_20240301_010000.bak"}};
  // The dependency is still listed here; one missing entry is enough to turn the medium item into
  // a blocking one.
  RestoreRiskInput diff_missing = diff_by_type;
  diff_missing.MissingDependencies = {"dev/20240301/Sales_full_20240301_010000.bak"};
  // No type is given: the upper-case marker is found because the name is lower-cased first. The
  // empty dependency list then makes it a missing dependency.
  RestoreRiskInput diff_by_name;
  diff_by_name.BackupKey = "dev/20240301/Sales_DIFF_20240301_030000.bak.zip";
  RestoreRiskInput space;
  space.SpaceChecked = true;
  space.RequiredBytes = 10 * kGiB;
  space.AvailableBytes = 5 * kGiB;
  RestoreRiskInput readonly;
  readonly.WritableChecked = true;
  readonly.WritableError = " 拒绝访问 ";
  // A reason of blanks counts as no reason, so the message ends without a colon.
  RestoreRiskInput readonly_bare = readonly;
  readonly_bare.WritableError = " ";
  RestoreRiskInput failed_health;
  failed_health.HealthStatus = "checksum_failed";
  // The blank second issue must vanish, leaving no trailing separator inside the brackets.
  failed_health.HealthIssues = {"sha256 mismatch", "  "};
  RestoreRiskInput missing_health;
  missing_health.HealthStatus = "missing";
  RestoreRiskInput unchecked;
  unchecked.HealthStatus = "unchecked";
  RestoreRiskInput strange;
  // Differs from the accepted status only in case, and so counts as unknown.
  strange.HealthStatus = "OK";
  RestoreRiskInput ok_unverified;
  // ChecksumVerified stays false, which is enough for the checksum item.
  ok_unverified.HealthStatus = "ok";

  const std::vector<Case> cases = {
      {"database exists",
       db_auto,
       {"overwrite_database", "high", false, true,
        "目标数据库 目标数据库 "
        "已存在，恢复会覆盖现有数据库；请确认已完成额外备份或改用新的数据库名。"}},
      {"file mode ignores the database",
       file_mode,
       {"overwrite_directory", "high", false, true,
        "D:\\restore 中已有文件，恢复会覆盖同名文件；请确认该目录内容可以覆盖，或换一个空目录。"}},
      {"differential with its full",
       diff_by_type,
       {"dependency_required", "medium", false, true,
        "这是差异/增量备份，恢复前需要先恢复 1 个依赖备份；请确认依赖链完整且顺序正确。"}},
      {"differential with a missing full",
       diff_missing,
       {"dependency_missing", "critical", true, false,
        "差异/增量备份缺少对应的全量备份依赖，当前不能安全恢复。"}},
      {"differential by name without dependencies",
       diff_by_name,
       {"dependency_missing", "critical", true, false,
        "差异/增量备份缺少对应的全量备份依赖，当前不能安全恢复。"}},
      {"not enough space",
       space,
       {"insufficient_space", "critical", true, false,
        "目标位置可用空间不足：需要至少 10.0 GB，可用 5.0 GB。"}},
      {"not writable",
       readonly,
       {"permission_denied", "critical", true, false, "目标位置不可写，当前不能恢复：拒绝访问"}},
      {"not writable, no reason",
       readonly_bare,
       {"permission_denied", "critical", true, false, "目标位置不可写，当前不能恢复。"}},
      {"checksum failed",
       failed_health,
       {"health_abnormal", "critical", true, false,
        "备份健康状态异常：checksum_failed（sha256 mismatch）"}},
      {"missing",
       missing_health,
       {"health_abnormal", "critical", true, false, "备份健康状态异常：missing"}},
      {"unchecked",
       unchecked,
       {"health_unchecked", "medium", false, true,
        "备份完整性尚未完成内容校验，建议先执行校验后再恢复。"}},
      {"unknown status", strange, {"health_abnormal", "high", false, true, "备份健康状态未知：OK"}},
      {"ok but not verified",
       ok_unverified,
       {"checksum_unverified", "medium", false, true,
        "备份元数据正常，但内容校验未确认通过；建议确认 SHA256 校验结果后再恢复。"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = EvaluateRestoreRisk(c.in);
    // Stops the test on a wrong count, because the next line reads the first item.
    ASSERT_EQ(a.Items.size(), 1u) << ::testing::PrintToString(Codes(a));
    EXPECT_EQ(a.Items[0], c.want);
    EXPECT_EQ(a.Level, c.want.Level);
    EXPECT_EQ(a.Blocking, c.want.Blocking);
    EXPECT_EQ(a.RequiresConfirmation, c.want.RequiresConfirmation);
    EXPECT_THAT(a.Messages, ElementsAre(c.want.Message));
  }
}

// These inputs come close to a rule but miss one of its conditions.
TEST(RiskTest, ConditionsThatAddNothing) {
  RestoreRiskInput unknown_space;
  unknown_space.SpaceChecked = true;
  unknown_space.RequiredBytes = 10 * kGiB;
  // A negative free size means it is not known, so the 10 GiB requirement is not compared with it.
  unknown_space.AvailableBytes = -1;
  RestoreRiskInput unmeasured = unknown_space;
  // Zero bytes free would be too little, but without the checked flag the number is ignored.
  unmeasured.SpaceChecked = false;
  unmeasured.AvailableBytes = 0;
  RestoreRiskInput verified;
  verified.HealthStatus = "ok";
  verified.ChecksumVerified = true;
  RestoreRiskInput db_in_file_mode;
  db_in_file_mode.Mode = "file";
  db_in_file_mode.BackupKey = kBakKey;
  db_in_file_mode.DatabaseExists = true;
  RestoreRiskInput files_in_db_mode;
  // The upper-case ending still selects database mode, in which files in the target directory do
  // not count.
  files_in_db_mode.BackupName = "Sales_full_20240301_020000.BAK";
  files_in_db_mode.TargetDirHasFiles = true;
  for (const auto& in : {unknown_space, unmeasured, verified, db_in_file_mode, files_in_db_mode}) {
    EXPECT_TRUE(EvaluateRestoreRisk(in).Items.empty());
  }
}

// Four rules fire, with the levels high, critical, critical and medium. The last one must not
// lower the level, and its blocking flag of false must not clear the one set before it.
TEST(RiskTest, TheWorstItemSetsTheLevelAndFlagsNeverReset) {
  RestoreRiskInput in;
  in.Mode = "database";
  in.TargetDatabase = " Sales ";
  in.DatabaseExists = true;
  // No dependencies are listed, so this gives the missing item, not the required one.
  in.BackupType = "incremental";
  in.SpaceChecked = true;
  in.RequiredBytes = 2048;
  // One byte below 1 KB, so the message shows 1023 B beside the required 2.0 KB.
  in.AvailableBytes = 1023;
  in.HealthStatus = "unchecked";
  auto a = EvaluateRestoreRisk(in);
  EXPECT_THAT(Codes(a), ElementsAre("overwrite_database", "dependency_missing",
                                    "insufficient_space", "health_unchecked"));
  EXPECT_EQ(a.Level, "critical");
  EXPECT_TRUE(a.Blocking);
  // Blocking and confirmation come from different items: the first and last ask for confirmation,
  // the two between them block.
  EXPECT_TRUE(a.RequiresConfirmation);
  ASSERT_EQ(a.Messages.size(), 4u);
  EXPECT_EQ(
      a.Messages[0],
      "目标数据库 Sales 已存在，恢复会覆盖现有数据库；请确认已完成额外备份或改用新的数据库名。");
  EXPECT_EQ(a.Messages[2], "目标位置可用空间不足：需要至少 2.0 KB，可用 1023 B。");
  EXPECT_EQ(
      ToJSON(a.Items[3]).dump(),
      R"({"code":"health_unchecked","level":"medium","blocking":false,)"
      R"("requiresConfirmation":true,"message":"备份完整性尚未完成内容校验，建议先执行校验后再恢复。"})");
}

TEST(RiskTest, Helpers) {
  EXPECT_EQ(normalizedRestoreMode("", "", kBakKey), "database");
  // The key is split at backslashes too; once ".zip" is gone nothing ends in ".bak", so the mode
  // is "file".
  EXPECT_EQ(normalizedRestoreMode("auto", "", "a\\b\\x_full_20240301_020000.zip"), "file");
  EXPECT_EQ(normalizedRestoreMode("", "x.bak.zip", kBakKey), "file");  // the name is taken as is
  EXPECT_EQ(normalizedRestoreMode(" Other ", "", kBakKey), "other");
  EXPECT_EQ(restoredBackupRiskName("a.bak.zip.enc"), "a.bak");
  EXPECT_EQ(restoredBackupRiskName("a.zip.zip"), "a");
  // The endings are matched with their case, so nothing is removed here.
  EXPECT_EQ(restoredBackupRiskName("a.bak.ZIP"), "a.bak.ZIP");
  EXPECT_EQ(restoreHealthMessage("error", {" a ", "", "b"}), "error（a；b）");
  EXPECT_EQ(restoreRiskRank("nonsense"), 0);
  EXPECT_EQ(restoreRiskRank("critical"), 3);

  // Covers both sides of the first unit step, exact powers of 1024, a value beyond the largest
  // unit and a negative count.
  const std::vector<std::pair<int64_t, std::string>> sizes = {{0, "0 B"},
                                                              {1023, "1023 B"},
                                                              {1536, "1.5 KB"},
                                                              {1048576, "1.0 MB"},
                                                              {1LL << 40, "1.0 TB"},
                                                              {1LL << 50, "1.0 PB"},
                                                              {1LL << 62, "4096.0 PB"},
                                                              {-5, "-5 B"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(formatRestoreBytes(n), want) << n;
}

}  // namespace
}  // namespace brennix::backup
