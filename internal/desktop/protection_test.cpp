// The deletion, key and drill bindings through the page's calls: two local targets, the real
// engine, the test shell's dialogs and clipboard.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/strings.h"
#include "internal/desktop/desktop_test_util.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the deletion, key and drill bindings against two folders that act as storages and checks
// both the JSON replies and what is left on disk. Configure writes the settings, Start builds the
// application and attaches the test window, and Call then takes a method name with its arguments
// as a JSON array. Several tests compare two states: the editable copy in ui_->cfg() and the saved
// file read by FileConfig(). The steps within a test build on one another, so their order matters.
const std::string kFull = "nightly/20261210/Sales_full_20261210_010000.bak";
// Both keys have the required 64 hexadecimal digits and differ in every one, so a mix-up shows at
// once.
const std::string kKeyA = std::string(64, 'a');
const std::string kKeyB = std::string(64, 'b');

// Each test works in its own directory tree, and the test window records dialogs and clipboard
// instead of showing anything.
class ProtectionBindingsTest : public DesktopTest {
 protected:
  // Two local targets under the prefix "nightly", a folder source, and the backup lines given.
  void Configure(const std::string& backup_lines = "  encrypt: false\n") {
    fs::create_directories(dir_ / "docs");
    testutil::WriteFile(dir_ / "docs" / "a.txt", "alpha");
    // No retries, so a storage operation that fails does so at once instead of slowing the test.
    std::string yaml = "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  retry_count: 0\n" +
                       backup_lines + "storage:\n  mode: self\n  prefix: nightly\n  targets:\n";
    // The order sets the storage index: "first" is 0 and "second" is 1, which the deletion by
    // record relies on.
    for (const char* s : {"first", "second"}) {
      fs::create_directories(dir_ / s);
      yaml += "    - {type: local, path: " + (dir_ / s).string() + "}\n";
    }
    yaml += "source:\n  items:\n    - {type: file, name: docs, paths: [" +
            (dir_ / "docs").string() + "]}\n";
    WriteConfig(yaml);
  }
  // A test that needs the state before the window exists calls Build alone and runs startup later.
  bool Start() {
    if (!Build()) return false;
    ui_->startup(&shell_);
    return true;
  }
  // Creates the date folders on the way, so a key can be used exactly as it is stored.
  void Put(const std::string& store, const std::string& key, const std::string& data = "x") {
    fs::create_directories((dir_ / store / key).parent_path());
    testutil::WriteFile(dir_ / store / key, data);
  }
  bool Has(const std::string& store, const std::string& key) const {
    return fs::exists(dir_ / store / key);
  }
  // Returns the error text, or the reply behind "resolved: ". An unexpected success therefore
  // fails the comparison and shows what came back.
  std::string Rejection(const std::string& method, const std::string& args = "[]") {
    auto r = Call(method, args);
    return r ? "resolved: " + shell::DumpJSON(*r) : r.error().message();
  }
  // Joins label and pattern with a bar so that one string comparison covers both.
  static std::vector<std::string> Filters(const shell::DialogOptions& o) {
    std::vector<std::string> out;
    for (const auto& f : o.Filters) out.push_back(f.DisplayName + "|" + f.Pattern);
    return out;
  }
  // The braces make a one-element array, the form in which a call expects a single argument.
  static std::string Arg(const std::string& text) { return shell::DumpJSON(shell::Json{text}); }

  shell::TestShell shell_;
};

