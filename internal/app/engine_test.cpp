/*
 * Each test writes a YAML configuration, lets MustNew build an App from it, and checks what the
 * App derived or did. AppTestPeer exposes the engine's settings and the source list, so the
 * option-building code is checked without running a backup. The configuration has to be written
 * before MustNew, because engine and sources are built at that moment. The later tests go through
 * the App's own calls: a run that clears old upload checkpoints, and key generation that leaves
 * the configuration file alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/app/app_test_util.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int64_t kMiB = 1024 * 1024;

TEST_F(AppTest, EngineOptionsFollowTheConfiguration) {
  struct Case {
    std::string name;
    std::string yaml;  // after "app:" and the data directory
    // Expected for full and incremental backups alike, since the engine gets one count for both.
    int retain;
    backup::RetryPolicy retry;
    int64_t multipart_threshold;
    // Whether a bandwidth limiter exists at all; its rate is not compared.
    bool limited;
    int64_t cache_floor;
    int64_t quota;
    bool platform;
  };
  // The ftp items build no source, yet their retain still counts: 14 and 60 give 60, ahead of
  // full_backups 30, and 5000 is cut to 999. Strategy names are case-sensitive, so "Linear" falls
  // back to fixed, and a retry count of -2 becomes 0. A multipart threshold of 4 MB is raised to
  // 8. The last case leaves keys out to pin their defaults, such as 3 retries and a 1024 MiB cache
  // floor.
  const std::vector<Case> cases = {
      {"odd values",
       "backup:\n  encrypt: false\n  retry_count: -2\n  retry_interval_sec: 0\n"
       "  retry_strategy: Linear\n  multipart_threshold_mb: 0\n  cache_min_free_mb: 0\n"
       "storage:\n  mode: self\nretain:\n  full_backups: 30\n"
       "source:\n  items:\n    - {type: ftp, name: a, retain: 14}\n"
       "    - {type: ftp, name: b, retain: 60}\n",
       60,
       {0, seconds(10), "fixed", {}},
       64 * kMiB,
       false,
       0,
       0,
       false},
      {"bounds",
       "backup:\n  encrypt: false\n  retry_count: 2\n  retry_interval_sec: 5\n"
       "  retry_strategy: exponential\n  retry_max_interval_sec: 60\n"
       "  multipart_threshold_mb: 4\n  bandwidth_limit_mbps: 20000\n  cache_min_free_mb: 100\n"
       "storage:\n  mode: both\n  quota_mb: 10\n"
       "source:\n  items:\n    - {type: ftp, name: a, retain: 5000}\n",
       999,
       {2, seconds(5), "exponential", seconds(60)},
       8 * kMiB,
       true,
       100 * kMiB,
       10 * kMiB,
       true},
      {"no retention anywhere",
       "backup:\n  encrypt: false\n  retry_strategy: linear\nstorage:\n  mode: platform\n"
       "retain:\n  full_backups: 0\n",
       30,
       {3, seconds(10), "linear", {}},
       64 * kMiB,
       false,
       1024 * kMiB,
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("app:\n  data_dir: data\n" + c.yaml);
    auto app = MustNew();
    ASSERT_TRUE(app);
    const auto& s = AppTestPeer::Engine(*app)->settings();
    EXPECT_EQ(s.retainFull, c.retain);
    EXPECT_EQ(s.retainIncr, c.retain);
    EXPECT_EQ(s.retryCount, c.retry.MaxRetries);
    EXPECT_EQ(s.retryPolicy.Interval, c.retry.Interval);
    EXPECT_EQ(s.retryPolicy.Strategy, c.retry.Strategy);
    EXPECT_EQ(s.retryPolicy.MaxInterval, c.retry.MaxInterval);
    EXPECT_EQ(s.multipartThreshold, c.multipart_threshold);
    // Present because data_dir is set; with a blank one the multipart option is not passed.
    EXPECT_NE(s.multipartCheckpoint, nullptr);
    EXPECT_EQ(s.bandwidth != nullptr, c.limited);
    EXPECT_EQ(s.cacheMinFreeBytes, c.cache_floor);
    EXPECT_EQ(s.maxStorageBytes, c.quota);
    EXPECT_EQ(s.platformMode, c.platform);
    EXPECT_EQ(s.onProgress != nullptr, true);
    EXPECT_NE(s.chainBreaks, nullptr);
    app->Shutdown();
  }
}

// "File" matches no known type, so five items yield four sources and four retention entries. Both
// lists skip the same item, which lets one index address a source and its entry below.
TEST_F(AppTest, SourceRetentionAndKinds) {
  WriteConfig(Head() +
              "source:\n  items:\n"
              "    - {type: file, name: docs, paths: [/nonexistent], retain: 14}\n"
              "    - {type: File, name: odd}\n"
              "    - {type: file, name: big, paths: [/nonexistent], retain: 5000}\n"
              "    - {type: sqlserver, name: db, databases: [sales]}\n"
              "    - {type: sqlserver, name: db2, server: SQL1, instance: INST, "
              "databases: [a/b], retain: 3}\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto sources = AppTestPeer::Sources(*app);
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0]->Type(), "file");
  EXPECT_EQ(sources[2]->Type(), "sqlserver");
  EXPECT_EQ(AppTestPeer::SourceRetain(*app, "docs"), 14);
  EXPECT_EQ(AppTestPeer::SourceRetain(*app, "big"), 999);
  EXPECT_EQ(AppTestPeer::SourceRetain(*app, "db"), 0);
  EXPECT_EQ(AppTestPeer::SourceRetain(*app, "DOCS"), 0);
  // Retention knows each source's backups by the names the source itself writes.
  const auto& owners = AppTestPeer::Engine(*app)->settings().sourceRetention;
  ASSERT_TRUE(owners.has_value());
  ASSERT_EQ(owners->size(), 4u);
  EXPECT_EQ((*owners)[1].Full, 999);
  // Zero means the item sets no retain of its own.
  EXPECT_EQ((*owners)[2].Full, 0);
  EXPECT_EQ((*owners)[3].Incr, 3);
  for (size_t i : {2u, 3u}) {
    auto* sql = dynamic_cast<datasource::DifferentialChainSource*>(sources[i].get());
    ASSERT_NE(sql, nullptr);
    const auto& o = (*owners)[i];
    ASSERT_EQ(o.Databases.size(), 1u);
    // The engine's database part and tag must rebuild the exact prefix the source reports, also
    // for "a/b" and a named instance; otherwise clean-up would not match backups to their source.
    EXPECT_EQ(sql->RequiredFullBackupPrefixes(),
              std::vector<std::string>{o.Databases[0] + "_full_" + o.SQLTag + "_"});
  }
  EXPECT_NE(LogText().find("未知备份源类型: File"), std::string::npos);
  app->Shutdown();
}

TEST_F(AppTest, RunContextPrunesStaleUploadCheckpointsOnce) {
  WriteConfig(Head());
  const fs::path dir = dir_ / "data" / "upload-checkpoints";
  fs::create_directories(dir);
  testutil::WriteFile(dir / "old.json", "{}");
  testutil::WriteFile(dir / "fresh.json", "{}");
  // A returned error counts as true, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(
      testutil::SetModTime(dir / "old.json", base::Time::Now() - std::chrono::hours(8 * 24)));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // RunContext blocks until its context is cancelled, hence the second thread. Checks before
  // cancel() use EXPECT, since an early return would leave the future's destructor waiting for a
  // run still going.
  auto done = std::async(std::launch::async, [&] { return app->RunContext(ctx); });
  // Polls for about five seconds at most, 500 rounds of 10 ms.
  for (int i = 0; i < 500 && fs::exists(dir / "old.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(dir / "old.json"));
  EXPECT_TRUE(fs::exists(dir / "fresh.json"));
  cancel();
  EXPECT_FALSE(done.get());
}

TEST_F(AppTest, GeneratedKeysAreFreshAndNotStored) {
  WriteConfig(Head());
  auto app = MustNew();
  ASSERT_TRUE(app);
  // Read after start-up, so that only a write by GenerateNewKey could make the later comparison
  // fail.
  const std::string before = testutil::ReadFile(ConfigPath());
  auto a = app->GenerateNewKey();
  auto b = app->GenerateNewKey();
  ASSERT_TRUE(a && b);
  // 32 bytes in hex, two digits each.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), before);
  EXPECT_NE(LogText().find("已生成新加密密钥"), std::string::npos);
  app->Shutdown();
}

}  // namespace
}  // namespace brennix::app
