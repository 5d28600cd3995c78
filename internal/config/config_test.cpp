#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/fields.h"

namespace brennix::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DefaultTest, HoldsTheDocumentedDefaults) {
  Config c = Default();
  EXPECT_EQ(c.App.Name, "Brennix");
  EXPECT_EQ(c.App.DataDir, "./data");
  EXPECT_EQ(c.Onboarding.Status, "pending");
  EXPECT_EQ(c.Monitor.Debounce, 60);
  EXPECT_EQ(c.Backup.FullSchedule, "0 2 * * *");
  EXPECT_TRUE(c.Backup.Incremental && c.Backup.Compress && c.Backup.Encrypt);
  EXPECT_EQ(c.Backup.RetryCount, 3);
  EXPECT_EQ(c.Backup.RetryIntervalSec, 10);
  EXPECT_EQ(c.Backup.RetryStrategy, "fixed");
  EXPECT_EQ(c.Backup.CacheDir, "./cache");
  EXPECT_EQ(c.Backup.CacheMinFreeMB, 1024);
  EXPECT_TRUE(c.Backup.DeleteProtection);
  EXPECT_EQ(c.Backup.DeleteRetainDays, 7);
  EXPECT_EQ(c.Storage.Mode, "platform");
  ASSERT_EQ(c.Storage.Targets.size(), 1u);
  EXPECT_EQ(c.Storage.Targets[0].Type, "local");
  EXPECT_EQ(c.Storage.Targets[0].Path, "./backup");
  EXPECT_EQ(c.Retain.FullBackups, 30);
  EXPECT_EQ(c.Retain.IncrementalBackups, 7);
  EXPECT_TRUE(c.Guard.Enable);
  EXPECT_EQ(c.Guard.Rules.RenameThreshold, 5);
  EXPECT_EQ(c.Guard.Rules.WriteStormMultiplier, 10);
  EXPECT_EQ(c.Guard.Rules.DeleteThreshold, 3);
  EXPECT_TRUE(c.Guard.Rules.ExtChange && c.Guard.Rules.CheckFileHeader);
  EXPECT_THAT(c.Source.Items, IsEmpty());
  EXPECT_THAT(c.Alert.Channels, IsEmpty());
  EXPECT_EQ(c.License.ServerURL, DefaultPlatformURL());
  EXPECT_EQ(c.Updater.UpdateURL, std::string(DefaultPlatformURL()) + "/v1/updates/check");
  EXPECT_EQ(c.Updater.Channel, "stable");
  EXPECT_TRUE(c.Updater.AutoCheck);
  EXPECT_THAT(c.Validate(), IsEmpty());
}