TEST_F(ProtectionBindingsTest, DeleteImpactFindsTheDependentDifferentialsOnEveryStorage) {
  Configure();
  Put("first", kFull);
  // The differentials are one, two and five days younger than the full backup and spread over both
  // storages, so neither a single folder nor a single storage would find them all.
  Put("first", "nightly/20261211/Sales_diff_20261211_010000.bak");
  // A compressed and encrypted differential counts as well; the name is still recognised with its
  // extra endings.
  Put("second", "nightly/20261212/Sales_diff_20261212_010000.bak.zip.enc");
  // Taken after a newer full backup: this one can still serve as its base.
  Put("second", "nightly/20261214/Sales_full_20261214_010000.bak");
  Put("first", "nightly/20261215/Sales_diff_20261215_010000.bak");
  Put("second", "nightly/20261215/Sales_diff_20261215_010000.bak");  // the same key twice
  // Not dependent: before the full backup, another database, not a differential.
  Put("first", "nightly/20261209/Sales_diff_20261209_010000.bak");
  Put("second", "nightly/20261211/Orders_diff_20261211_010000.bak");
  Put("first", "nightly/20261211/Sales_log_20261211_010000.trn");
  ASSERT_TRUE(Start());

  // Three keys in sorted order. The differential of the 15th lies on both storages but appears
  // once, and it belongs here despite the full backup of the 14th.
  const shell::Json want = {{"dependentDiffs",
                             {"nightly/20261211/Sales_diff_20261211_010000.bak",
                              "nightly/20261212/Sales_diff_20261212_010000.bak.zip.enc",
                              "nightly/20261215/Sales_diff_20261215_010000.bak"}}};
  EXPECT_EQ(*Call("GetBackupDeleteImpact", Arg(kFull)), want);
  // Spaces around the key don't change the result.
  EXPECT_EQ(*Call("GetBackupDeleteImpact", Arg("  " + kFull + " ")), want);
  // None of these is a SQL full backup under the prefix: an empty key, a foreign prefix, an
  // archive of files and a path that leaves the store. Each gives an empty list rather than an
  // error.
  for (const std::string key : {"", "other/20261210/Sales_full_20261210_010000.bak",
                                "nightly/20261210/files_docs.zip", "../config.yaml"}) {
    EXPECT_EQ(shell::DumpJSON(*Call("GetBackupDeleteImpact", Arg(key))), R"({"dependentDiffs":[]})")
        << key;
  }

  // With protection on, the request parks the full backup with its differentials.
  ASSERT_TRUE(Call("SetDeleteProtection", "[true, 3]").has_value());
  // The setting must arrive in the saved file as well as in the editable copy checked next.
  EXPECT_TRUE(FileConfig().Backup.DeleteProtection);
  EXPECT_EQ(ui_->cfg().Backup.DeleteRetainDays, 3) << "merged back into the editable copy";
  auto parked = Call("RequestDeleteBackup", Arg(kFull));
  ASSERT_TRUE(parked.has_value()) << parked.error().message();
  EXPECT_EQ((*parked)["key"], kFull);
  EXPECT_NE((*parked)["deleteAfter"], "");
  // The page sent only the key, so the list in the entry shows that the binding ran the search
  // itself.
  EXPECT_EQ((*parked)["dependentDiffs"], want["dependentDiffs"]);
  // A second request for a parked backup is refused, so it can't push the date back.
  EXPECT_THAT(Rejection("RequestDeleteBackup", Arg(kFull)),
              StartsWith("该备份已在待删除清单中，将于 "));
  auto status = *Call("GetDeleteProtectionStatus");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["retainDays"], 3);
  EXPECT_EQ(status["pendingCount"], 1);
  // The entry is due three days from now, so processing finds nothing to delete.
  EXPECT_EQ(*Call("ProcessPendingDeletions"), shell::Json::array()) << "not due yet";
  ASSERT_TRUE(Call("CancelPendingDeletion", Arg(kFull)).has_value());
  EXPECT_EQ((*Call("GetDeleteProtectionStatus"))["pendingCount"], 0);
  // Parking and cancelling have left the file itself alone.
  EXPECT_TRUE(Has("first", kFull));

  // With protection off, the backup goes at once.
  ASSERT_TRUE(Call("SetDeleteProtection", "[false, 3]").has_value());
  auto gone = Call("RequestDeleteBackup", Arg(kFull));
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  // An empty deletion time tells the page that the backup is already gone, not waiting.
  EXPECT_EQ((*gone)["deleteAfter"], "");
  EXPECT_FALSE(Has("first", kFull));
}

