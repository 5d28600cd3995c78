/*
 * Checks key handling on real files below the test directory: two starts racing to create the
 * first key, a backup restored after its key was rotated out of the configuration, and the
 * archive's treatment of duplicates and of a damaged file. The first two tests drive a whole App,
 * while the last calls the archive functions directly. Results are mostly read back from disk, so
 * what was saved is tested as well as what is in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/app/app_test_util.h"
#include "internal/app/key_archive.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "pkg/crypto/crypto.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;

TEST_F(AppTest, TwoProcessesStartingTogetherShareOneGeneratedKey) {
  // Encryption on by default and no key yet: whichever start saves first, both use its key.
  WriteConfig("app:\n  data_dir: data\nstorage:\n  mode: self\n");
  // Each child reports through its exit value and a file of its own, which the parent reads once
  // both have run.
  ASSERT_TRUE(testutil::RunChildrenTogether(2, [&](int i) -> std::function<int()> {
    return [this, i] {
      auto app = New(ConfigPath(), hooks_);
      if (!app) return 1;
      auto key = crypto::KeyFromHex((*app)->Cfg().Backup.EncryptionKey);
      if (!key) return 1;
      testutil::WriteFile(dir_ / ("child" + std::to_string(i)), crypto::KeyFingerprint(*key));
      return 0;
    };
  }));
  // The key is loaded afresh from disk: a child that had kept a key of its own instead of the
  // saved one would show a different fingerprint below.
  auto saved = config::Load(ConfigPath());
  ASSERT_TRUE(saved.has_value());
  auto key = crypto::KeyFromHex(saved->Backup.EncryptionKey);
  ASSERT_TRUE(key && key->size() == 32);
  EXPECT_EQ(testutil::ReadFile(dir_ / "child0"), crypto::KeyFingerprint(*key));
  EXPECT_EQ(testutil::ReadFile(dir_ / "child1"), crypto::KeyFingerprint(*key));
}

TEST_F(AppTest, ABackupUnderAKeyThatLeftTheConfigurationStillRestores) {
  const std::string k1 = std::string(64, '1');
  const std::string k2 = std::string(64, '2');
  const std::string k3 = std::string(64, '3');
  fs::create_directories(dir_ / "files");
  testutil::WriteFile(dir_ / "files" / "a.txt", "secret text");
  WriteConfig(
      "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: true\n"
      "  encryption_key: " +
      k1 +
      "\nstorage:\n  mode: self\n  targets:\n"
      "    - {type: local, path: " +
      (dir_ / "store").string() +
      "}\n"
      "source:\n  items:\n    - {type: file, name: docs, paths: [" +
      (dir_ / "files").string() + "]}\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto run = AppTestPeer::Engine(*app)->ExecuteBackupWithOptions(
      base::Context::Background(), *AppTestPeer::Sources(*app)[0], "full",
      backup::ExecuteOptions{.Force = true});
  ASSERT_FALSE(run.err) << run.err.message();
  const std::string object = run.result.Files.at(0).StorageKey;

  // Two rotations: k1 leaves the configuration's one previous-key slot.
  for (const auto& [current, previous] :
       std::vector<std::pair<std::string, std::string>>{{k2, k1}, {k3, k2}}) {
    // The first pass leaves k2 current and k1 previous, so no key has left yet. The second leaves
    // k3 and k2, and only then does k1 drop out and have to be archived.
    config::Config base = app->Cfg();
    config::Config edited = config::Clone(base);
    edited.Backup.EncryptionKey = current;
    edited.Backup.EncryptionKeyPrevious = previous;
    ASSERT_FALSE(app->ApplyConfigEdit(&base, &edited));
  }
  EXPECT_EQ(app->Cfg().Backup.EncryptionKeyPrevious, k2);

  // The configuration now holds only k3 and k2, so this restore depends on k1 coming from the
  // archive.
  ASSERT_FALSE(AppTestPeer::Engine(*app)->Restore(base::Context::Background(), object,
                                                  (dir_ / "restored").string()));
  std::string restored;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "restored")) {
    if (e.path().filename() == "a.txt") restored = testutil::ReadFile(e.path());
  }
  EXPECT_EQ(restored, "secret text");

  const fs::path archive = dir_ / "data" / kKeyArchiveFile;
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testutil::ReadFile(archive);
  EXPECT_EQ(text.find(k1), std::string::npos);
  auto archived = ArchivedKeys((dir_ / "data").string());
  // Only k1 may be here, since k2 and k3 are still held by the configuration.
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0], *crypto::KeyFromHex(k1));
  app->Shutdown();
}

TEST_F(AppTest, KeyArchiveKeepsEachKeyOnceAndSetsABrokenFileAside) {
  const std::string data = (dir_ / "data").string();
  fs::create_directories(data);
  testutil::WriteFile(dir_ / "data" / kKeyArchiveFile, "{not json");
  const std::string k = std::string(64, 'a');
  // The list names one key twice, the second time in upper case between spaces, plus a blank and a
  // text that is not hexadecimal. One entry must result, and the repeated call must not add
  // another.
  ASSERT_FALSE(ArchiveKeys(data, {k, " " + base::ToUpper(k) + " ", "", "zz"}));
  ASSERT_FALSE(ArchiveKeys(data, {k}));
  EXPECT_EQ(ArchivedKeys(data).size(), 1u);
  int broken = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "data")) {
    if (e.path().filename().string().starts_with(std::string(kKeyArchiveFile) + ".broken-")) {
      ++broken;
      EXPECT_EQ(testutil::ReadFile(e.path()), "{not json");
    }
  }
  // Exactly one file was set aside, with its content intact, so the second call found a readable
  // archive.
  EXPECT_EQ(broken, 1);
}

}  // namespace
}  // namespace brennix::app
