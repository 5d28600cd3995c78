#include "internal/config/config.h"

#include "internal/base/strings.h"

#ifndef BRENNIX_PLATFORM_URL
#define BRENNIX_PLATFORM_URL "https://platform.brennix.invalid"
#endif

namespace brennix::config {

std::string_view DefaultPlatformURL() { return BRENNIX_PLATFORM_URL; }

std::string DefaultUpdateURL() { return std::string(DefaultPlatformURL()) + "/v1/updates/check"; }

Config Default() {
  Config c;
  c.App.Name = "Brennix";
  c.App.DataDir = "./data";

  c.Onboarding.Status = "pending";

  c.Monitor.Debounce = 60;

  BackupConfig& b = c.Backup;
  b.FullSchedule = "0 2 * * *";
  b.Incremental = true;
  b.Compress = true;
  b.Encrypt = true;
  b.RetryCount = 3;
  b.RetryIntervalSec = 10;
  b.RetryStrategy = "fixed";
  b.RetryMaxIntervalSec = 0;
  b.CacheDir = "./cache";
  b.CacheMinFreeMB = 1024;
  b.SkipIfUnchanged = false;
  b.DrillEnabled = false;
  b.DeleteProtection = true;
  b.DeleteRetainDays = 7;

  c.Storage.Mode = "platform";
  c.Storage.Targets = {StorageTarget{.Type = "local", .Path = "./backup"}};

  c.Retain.FullBackups = 30;
  c.Retain.IncrementalBackups = 7;

  c.Guard.Enable = true;
  c.Guard.Rules = GuardRules{.RenameThreshold = 5,
                             .ExtChange = true,
                             .WriteStormMultiplier = 10,
                             .CheckFileHeader = true,
                             .DeleteThreshold = 3};

  c.License.ServerURL = std::string(DefaultPlatformURL());

  c.Updater.UpdateURL = DefaultUpdateURL();
  c.Updater.Channel = "stable";
  c.Updater.AutoCheck = true;
  return c;
}

std::vector<std::string> Config::Validate() const {
  std::vector<std::string> problems;
  // Only the empty text fails: blanks are a (strange) path, not a missing one.
  if (App.DataDir.empty()) problems.emplace_back("app.data_dir is required");
  if (Storage.Mode != "platform" && Storage.Mode != "self" && Storage.Mode != "both") {
    problems.emplace_back("storage.mode must be 'platform', 'self' or 'both'");
  }
  return problems;
}

bool PolicyReviewConfig::Pending() const {
  return !base::TrimSpace(SuggestedAt).empty() && !Resolved;
}

bool OnboardingConfig::Completed() const {
  return Status == "completed" && !base::TrimSpace(FirstBackupVerifiedAt).empty();
}

int64_t BackupConfig::EffectiveMultipartThresholdMB() const {
  return NormalizeMultipartThresholdMB(MultipartThresholdMB);
}

std::string BackupConfig::EffectiveDrillSchedule() const {
  std::string s = base::TrimSpace(DrillSchedule);
  if (s.empty()) return std::string(kDefaultDrillSchedule);
  return s;
}

int64_t NormalizeMultipartThresholdMB(int64_t mb) {
  if (mb <= 0) return 64;
  if (mb < 8) return 8;
  if (mb > 10240) return 10240;
  return mb;
}

int64_t NormalizeBandwidthLimitMbps(int64_t mbps) {
  if (mbps <= 0) return 0;
  if (mbps > 10000) return 10000;
  return mbps;
}

int64_t NormalizeDrillSampleSize(int64_t n) {
  if (n <= 0) return 1;
  if (n > 10) return 10;
  return n;
}

int64_t NormalizeStoragePriority(int64_t p) {
  if (p < 0) return 0;
  if (p > 99) return 99;
  return p;
}

int64_t NormalizeLockDays(int64_t days) {
  if (days <= 0) return 0;
  if (days > 36500) return 36500;
  return days;
}

BackupWindow BackupConfig::EffectiveWindow() const {
  ClockMinutes start = ParseClockMinutes(BackupWindowStart);
  ClockMinutes end = ParseClockMinutes(BackupWindowEnd);
  if (!start.ok || !end.ok) return {};
  return BackupWindow{.Start = start.minutes,
                      .End = end.minutes,
                      .Enabled = true,
                      .AllDay = start.minutes == end.minutes,
                      .Enforced = BackupWindowEnforced};
}

}  // namespace brennix::config