TEST_F(ProtectionBindingsTest, ImmediateDeletionByKeyOrByStorage) {
  Configure();
  const std::string key = "nightly/20261210/files_docs_full_20261210_010000.zip";
  // Both storages get the archive and its checksum file, so each form of deletion can be told
  // apart by what it leaves.
  for (const char* s : {"first", "second"}) {
    Put(s, key);
    Put(s, key + ".sha256");
  }
  ASSERT_TRUE(Start());
  // DeleteBackup takes text, so the record is first written as JSON and then passed as a string
  // within the argument array.
  const auto record = [](const std::string& k, int index) {
    return Arg(shell::DumpJSON(shell::Json{{"key", k}, {"storageIndex", index}}));
  };

  struct Case {
    std::string args;
    std::string want;
  };
  // Valid indexes are 0 and 1, so 5 and -1 lie outside on either side. The last case parses as
  // JSON but has no key, so the whole text is judged as a file name and quoted in the error.
  for (const Case& c : std::vector<Case>{
           {record(key, 5), "存储位置不存在"},
           {record(key, -1), "存储位置不存在"},
           {record("../config.yaml", 0), "拒绝删除非受管备份文件: ../config.yaml"},
           {Arg("../config.yaml"), "拒绝删除非受管备份文件: ../config.yaml"},
           {Arg("{\"key\": \"\"}"), "拒绝删除非受管备份文件: {\"key\": \"\"}"},
       }) {
    EXPECT_EQ(Rejection("DeleteBackup", c.args), c.want) << c.args;
  }
  // Guards against a refusal that reports an error but has deleted something first.
  EXPECT_TRUE(Has("first", key) && Has("second", key));

  // The record form removes the object on that one storage and nothing else.
  ASSERT_TRUE(Call("DeleteBackup", record(key, 1)).has_value());
  // Index 1 means the second storage only; the copy on the first stays, and so does the checksum
  // file beside the deleted object.
  EXPECT_TRUE(Has("first", key));
  EXPECT_FALSE(Has("second", key));
  EXPECT_TRUE(Has("second", key + ".sha256"));

  // The plain form removes it everywhere, with its sidecar where it still was.
  ASSERT_TRUE(Call("DeleteBackup", Arg(key)).has_value());
  EXPECT_FALSE(Has("first", key));
  EXPECT_FALSE(Has("first", key + ".sha256"));
  EXPECT_FALSE(Has("second", key));
  // Two deletions succeeded but one record exists: the form that names a storage leaves none, and
  // the plain form writes one for both storages together.
  EXPECT_EQ(ui_->Backend().ListOperations("delete", 10).size(), 1u) << "audited once";
}