TEST(ClampTest, Table) {
  struct Case {
    int64_t (*fn)(int64_t);
    int64_t in, want;
  };
  const Case cases[] = {
      {NormalizeMultipartThresholdMB, 0, 64},
      {NormalizeMultipartThresholdMB, -5, 64},
      {NormalizeMultipartThresholdMB, 1, 8},
      {NormalizeMultipartThresholdMB, 3, 8},
      {NormalizeMultipartThresholdMB, 8, 8},
      {NormalizeMultipartThresholdMB, 100, 100},
      {NormalizeMultipartThresholdMB, 10240, 10240},
      {NormalizeMultipartThresholdMB, 20000, 10240},
      {NormalizeBandwidthLimitMbps, -1, 0},
      {NormalizeBandwidthLimitMbps, 0, 0},
      {NormalizeBandwidthLimitMbps, 10000, 10000},
      {NormalizeBandwidthLimitMbps, 10001, 10000},
      {NormalizeDrillSampleSize, 0, 1},
      {NormalizeDrillSampleSize, -7, 1},
      {NormalizeDrillSampleSize, 10, 10},
      {NormalizeDrillSampleSize, 11, 10},
      {NormalizeStoragePriority, -3, 0},
      {NormalizeStoragePriority, 0, 0},
      {NormalizeStoragePriority, 99, 99},
      {NormalizeStoragePriority, 150, 99},
      {NormalizeStoragePriority, INT64_MIN, 0},
      {NormalizeBandwidthLimitMbps, INT64_MAX, 10000},
      {NormalizeLockDays, -1, 0},
      {NormalizeLockDays, 0, 0},
      {NormalizeLockDays, 36500, 36500},
      {NormalizeLockDays, 36501, 36500},
      {NormalizeLockDays, INT64_MAX, 36500},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << "input " << c.in;

  BackupConfig b;
  b.MultipartThresholdMB = 3;
  EXPECT_EQ(b.EffectiveMultipartThresholdMB(), 8);
}

TEST(AccessorTest, DrillSchedule) {
  BackupConfig b;
  EXPECT_EQ(b.EffectiveDrillSchedule(), "0 3 * * 1");
  b.DrillSchedule = " \t\u3000";  // blanks, including an ideographic space
  EXPECT_EQ(b.EffectiveDrillSchedule(), "0 3 * * 1");
  b.DrillSchedule = "  0 4 * * *;0 5 * * * ";
  EXPECT_EQ(b.EffectiveDrillSchedule(), "0 4 * * *;0 5 * * *");
}

TEST(AccessorTest, OnboardingCompletedAndReviewPending) {
  OnboardingConfig o;
  o.FirstBackupVerifiedAt = "2024-05-01T10:00:00+08:00";
  o.Status = "completed";
  EXPECT_TRUE(o.Completed());
  for (const char* status : {"completed ", "Completed", "pending"}) {
    o.Status = status;
    EXPECT_FALSE(o.Completed()) << status;
  }
  o.Status = "completed";
  o.FirstBackupVerifiedAt = "  ";
  EXPECT_FALSE(o.Completed());

  PolicyReviewConfig r;
  r.SuggestedAt = "2024-05-01";
  EXPECT_TRUE(r.Pending());
  r.Resolved = true;
  EXPECT_FALSE(r.Pending());
  r.SuggestedAt = " \n ";
  for (bool resolved : {false, true}) {
    r.Resolved = resolved;
    EXPECT_FALSE(r.Pending());
  }
}

TEST(ValidateTest, ProblemTexts) {
  struct Case {
    std::string data_dir, mode;
    std::vector<std::string> want;
  };
  const std::string kDir = "app.data_dir is required";
  const std::string kMode = "storage.mode must be 'platform', 'self' or 'both'";
  const Case cases[] = {
      {"./data", "platform", {}},      {"./data", "self", {}},       {"./data", "both", {}},
      {" ", "platform", {}},  // a blank path is not a missing one
      {"./data", "Platform", {kMode}}, {"./data", " self", {kMode}}, {"./data", "", {kMode}},
      {"", "platform", {kDir}},        {"", "x", {kDir, kMode}},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    cfg.App.DataDir = c.data_dir;
    cfg.Storage.Mode = c.mode;
    EXPECT_EQ(cfg.Validate(), c.want) << "[" << c.data_dir << "] [" << c.mode << "]";
  }
}

TEST(FieldTableTest, EqualityReachesNestedListElements) {
  Config a = Default();
  a.Source.Items.push_back(SourceItem{.Type = "file", .Name = "docs"});
  a.Source.Items[0].ScheduleItems.push_back(ScheduleItem{.Time = "0 1 * * *", .Type = "full"});
  Config b = a;
  EXPECT_EQ(a, b);
  b.Source.Items[0].ScheduleItems[0].Type = "log";
  EXPECT_NE(a, b);
  b = a;
  b.Source.Items[0].Filters.Exclude.push_back("*.tmp");
  EXPECT_NE(a, b);
  b = a;
  b.Guard.Rules.DeleteThreshold = 4;
  EXPECT_NE(a, b);
}

TEST(FieldTableTest, EmptinessOfRecords) {
  PolicyReviewConfig r;
  EXPECT_TRUE(IsEmptyValue(r));
  r.IncrementalSchedules = {"0 1 * * *"};
  EXPECT_FALSE(IsEmptyValue(r));
  r = {};
  r.Resolved = true;
  EXPECT_FALSE(IsEmptyValue(r));
}

TEST(FieldTableTest, ProtectedFieldsAreTheSevenSecrets) {
  Config c = Default();
  c.Backup.EncryptionKey = "k1";
  c.Backup.EncryptionKeyPrevious = "k0";
  c.Storage.Targets[0].AccessKey = "ak";
  c.Storage.Targets[0].SecretKey = "sk";
  c.Storage.Targets.push_back(StorageTarget{.AccessKey = "ak2", .SecretKey = "sk2"});
  c.Alert.Channels.push_back(AlertChannel{.URL = "hook"});
  c.Source.Items.push_back(SourceItem{.Password = "pw"});
  c.License.DeviceToken = "tok";

  std::vector<std::string> seen;
  ForEachProtected(c, [&](std::string& v) {
    seen.push_back(v);
    v = "*" + v;
  });
  EXPECT_THAT(seen, ElementsAre("k1", "k0", "ak", "sk", "ak2", "sk2", "hook", "pw", "tok"));
  EXPECT_EQ(c.Storage.Targets[1].SecretKey, "*sk2");  // the walk hands out the real fields
}

}  // namespace
}  // namespace brennix::config
