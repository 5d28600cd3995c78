#include "internal/selfprotect/config_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/config/store.h"
#include "internal/logger/logger.h"
#include "internal/platform/dataprotect.h"
#include "internal/storage/local/local.h"
#include "internal/storage/s3/s3.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testfake/s3_fake.h"
#include "internal/testutil/testutil.h"

namespace brennix::selfprotect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const base::Context kCtx = base::Context::Background();

class ConfigCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());
    ASSERT_FALSE(logger::Init((dir_ / "data").string(), logger::Level::kInfo));
    path_ = (dir_ / "app" / "config.yaml").string();
    local_ = std::make_shared<storage::local::LocalStorage>((dir_ / "local").string());
    cos_ = std::make_shared<storagetest::MemoryStorage>(nullptr, "cos");
    const auto& o = fake_.options();
    s3_ = storage::s3::New(o.access_key, o.secret_key, "bk", o.region, fake_.Endpoint());
  }
  void TearDown() override {
    logger::Close();
    platform::SetMachineKeyPath("");
  }

  std::string Log() { return testutil::ReadFile(dir_ / "data" / "logs" / "brennix.log"); }

  // The file form of a configuration named name, with a secret protected under the key in
  // effect, as a save on some machine writes it.
  std::string ConfigBytes(const std::string& name) {
    config::Config c = config::Default();
    c.App.Name = name;
    c.License.DeviceToken = "token-of-" + name;
    const std::string p = (dir_ / ("made-" + name + ".yaml")).string();
    EXPECT_FALSE(config::Save(p, c));
    return testutil::ReadFile(p);
  }
  std::string Name(const std::string& path) {
    auto c = config::Load(path);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? c->App.Name : "";
  }

  testutil::TempDir dir_;
  std::string path_;
  testfake::FakeS3Server fake_;
  std::shared_ptr<storage::Storage> local_;
  std::shared_ptr<storagetest::MemoryStorage> cos_;
  std::shared_ptr<storage::Storage> s3_;
};

TEST_F(ConfigCopyTest, ObjectKey) {
  EXPECT_EQ(ConfigObjectKey(""), "/_system/config.yaml");
  EXPECT_EQ(ConfigObjectKey("tenants/a"), "tenants/a/_system/config.yaml");
}