TEST_F(ProtectionBindingsTest, KeysSetGeneratedCopiedAndCheckedOnTheEditableConfiguration) {
  Configure("  encrypt: true\n  encryption_key: " + kKeyA + "\n");
  // Only built, not started, so the clipboard call meets an application without a window.
  ASSERT_TRUE(Build());
  EXPECT_EQ(Rejection("CopyEncryptionKeyToClipboard"), "界面尚未就绪，无法复制到剪贴板");
  ui_->startup(&shell_);
  EXPECT_EQ(*Call("GetEncryptionKey"), kKeyA);

  struct Case {
    std::string key;
    std::string want;
  };
  // The first two fail by length, 63 and 65. The other two have 64 characters and fail by content;
  // the trailing space shows that a key is not trimmed before the check.
  for (const Case& c : std::vector<Case>{
           {std::string(63, 'a'), "密钥必须为 64 位十六进制字符串（32字节 AES-256）"},
           {std::string(65, 'a'), "密钥必须为 64 位十六进制字符串（32字节 AES-256）"},
           {std::string(63, 'a') + "g", "密钥包含非法字符，仅允许十六进制 (0-9, a-f)"},
           {std::string(63, 'a') + " ", "密钥包含非法字符，仅允许十六进制 (0-9, a-f)"},
       }) {
    EXPECT_EQ(Rejection("SetEncryptionKey", Arg(c.key)), c.want) << c.key;
  }
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKey, kKeyA) << "refused keys change nothing";

  // The same key in capitals is kept as typed and is no new key.
  const std::string upper = base::ToUpper(kKeyA);
  // Keys are compared without regard to case. Otherwise retyping the key in capitals would fill
  // the previous slot with the same key and lose the one really held there.
  ASSERT_TRUE(Call("SetEncryptionKey", Arg(upper)).has_value());
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKey, upper);
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKeyPrevious, "");
  // A different key keeps the one it replaces.
  ASSERT_TRUE(Call("SetEncryptionKey", Arg(kKeyB)).has_value());
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKey, kKeyB);
  // The previous key is the capital form, exactly as it was stored before the change.
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKeyPrevious, upper);
  // Setting a key touches the editable copy alone; the file changes with SaveConfig.
  EXPECT_EQ(FileConfig().Backup.EncryptionKey, kKeyA) << "nothing saved";

  auto generated = Call("GenerateEncryptionKey");
  ASSERT_TRUE(generated.has_value());
  const std::string fresh = generated->get<std::string>();
  // 64 lower-case digits are 32 bytes written in hexadecimal, the form that the checks above
  // demand.
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(fresh, base::ToLower(fresh));
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKey, fresh);
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKeyPrevious, kKeyB);

  ASSERT_TRUE(Call("CopyEncryptionKeyToClipboard").has_value());
  EXPECT_EQ(shell_.Clipboard(), fresh);
  // An empty key is accepted although it is not 64 digits long: it clears the setting, and copying
  // then has nothing to offer.
  ASSERT_TRUE(Call("SetEncryptionKey", Arg("")).has_value());
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKey, "");
  EXPECT_EQ(Rejection("CopyEncryptionKeyToClipboard"), "尚未配置加密密钥");
}

