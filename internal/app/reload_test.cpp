/*
 * Drives the App through configuration changes and checks which parts are replaced, which survive
 * and what ends up in the file. Tests either rewrite the file and call Reload directly, or change
 * a clone of the running configuration and pass it with its base to ApplyConfigEdit, which saves,
 * reloads and puts the file back when the reload fails. Pointers to the engine and queue taken
 * beforehand show whether a reload swapped them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/app/app_test_util.h"
#include "internal/config/store.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;

// Lines to append to Head(). Tests use n as a fingerprint: the number of storages tells which
// configuration is in effect.
std::string LocalTargets(const fs::path& root, int n) {
  std::string out = "  targets:\n";
  for (int i = 0; i < n; ++i) {
    out += "    - {type: local, path: " + (root / ("t" + std::to_string(i))).string() + "}\n";
  }
  return out;
}

TEST_F(AppTest, StoragesReadDuringReloadsAreWholeLists) {
  WriteConfig(Head() + LocalTargets(dir_.path(), 5));
  auto app = MustNew();
  ASSERT_TRUE(app);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto list = app->Storages();
        // A reload that filled the list in place would let a reader see a length in between, such
        // as 0 or 3, or a null entry.
        bool whole = list.size() == 5 || list.size() == 2;
        for (const auto& s : list) whole = whole && s != nullptr;
        if (!whole) ++bad;
        ++reads;
      }
    });
  }
  // The App starts with five targets and even rounds write two, so each reload really changes the
  // list.
  for (int i = 0; i < 6; ++i) {
    WriteConfig(Head() + LocalTargets(dir_.path(), i % 2 == 0 ? 2 : 5));
    ASSERT_FALSE(app->Reload());
    EXPECT_EQ(app->Storages().size(), i % 2 == 0 ? 2u : 5u);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // Guards against a pass in which the readers never got to run.
  EXPECT_GT(reads, 0);
  app->Shutdown();
}

TEST_F(AppTest, EditAddingASourceAndATargetIsSavedReloadedAndBacksUp) {
  WriteConfig(Head());
  auto app = MustNew();
  ASSERT_TRUE(app);
  fs::create_directories(dir_ / "files");
  testutil::WriteFile(dir_ / "files" / "a.txt", "hello");

  config::Config base = app->Cfg();
  // base stays as the edit found it, since the merge with the file needs both; changes go into the
  // clone.
  config::Config edited = config::Clone(base);
  edited.Storage.Targets.clear();
  edited.Source.Items.push_back(
      config::SourceItem{.Type = "file", .Name = "docs", .Paths = {(dir_ / "files").string()}});
  edited.Storage.Targets.push_back(
      config::StorageTarget{.Type = "local", .Path = (dir_ / "store").string()});
  ASSERT_FALSE(app->ApplyConfigEdit(&base, &edited));

  auto saved = config::Load(ConfigPath());
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->Source.Items.size(), 1u);
  EXPECT_EQ(saved->Source.Items[0].Name, "docs");
  ASSERT_EQ(app->Storages().size(), 1u);
  EXPECT_EQ(storage::storageMetadata(*app->Storages()[0]).Prefix, (dir_ / "store").string());

  auto sources = AppTestPeer::Sources(*app);
  ASSERT_EQ(sources.size(), 1u);
  auto run = AppTestPeer::Engine(*app)->ExecuteBackupWithOptions(
      base::Context::Background(), *sources[0], "full", backup::ExecuteOptions{.Force = true});
  ASSERT_FALSE(run.err) << run.err.message();
  ASSERT_EQ(run.result.Files.size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "store" / run.result.Files[0].StorageKey));
  EXPECT_NE(LogText().find("后台配置已生效: 1 个数据源, 1 个存储后端"), std::string::npos);
  app->Shutdown();
}

TEST_F(AppTest, EditTheEngineCannotBeBuiltFromIsTakenBack) {
  WriteConfig(Head() + LocalTargets(dir_.path(), 1));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string before = testutil::ReadFile(ConfigPath());
  auto engine_before = AppTestPeer::Engine(*app);

  config::Config base = app->Cfg();
  config::Config edited = config::Clone(base);
  edited.Backup.Encrypt = true;
  edited.Backup.EncryptionKey = "not-a-key";
  // The storages are rebuilt before the engine, so by the time the bad key fails the list has
  // already been replaced. Clearing the targets makes the one storage checked below proof that it
  // was put back.
  edited.Storage.Targets.clear();
  base::Error err = app->ApplyConfigEdit(&base, &edited);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with(
      "重建引擎失败: 配置中的加密密钥无效，请恢复原始密钥后再启动加密备份: "))
      << err.message();
  // The file is as it was, and the running parts are the previous ones.
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), before);
  // The same pointer, not an equal engine: the rollback returns the old parts and builds no new
  // ones.
  EXPECT_EQ(AppTestPeer::Engine(*app), engine_before);
  EXPECT_FALSE(app->Cfg().Backup.Encrypt);
  EXPECT_EQ(app->Storages().size(), 1u);
  // And the next start works.
  app->Shutdown();
  app.reset();
  EXPECT_TRUE(MustNew());
}

TEST_F(AppTest, EditsOfDifferentFieldsFromTwoProcessesBothLand) {
  WriteConfig(Head());
  // Both processes take their copy before either edits; each changes its own field.
  ASSERT_TRUE(testutil::RunChildrenTogether(2, [&](int i) -> std::function<int()> {
    auto app = New(ConfigPath(), hooks_);
    if (!app) return nullptr;
    std::shared_ptr<App> held(std::move(*app));
    auto base_cfg = std::make_shared<config::Config>(held->Cfg());
    auto edited = std::make_shared<config::Config>(config::Clone(*base_cfg));
    if (i == 0) edited->Retain.FullBackups = 12;
    if (i == 1) edited->Storage.Prefix = "office";
    // The closure outlives this function, so it holds the App and both configurations through
    // shared pointers. It returns 0 when the edit was saved.
    return [held, base_cfg, edited] {
      return held->ApplyConfigEdit(base_cfg.get(), edited.get()) ? 1 : 0;
    };
  }));
  auto saved = config::Load(ConfigPath());
  ASSERT_TRUE(saved.has_value());
  // The process that saves second has a base without the first one's change; merging with the
  // latest file keeps both.
  EXPECT_EQ(saved->Retain.FullBackups, 12);
  EXPECT_EQ(saved->Storage.Prefix, "office");
}

TEST_F(AppTest, ReloadLeavesAQueuedBackupWithItsEngine) {
  WriteConfig(Head() + LocalTargets(dir_.path(), 1));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto old_engine = AppTestPeer::Engine(*app);
  auto old_queue = AppTestPeer::Queue(*app);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> cancelled{false};
  std::atomic<size_t> storages_seen{0};
  std::atomic<bool> finished{false};
  // The task blocks until released, which keeps the old queue busy across the reload. The engine
  // is captured by value, so the task keeps it alive.
  old_queue->Push(backup::Task{.ID = "t",
                               .SourceName = "docs",
                               .BackupType = "full",
                               .CreatedAt = base::Time::Now(),
                               .Execute = [&, engine = old_engine](const base::Context& ctx) {
                                 started.set_value();
                                 released.wait();
                                 storages_seen = engine->settings().storages.size();
                                 cancelled = ctx.Done();
                                 finished = true;
                                 return base::Error();
                               }});
  // The reload must find the task running, not waiting in the queue.
  started.get_future().wait();
  WriteConfig(Head() + LocalTargets(dir_.path(), 3));
  // Returning here while the task is still blocked shows that Reload doesn't wait for it.
  ASSERT_FALSE(app->Reload());
  EXPECT_NE(AppTestPeer::Engine(*app), old_engine);
  EXPECT_NE(AppTestPeer::Queue(*app), old_queue);
  EXPECT_EQ(AppTestPeer::Engine(*app)->settings().storages.size(), 3u);
  old_queue.reset();  // the App keeps the replaced queue while it works
  release.set_value();
  // A stop cancels what runs: the old queue's task is let finish first.
  ASSERT_TRUE(testutil::Eventually([&] { return finished.load(); }));
  app->Shutdown();
  app.reset();
  // One storage is the old configuration's count; the new engine has three.
  EXPECT_EQ(storages_seen, 1u);
  EXPECT_FALSE(cancelled);
}

TEST_F(AppTest, UnreadableFileAtReloadChangesNothing) {
  WriteConfig(Head() + LocalTargets(dir_.path(), 2));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto engine = AppTestPeer::Engine(*app);
  // The bracket is left open, so the YAML can't be parsed. Reload stops at loading, before it
  // halts the scheduler or touches a part.
  WriteConfig("storage: [broken\n");
  base::Error err = app->Reload();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("重新加载配置失败: ")) << err.message();
  EXPECT_EQ(AppTestPeer::Engine(*app), engine);
  EXPECT_EQ(app->Storages().size(), 2u);
  app->Shutdown();
}

}  // namespace
}  // namespace brennix::app
