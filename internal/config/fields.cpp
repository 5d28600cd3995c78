// Equality of the configuration records, field by field through their tables.
#include "internal/config/fields.h"

namespace brennix::config {

#define BRENNIX_CONFIG_EQ(T) \
  bool operator==(const T& a, const T& b) { return ValuesEqual(a, b); }
BRENNIX_CONFIG_EQ(PolicyReviewConfig)
BRENNIX_CONFIG_EQ(AppConfig)
BRENNIX_CONFIG_EQ(OnboardingConfig)
BRENNIX_CONFIG_EQ(MonitorConfig)
BRENNIX_CONFIG_EQ(BackupConfig)
BRENNIX_CONFIG_EQ(StorageTarget)
BRENNIX_CONFIG_EQ(StorageConfig)
BRENNIX_CONFIG_EQ(RetainConfig)
BRENNIX_CONFIG_EQ(GuardRules)
BRENNIX_CONFIG_EQ(GuardConfig)
BRENNIX_CONFIG_EQ(AlertChannel)
BRENNIX_CONFIG_EQ(AlertConfig)
BRENNIX_CONFIG_EQ(ScheduleItem)
BRENNIX_CONFIG_EQ(Filters)
BRENNIX_CONFIG_EQ(SourceItem)
BRENNIX_CONFIG_EQ(SourceConfig)
BRENNIX_CONFIG_EQ(LicenseConfig)
BRENNIX_CONFIG_EQ(AccountConfig)
BRENNIX_CONFIG_EQ(UpdaterConfig)
BRENNIX_CONFIG_EQ(Config)
#undef BRENNIX_CONFIG_EQ

}  // namespace brennix::config