TEST_F(ProtectionBindingsTest, AfterGenerateAnOlderEncryptedBackupStillRestores) {
  Configure("  encrypt: true\n  encryption_key: " + kKeyA + "\n");
  ASSERT_TRUE(Start());
  // The call returns an error, so false means that the backup succeeded.
  ASSERT_FALSE(ui_->Backend().BackupNowSync(base::Context::Background()));
  std::string stored;
  // The backup's name contains the time of the run, so it is looked up on disk. Its path relative
  // to the storage is the key that the restore expects.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "first")) {
    if (e.is_regular_file() && base::HasSuffix(e.path().string(), ".enc")) {
      stored = fs::relative(e.path(), dir_ / "first").string();
    }
  }
  ASSERT_FALSE(stored.empty());

  auto generated = Call("GenerateEncryptionKey");
  ASSERT_TRUE(generated.has_value());
  ASSERT_TRUE(Call("SaveConfig").has_value());
  // Saving writes the new key together with the one it replaced, so at this point the backup's key
  // is still in the configuration.
  EXPECT_EQ(FileConfig().Backup.EncryptionKey, generated->get<std::string>());
  EXPECT_EQ(FileConfig().Backup.EncryptionKeyPrevious, kKeyA);
  // A second regeneration pushes the first key out of the configuration, into the archive.
  ASSERT_TRUE(Call("GenerateEncryptionKey").has_value());
  ASSERT_TRUE(Call("SaveConfig").has_value());
  // After two generations the current and the previous slot hold the two new keys, and kKeyA is in
  // neither. Only the archive can still supply it for the restore below.
  EXPECT_NE(FileConfig().Backup.EncryptionKeyPrevious, kKeyA);

  const std::string dest = (dir_ / "restored").string();
  auto restored = Call("RestoreFileBackup", shell::DumpJSON(shell::Json{stored, dest}));
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  // The content is compared, not just the name, because a file written with the wrong key could
  // still be there.
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (e.is_regular_file() && e.path().filename() == "a.txt") {
      found = testutil::ReadFile(e.path()) == "alpha";
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ProtectionBindingsTest, KeyBundlesThroughTheDialogsRotationAndForgetting) {
  Configure("  encrypt: true\n  encryption_key: " + kKeyA + "\n");
  ASSERT_TRUE(Start());

  // Cancelled dialogs give empty records and change nothing.
  EXPECT_EQ(shell::DumpJSON(*Call("ExportEncryptionKeyDialog")), R"({"path":"","fingerprint":""})");
  // With no answer queued the test window behaves as if the user had cancelled.
  auto empty_status = Call("ImportEncryptionKeyDialog");
  ASSERT_TRUE(empty_status.has_value());
  EXPECT_EQ((*empty_status)["configured"], false);
  // An answer is a path and an error text; a set error must reach the page unchanged instead of
  // passing for a cancellation.
  shell_.QueueDialogAnswer({"", "dialog broke"});
  EXPECT_EQ(Rejection("ExportEncryptionKeyDialog"), "dialog broke");
  // The failed dialog was opened too, so it is the third title.
  EXPECT_THAT(shell_.DialogTitles(), ElementsAre("导出加密密钥", "导入加密密钥", "导出加密密钥"));
  const auto dialogs = shell_.FileDialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  // The name holds the date and time of the export, so only its shape can be checked.
  EXPECT_THAT(dialogs[0].DefaultFilename, MatchesRegex("Brennix-[0-9]{8}-[0-9]{6}\\.key"));
  EXPECT_THAT(Filters(dialogs[0]), ElementsAre("密钥文件 (*.key)|*.key"));
  EXPECT_THAT(Filters(dialogs[1]), ElementsAre("密钥文件 (*.key)|*.key", "所有文件 (*.*)|*.*"));

  const std::string bundle = (dir_ / "out" / "mine.key").string();
  // The folder is created first, as the export is given a path inside it.
  fs::create_directories(dir_ / "out");
  shell_.QueueDialogAnswer({bundle, ""});
  auto exported = Call("ExportEncryptionKeyDialog");
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ((*exported)["path"], bundle);
  // The bundle contains the key in readable form, so only its owner may read or write it.
  EXPECT_EQ(fs::status(bundle).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(testutil::ReadFile(bundle), HasSubstr(kKeyA));

  // Rotation keeps the old key as previous, in the file and in the editable copy.
  auto rotated = Call("RotateEncryptionKey");
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_EQ((*rotated)["previous"]["configured"], true);
  // Rotation saves by itself, unlike generating, and the editable copy must follow or the next
  // save would undo it.
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKeyPrevious, kKeyA);
  EXPECT_NE(ui_->cfg().Backup.EncryptionKey, kKeyA);
  // Forgetting empties only the previous slot, so the bundle is now what brings kKeyA back.
  auto forgot = Call("ForgetPreviousEncryptionKey");
  ASSERT_TRUE(forgot.has_value());
  EXPECT_EQ((*forgot)["previous"]["configured"], false);
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKeyPrevious, "");

  // The exported bundle brings the first key back as the current one.
  shell_.QueueDialogAnswer({bundle, ""});
  auto imported = Call("ImportEncryptionKeyDialog");
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKey, kKeyA);
  // An import is saved at once: the file and the editable copy agree without a SaveConfig.
  EXPECT_EQ(FileConfig().Backup.EncryptionKey, kKeyA);
  EXPECT_EQ((*imported)["configured"], true);
  // The text form takes the bare 64 digits, with no bundle around them.
  ASSERT_TRUE(Call("ImportEncryptionKeyText", Arg(kKeyB)).has_value());
  EXPECT_EQ(ui_->cfg().Backup.EncryptionKey, kKeyB);
  EXPECT_EQ((*Call("GetEncryptionKeyStatus"))["configured"], true);
  // The wording of the error isn't fixed here, only that a missing file doesn't succeed.
  EXPECT_THAT(Rejection("ImportEncryptionKey", Arg((dir_ / "missing.key").string())),
              Not(StartsWith("resolved")));
}