TEST_F(ConfigCopyTest, CopyGoesToTheFirstNonLocalStorageThatAcceptsIt) {
  testutil::WriteFile(dir_ / "app-config.yaml", "app:\n    name: Shop\n");
  const std::string file = (dir_ / "app-config.yaml").string();

  BackupConfig(kCtx, file, {local_, cos_, s3_}, "tenants/a");
  EXPECT_EQ(cos_->Get("tenants/a/_system/config.yaml"), "app:\n    name: Shop\n");
  EXPECT_TRUE(fake_.Requests("PutObject").empty());
  EXPECT_FALSE(fs::exists(dir_ / "local" / "tenants"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 配置已备份到 cos"));

  // A refusing storage is logged and the next one takes the copy.
  fake_.InjectFault(testfake::Fault("PutObject", testfake::FaultKind::kStatus, 500));
  auto cos2 = std::make_shared<storagetest::MemoryStorage>(nullptr, "cos");
  BackupConfig(kCtx, file, {s3_, cos2}, "");
  EXPECT_EQ(cos2->Get("/_system/config.yaml"), "app:\n    name: Shop\n");
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 配置备份到 s3 失败: "));

  // An unreadable file is only a warning.
  BackupConfig(kCtx, (dir_ / "missing.yaml").string(), {cos_}, "");
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 读取配置文件失败: "));
}

TEST_F(ConfigCopyTest, LocalStoragesOnlyDoNothing) {
  const std::string before = Log();
  testutil::WriteFile(dir_ / "c.yaml", "x: 1\n");
  BackupConfig(kCtx, (dir_ / "c.yaml").string(), {local_}, "");
  EXPECT_EQ(Log(), before);
  EXPECT_FALSE(fs::exists(dir_ / "local" / "_system"));

  // A copy lying in a local target is never taken either.
  fs::create_directories(dir_ / "local" / "_system");
  testutil::WriteFile(dir_ / "local" / "_system" / "config.yaml", ConfigBytes("Local"));
  base::Error err = RestoreConfig(kCtx, path_, {local_}, "");
  EXPECT_EQ(err.message(), "所有存储后端均无可用配置备份");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigCopyTest, RestoreTakesTheFirstNonEmptyCopyAndKeepsTheOldFile) {
  ASSERT_FALSE(config::ReplaceFileBytes(path_, ConfigBytes("Current")));
  const std::string current = testutil::ReadFile(path_);
  cos_->Put("p/_system/config.yaml", "");
  fake_.PutObject("bk", "p/_system/config.yaml", ConfigBytes("FromS3"));

  ASSERT_FALSE(RestoreConfig(kCtx, path_, {local_, cos_, s3_}, "p"));
  EXPECT_EQ(Name(path_), "FromS3");
  EXPECT_EQ(testutil::ReadFile(path_ + ".bak"), current);
#ifndef _WIN32  // permission bits are Linux's
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(path_ + ".bak").permissions(), fs::perms(0600));
#endif
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 配置已从 s3 恢复"));

  // Into a folder that does not exist yet.
  const std::string fresh = (dir_ / "new" / "deep" / "config.yaml").string();
  ASSERT_FALSE(RestoreConfig(kCtx, fresh, {s3_}, "p"));
  EXPECT_EQ(Name(fresh), "FromS3");
  EXPECT_FALSE(fs::exists(fresh + ".bak"));
}

TEST_F(ConfigCopyTest, CopiesThisMachineCannotRunOnAreRefused) {
  ASSERT_FALSE(config::ReplaceFileBytes(path_, ConfigBytes("Current")));
  const std::string current = testutil::ReadFile(path_);

  // A copy from another machine: its secrets were protected under another key.
#ifdef _WIN32
  // Windows keeps the machine's key out of a test's reach: a token that this machine's key does
  // not open is made by damaging one that it does.
  std::string foreign = ConfigBytes("Foreign");
  const size_t token_end = foreign.find('\n', foreign.find("device_token: dpapi:"));
  ASSERT_NE(token_end, std::string::npos);
  char& c = foreign[token_end - 8];
  c = c == 'A' ? 'B' : 'A';
#else
  platform::SetMachineKeyPath((dir_ / "elsewhere" / "machine.key").string());
  const std::string foreign = ConfigBytes("Foreign");
  platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());
#endif

  struct Case {
    std::string name, copy, reason;
  } cases[] = {
      {"corrupt", "backup: [unclosed\n", "cos 上的配置备份无法使用: "},
      {"wrong type", "backup:\n    retry_count: many\n", "retry_count"},
      {"another machine", foreign, "load device token: DPAPI unprotect failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cos_->Put("/_system/config.yaml", c.copy);
    base::Error err = RestoreConfig(kCtx, path_, {cos_}, "");
    EXPECT_THAT(err.message(), StartsWith("所有存储后端均无可用配置备份: "));
    EXPECT_THAT(err.message(), HasSubstr(c.reason));
    EXPECT_EQ(testutil::ReadFile(path_), current);
    EXPECT_FALSE(fs::exists(path_ + ".bak"));
  }

  // A usable copy further down the list is taken over a refused one.
  fake_.PutObject("bk", "/_system/config.yaml", ConfigBytes("Good"));
  ASSERT_FALSE(RestoreConfig(kCtx, path_, {cos_, s3_}, ""));
  EXPECT_EQ(Name(path_), "Good");
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] cos 上的配置备份无法使用: "));
}

// A save in another process holds the store's locks while the restore comes in: the restore
// waits, then replaces the saved file and keeps it as ".bak", so neither change is lost.
TEST_F(ConfigCopyTest, RestoreWaitsForASaveInAnotherProcess) {
  ASSERT_FALSE(config::ReplaceFileBytes(path_, ConfigBytes("Before")));
  cos_->Put("/_system/config.yaml", ConfigBytes("FromCloud"));
  const fs::path inside = dir_ / "inside", go = dir_ / "go";

  auto child = testutil::ChildProcess::Start([&] {
    auto r = config::Update(path_, [&](config::Config c) -> base::Result<config::Config> {
      testutil::WriteFile(inside, "");
      for (int i = 0; i < 1000 && !fs::exists(go); ++i) std::this_thread::sleep_for(10ms);
      c.App.Name = "Edited";
      return c;
    });
    return r ? 0 : 1;
  });
  for (int i = 0; i < 1000 && !fs::exists(inside); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(inside));

  std::atomic<bool> done{false};
  base::Error restore_err;
  std::thread restore([&] {
    restore_err = RestoreConfig(kCtx, path_, {cos_}, "");
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "the restore did not wait for the save";
  testutil::WriteFile(go, "");
  restore.join();
  ASSERT_EQ(child.Wait(), 0) << child.output();

  ASSERT_FALSE(restore_err) << restore_err.message();
  EXPECT_EQ(Name(path_), "FromCloud");
  EXPECT_EQ(Name(path_ + ".bak"), "Edited");
}

}  // namespace
}  // namespace brennix::selfprotect
