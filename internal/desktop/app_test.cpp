// The editable configuration through the page's calls: unsaved edits, the three-way merge at
// commit time, failed commits and saves at once.
#include <condition_variable>
#include <future>
#include <thread>

#include "internal/desktop/desktop_test_util.h"

namespace brennix::desktop {
namespace {

using namespace std::chrono_literals;

class EditableConfigTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    WriteConfig(Head() + "  compress: true\n  retry_count: 1\nsource:\n  items:\n" + Item("a") +
                Item("b"));
  }
  std::string Item(const std::string& name) const {
    return "    - {type: file, name: " + name + ", paths: [" + (dir_ / name).string() + "]}\n";
  }
  static std::vector<std::string> Names(const config::Config& c) {
    std::vector<std::string> names;
    for (const auto& item : c.Source.Items) names.push_back(item.Name);
    return names;
  }
  static config::SourceItem FileItem(const std::string& name) {
    config::SourceItem item;
    item.Name = name;
    item.Type = "file";
    return item;
  }
  // A change made by the backend on its own, as the platform sync or a backend setter does.
  void BackendEdit(const std::function<void(config::Config&)>& change) {
    config::Config base = ui_->Backend().Cfg();
    config::Config edited = base;
    change(edited);
    ASSERT_FALSE(ui_->Backend().ApplyConfigEdit(&base, &edited));
  }
};

TEST_F(EditableConfigTest, UnsavedEditIsVisibleThenSavedWithTheCopyToStorage) {
  ASSERT_TRUE(Build());
  ASSERT_TRUE(Call("SetBackupCompress", "[false]").has_value());
  ASSERT_TRUE(Call("SetSkipIfUnchanged", "[true]").has_value());
  EXPECT_FALSE(ui_->cfg().Backup.Compress);
  EXPECT_TRUE(ui_->cfg().Backup.SkipIfUnchanged);
  EXPECT_TRUE(FileConfig().Backup.Compress);
  EXPECT_TRUE(ui_->Backend().Cfg().Backup.Compress);

  auto saved = Call("SaveConfig");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_TRUE(saved->is_null());
  EXPECT_FALSE(FileConfig().Backup.Compress);
  EXPECT_TRUE(FileConfig().Backup.SkipIfUnchanged);
  EXPECT_FALSE(ui_->Backend().Cfg().Backup.Compress);
  EXPECT_FALSE(ui_->cfg().Backup.Compress);

  // A save without edits still goes through the merge and starts the copy.
  ASSERT_TRUE(Call("SaveConfig").has_value());
  ui_.reset();  // joins the background copies
  EXPECT_EQ(config_copies_.load(), 2);
}

TEST_F(EditableConfigTest, PageAndBackendChangesMerge) {
  ASSERT_TRUE(Build());
  // Different fields: both kept.
  ASSERT_TRUE(Call("SetBackupCompress", "[false]").has_value());
  BackendEdit([](config::Config& c) { c.Backup.RetryCount = 5; });
  ASSERT_TRUE(Call("SaveConfig").has_value());
  auto file = FileConfig();
  EXPECT_FALSE(file.Backup.Compress);
  EXPECT_EQ(file.Backup.RetryCount, 5);
  EXPECT_EQ(ui_->cfg().Backup.RetryCount, 5);

  // The same fields: the page's unsaved value wins, and its list replaces the backend's whole.
  ASSERT_FALSE(ui_->updateEditableConfig([](config::Config& c) {
    c.Backup.RetryCount = 7;
    c.Source.Items.erase(c.Source.Items.begin());  // drops "a"
    return base::Error();
  }));
  BackendEdit([](config::Config& c) {
    c.Backup.RetryCount = 9;
    c.Source.Items.push_back(FileItem("c"));
  });
  ASSERT_TRUE(Call("SaveConfig").has_value());
  file = FileConfig();
  EXPECT_EQ(file.Backup.RetryCount, 7);
  EXPECT_EQ(Names(file), (std::vector<std::string>{"b"}));
}

TEST_F(EditableConfigTest, MergeBackKeepsUnsavedEditsAndShowsTheBackendsChange) {
  ASSERT_TRUE(Build());
  ASSERT_TRUE(Call("SetBackupCompress", "[false]").has_value());
  BackendEdit([](config::Config& c) { c.Backup.RetryCount = 4; });
  ui_->refreshEditableConfigFromBackend();
  EXPECT_EQ(ui_->cfg().Backup.RetryCount, 4);
  EXPECT_FALSE(ui_->cfg().Backup.Compress);
  EXPECT_TRUE(FileConfig().Backup.Compress);

  ASSERT_TRUE(Call("SaveConfig").has_value());
  EXPECT_FALSE(FileConfig().Backup.Compress);
  EXPECT_EQ(FileConfig().Backup.RetryCount, 4);
}

TEST_F(EditableConfigTest, FailedCommitKeepsTheEditsForTheNextSave) {
  ASSERT_TRUE(Build());
  const std::string good = testutil::ReadFile(ConfigPath());
  ASSERT_TRUE(Call("SetBackupCompress", "[false]").has_value());
  // Another process leaves a file that cannot be read.
  WriteConfig("backup: [unclosed\n");
  auto failed = Call("SaveConfig");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().message().empty());
  EXPECT_FALSE(ui_->cfg().Backup.Compress);

  WriteConfig(good);
  ASSERT_TRUE(Call("SaveConfig").has_value());
  EXPECT_FALSE(FileConfig().Backup.Compress);
  ui_.reset();
  EXPECT_EQ(config_copies_.load(), 1);  // only the save that succeeded copied
}

TEST_F(EditableConfigTest, SavesAtOnceRunInTurn) {
  // The first save stops inside the backend's reload; the configuration lock is still held
  // there, so the second save waits for it and never interleaves.
  std::mutex mu;
  std::condition_variable cv;
  bool first_in = false, release = false;
  int reloads = 0;
  hooks_.reloadHook = [&] {
    std::unique_lock lock(mu);
    if (++reloads == 1) {
      first_in = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
  };
  ASSERT_TRUE(Build());
  ASSERT_TRUE(Call("SetBackupCompress", "[false]").has_value());
  auto first = std::async(std::launch::async, [&] { return Call("SaveConfig"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_in; });
  }
  auto second = std::async(std::launch::async, [&] {
    ui_->SetBackupEncrypt(true);  // waits for the first save as well
    return Call("SaveConfig");
  });
  EXPECT_FALSE(AppTestPeer::CfgMu(*ui_).try_lock());
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(first.get().has_value());
  auto second_result = second.get();
  ASSERT_TRUE(second_result.has_value()) << second_result.error().message();
  EXPECT_EQ(reloads, 2);
  auto file = FileConfig();
  EXPECT_FALSE(file.Backup.Compress);
  EXPECT_TRUE(file.Backup.Encrypt);
}

}  // namespace
}  // namespace brennix::desktop