TEST_F(ProtectionBindingsTest, DrillSettingsRunsAndTheReportThroughTheSaveDialog) {
  Configure();
  ASSERT_TRUE(Start());
  // Nothing is stored yet, so the deep drill has no archive to unpack. The backup on the next line
  // provides one for both drills.
  EXPECT_EQ(Rejection("RunDeepRestoreDrillNow"), "暂无可用于深度恢复的全量数据库备份或文件备份");
  ASSERT_FALSE(ui_->Backend().BackupNowSync(base::Context::Background()));

  // A schedule that can't be parsed is refused before the valid one is set.
  EXPECT_THAT(Rejection("SetRestoreDrillConfig", R"([true, "not a schedule", 2])"),
              Not(StartsWith("resolved")));
  ASSERT_TRUE(Call("SetRestoreDrillConfig", R"([true, "0 4 * * *", 2])").has_value());
  // The editable copy shows the new values without a save by the page.
  EXPECT_TRUE(ui_->cfg().Backup.DrillEnabled);
  EXPECT_EQ(ui_->cfg().Backup.DrillSchedule, "0 4 * * *");

  auto entry = Call("RunRestoreDrillNow");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ((*entry)["status"], "passed");
  // A drill started from the page is marked "manual", which the exported report repeats.
  EXPECT_EQ((*entry)["trigger"], "manual");
  // The deep drill unpacks the newest archive.
  auto deep = Call("RunDeepRestoreDrillNow");
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  EXPECT_EQ((*deep)["mode"], "deep");
  EXPECT_EQ((*deep)["trigger"], "manual");
  auto summary = *Call("GetRestoreDrillSummary");
  EXPECT_EQ(summary["enabled"], true);
  EXPECT_EQ(summary["sampleSize"], 2);
  // One ordinary and one deep drill; the deep attempt refused at the start left no entry.
  EXPECT_EQ(summary["history"].size(), 2u);

  EXPECT_EQ(Rejection("ExportRestoreDrillReportDialog", Arg("xml")), "报告格式只支持 csv 或 json");
  EXPECT_THAT(shell_.DialogTitles(), IsEmpty()) << "no dialog for a refused format";
  // An empty format falls back to csv and does open a dialog. The cancelled dialog then gives the
  // same JSON as an empty export result.
  EXPECT_EQ(shell::DumpJSON(*Call("ExportRestoreDrillReportDialog", Arg(""))),
            shell::DumpJSON(shell::Json(app::ToJSON(app::AuditExportResult{}))));
  const std::string path = (dir_ / "report.json").string();
  shell_.QueueDialogAnswer({path, ""});
  // Spaces and capitals in the format are cleaned before it is used.
  auto exported = Call("ExportRestoreDrillReportDialog", Arg(" JSON "));
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ((*exported)["format"], "json");
  // Both drills of the history are in the report.
  EXPECT_EQ((*exported)["count"], 2);
  EXPECT_THAT(testutil::ReadFile(path), HasSubstr("\"manual\""));
  const auto dialogs = shell_.FileDialogs();
  // The csv and the json request opened one dialog each, while "xml" opened none, so index 0 is
  // csv and index 1 is json.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].Title, "导出恢复演练报告");
  EXPECT_THAT(dialogs[0].DefaultFilename,
              MatchesRegex("Brennix-恢复演练报告-[0-9]{8}-[0-9]{6}\\.csv"));
  EXPECT_THAT(Filters(dialogs[0]), ElementsAre("CSV 文件|*.csv"));
  EXPECT_THAT(dialogs[1].DefaultFilename, EndsWith(".json"));
  EXPECT_THAT(Filters(dialogs[1]), ElementsAre("JSON 文件|*.json"));
}

}  // namespace
}  // namespace brennix::desktop
