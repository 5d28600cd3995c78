/*
 * Exercises how the backup encryption key is rotated, archived, forgotten, exported, imported and
 * checked against stored backups. Most tests write a YAML configuration below a temporary
 * directory, start a real App on it, and follow one stored object from backup to restore while the
 * keys change in between. Keys exist in two forms here: 64 hex characters in configuration and
 * bundles, and the 32 decoded bytes that the crypto and archive calls hand back. State lives on
 * disk in the configuration, the key archive and the store, so tests shut an app down before
 * starting another over the same directory. The last tests replace the storage with a counting one
 * to pin down how much the key probe downloads.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/app/app_test_util.h"
#include "internal/app/key_archive.h"
#include "internal/app/key_fingerprint.h"
#include "internal/base/strings.h"
#include "internal/config/secrets.h"
#include "internal/storage/local/local.h"
#include "pkg/crypto/crypto.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;

// 64 hex digits decode to the 32 bytes AES-256 needs. A repeated digit has no letter case, so
// comparisons with normalised keys need no conversion.
const std::string kKey1 = std::string(64, '1');
const std::string kKey2 = std::string(64, '2');

// Dereferences the parse result without testing it, so the argument must be valid key hex.
std::string Bytes(const std::string& hex) { return *crypto::KeyFromHex(hex); }

unsigned FileMode(const fs::path& p) {
  struct stat st {};
  // A file that cannot be examined yields 0, which no expected mode here equals, so a missing file
  // fails the mode checks as well.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Names in dir that start with prefix.
std::vector<std::string> NamesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  // directory_iterator throws on a missing directory; returning early makes such a directory count
  // as having no matches. The order of the names is unspecified, so callers look at counts or
  // suffixes only.
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename());
  }
  return names;
}

// The old whole-file layout: a 12-byte nonce, then AES-256-GCM of everything with its tag.
std::string SealWholeFile(const std::string& plain, const std::string& key) {
  // The ciphertext is as long as the plaintext, so the whole is 28 bytes longer: 9 MiB (9437184
  // bytes) becomes 9437212.
  std::string out(12 + plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The nonce goes straight into the output and is then read from there as the IV, so it must be
  // filled in before the cipher is initialised.
  RAND_bytes(o, 12);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), o);
  EVP_EncryptUpdate(c, o + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM adds no bytes at this point, but the tag can only be fetched after the final call. It
  // lands at 12 + plain.size(), the last 16 bytes.
  EVP_EncryptFinal_ex(c, o + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Fixture that keeps sources, cache, data and store below dir_ and reaches the engine through
// AppTestPeer. Backup returns an object key that Restore accepts, so a test can hold on to it
// across key changes and restarts.
class KeysTest : public AppTest {
 protected:
  // Encrypted backups of the sources a, b and c (one file each) to a local target; extra
  // targets are listed before it.
  std::string KeyConfig(const std::string& backup_yaml, const std::string& targets_before = "") {
    // The text differs for each source, so a restore that returned another source's backup would
    // show in the comparison.
    for (const char* name : {"a", "b", "c"}) {
      fs::create_directories(dir_ / "src" / name);
      testutil::WriteFile(dir_ / "src" / name / "f.txt", std::string("contents of ") + name);
    }
    // backup_yaml is spliced into the backup section and must be indented by two spaces and end in
    // a newline, or the storage section would run into it. targets_before likewise consists of
    // whole list items indented by four.
    std::string yaml =
        "app:\n  data_dir: data\nbackup:\n  cache_dir: " + (dir_ / "cache").string() +
        "\n  retry_count: 0\n" + backup_yaml + "storage:\n  mode: self\n  targets:\n" +
        targets_before + "    - {type: local, path: " + Store().string() + "}\nsource:\n  items:\n";
    for (const char* name : {"a", "b", "c"}) {
      yaml += std::string("    - {type: file, name: ") + name + ", paths: [" +
              (dir_ / "src" / name).string() + "]}\n";
    }
    return yaml;
  }
  fs::path Store() const { return dir_ / "store"; }

  // A forced full backup of one source through the engine; its object key.
  std::string Backup(App& app, const std::string& source) {
    for (const auto& s : AppTestPeer::Sources(app)) {
      if (s->Name() != source) continue;
      auto run = AppTestPeer::Engine(app)->ExecuteBackupWithOptions(
          base::Context::Background(), *s, "full", backup::ExecuteOptions{.Force = true});
      // ASSERT macros return without a value and so cannot be used in a function that returns a
      // string. The failure is recorded here and an empty key returned, so the calling test runs
      // on.
      EXPECT_FALSE(run.err) << run.err.message();
      if (run.err || run.result.Files.empty()) return "";
      return run.result.Files[0].StorageKey;
    }
    ADD_FAILURE() << "no source " << source;
    return "";
  }

  // The text of the restored f.txt, or the restore's error text.
  std::string Restore(App& app, const std::string& object) {
    // Each call restores into a new directory, starting with restored-1, so a file left by an
    // earlier restore cannot pass for the result of this one.
    const fs::path out = dir_ / ("restored-" + std::to_string(++restores_));
    auto summary =
        AppTestPeer::Engine(app)->RestoreWithSummary(base::Context::Background(), object, out);
    // The prefix lets a test recognise a failed restore with starts_with, without depending on the
    // exact error.
    if (!summary) return "error: " + summary.error().message();
    // Searches the whole tree because the folder layout that a restore creates below out is not
    // what these tests check.
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (e.path().filename() == "f.txt") return testutil::ReadFile(e.path());
    }
    return "no f.txt";
  }

  // Starts at 0 for each test, since googletest builds a new fixture object per test.
  int restores_ = 0;
};

// Makes one backup under each of three keys. After two rotations the configuration holds the third
// key as current and the second as previous, so the first can come only from the archive.
// Forgetting then has to drop both older keys, not just the previous one.
TEST_F(KeysTest, RotationsKeepTheKeysOfEveryBackupUntilTheOlderKeysAreForgotten) {
  WriteConfig(KeyConfig("  encrypt: true\n  encryption_key: " + kKey1 + "\n"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string under_k1 = Backup(*app, "a");

  auto first = app->RotateEncryptionKey();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->EncryptEnabled);
  EXPECT_EQ(first->Previous.Fingerprint, fingerprintOf(kKey1));
  EXPECT_NE(first->Fingerprint, fingerprintOf(kKey1));
  const std::string under_k2 = Backup(*app, "b");
  auto second = app->RotateEncryptionKey();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Previous.Fingerprint, first->Fingerprint);
  const std::string under_k3 = Backup(*app, "c");
  const std::string k3 = app->Cfg().Backup.EncryptionKey;
  // A generated key is stored in lower-case hex, 64 characters for 32 bytes.
  EXPECT_EQ(k3, base::ToLower(k3));
  EXPECT_EQ(k3.size(), 64u);

  // The first key left the configuration, yet its backup restores, also after a restart.
  EXPECT_EQ(Restore(*app, under_k1), "contents of a");
  EXPECT_EQ(Restore(*app, under_k2), "contents of b");
  EXPECT_EQ(Restore(*app, under_k3), "contents of c");
  app->Shutdown();
  // The new instance has nothing in memory from the old one, so this restore proves that the first
  // key was kept on disk.
  app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_EQ(Restore(*app, under_k1), "contents of a");

  auto forgot = app->ForgetPreviousEncryptionKey();
  ASSERT_TRUE(forgot) << forgot.error().message();
  EXPECT_FALSE(forgot->Previous.Configured);
  EXPECT_EQ(forgot->Fingerprint, fingerprintOf(k3));
  // Both older backups must fail now: the second key was the previous one, the first was held in
  // the archive.
  EXPECT_TRUE(Restore(*app, under_k1).starts_with("error: "));
  EXPECT_TRUE(Restore(*app, under_k2).starts_with("error: "));
  EXPECT_EQ(Restore(*app, under_k3), "contents of c");
  EXPECT_NE(LogText().find("已清除保留的上一个加密密钥，轮换前的历史备份将无法再解密"),
            std::string::npos);

  // The other process may still hold the forgotten key in memory: its reload must not bring it
  // back. Neither does a restart.
  const std::string data = (dir_ / "data").string();
  // The archive calls return an error that converts to true on failure, so ASSERT_FALSE means the
  // call succeeded. Success is expected even though the forgotten key is left out, as the empty
  // archive on the next line shows.
  ASSERT_FALSE(ArchiveKeys(data, {kKey1, app->Cfg().Backup.EncryptionKeyPrevious}));
  EXPECT_TRUE(ArchivedKeys(data).empty());
  app->Shutdown();
  app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_TRUE(Restore(*app, under_k1).starts_with("error: "));

  // Without a previous key, forgetting saves nothing.
  const std::string before = testutil::ReadFile(ConfigPath());
  // Forgetting with nothing left to forget still succeeds, and the configuration file must stay
  // the same byte for byte.
  ASSERT_TRUE(app->ForgetPreviousEncryptionKey());
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), before);
  EXPECT_EQ(LogText().find(kKey1), std::string::npos);
  EXPECT_EQ(LogText().find(k3), std::string::npos);
  app->Shutdown();
}

// Pins down the forgotten list that sits beside the archived keys. A key on it is skipped by later
// archiving until some call names it as being in force, and lifting the mark for one key leaves
// the others marked.
TEST_F(KeysTest, AForgottenKeyIsArchivedAgainOnceAConfigurationHoldsItAgain) {
  const std::string data = (dir_ / "data").string();
  const std::string k = std::string(64, 'c');
  ASSERT_FALSE(ArchiveKeys(data, {kKey1, kKey2}));
  // The second list names keys to forget, the third the keys to keep. kKey1 is in neither and is
  // dropped and marked as forgotten too; k is marked although it was never archived.
  ASSERT_FALSE(ForgetArchivedKeys(data, {k}, {kKey2}));
  EXPECT_EQ(ArchivedKeys(data), std::vector<std::string>{Bytes(kKey2)});
  ASSERT_FALSE(ArchiveKeys(data, {k, kKey1}));
  EXPECT_EQ(ArchivedKeys(data), std::vector<std::string>{Bytes(kKey2)});
  // Imported again, the key is in force; when it leaves later, it is archived as any other,
  // while the key dropped with it stays forgotten.
  ASSERT_FALSE(ArchiveKeys(data, {}, {k}));
  ASSERT_FALSE(ArchiveKeys(data, {k, kKey1}));
  // Archived keys come back in the order they were added: kKey2 from the start, then k. kKey1 was
  // offered again and is still refused.
  EXPECT_EQ(ArchivedKeys(data), (std::vector<std::string>{Bytes(kKey2), Bytes(k)}));
}

// Archive files damaged or edited by hand: read leniently, never thrown out of, and an entry
// that only names a key never stands in for archiving it.
TEST_F(KeysTest, DamagedArchiveEntriesArePassedOverAndTheirKeysArchivedAfresh) {
  const std::string data = (dir_ / "data").string();
  const fs::path file = dir_ / "data" / kKeyArchiveFile;
  // Fingerprint of kKey1, used below in entries that claim to hold that key but contain something
  // else.
  const std::string fp1 = crypto::KeyFingerprint(Bytes(kKey1));
  // Both are sealed before the machine key path changes, so they belong to the machine key that is
  // in force again when the cases run.
  const std::string sealed1 = *config::protectSecret(kKey1);
  const std::string sealed2 = *config::protectSecret(kKey2);
  // Sealed under another machine's key, as an archive brought over from a reinstalled system.
  platform::SetMachineKeyPath((dir_ / "other-key" / "machine.key").string());
  const std::string sealed_elsewhere = *config::protectSecret(kKey1);
  // Has to be switched back before the loop, or the entries meant to be readable would not open
  // either.
  platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());
  // fp is inserted as raw JSON, so a caller can pass a bare number such as 1 or supply the quotes
  // itself; key is put in quotes here.
  auto entry = [](const std::string& fp, const std::string& key) {
    return R"({"fingerprint":)" + fp + R"(,"key":")" + key + R"("})";
  };
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> before;  // ArchivedKeys as read from file
    std::vector<std::string> after;   // once kKey1 was archived
    // Whether a sibling named with the archive's name plus .broken- must appear. That is expected
    // when the file as a whole is unusable, not when single entries are.
    bool set_aside;
  };
  // Bad entries are skipped one by one, and a key that opens counts whatever its fingerprint says.
  // In the case of another fingerprint, the entry claims kKey1 but seals kKey2: reading gives
  // kKey2, and archiving kKey1 must still add it as a second key. Trusting the stored fingerprint
  // would take kKey1 for present and lose it.
  const Case cases[] = {
      {"fingerprint that is not text",
       R"({"keys":[)" + entry("1", sealed1) + "]}",
       {Bytes(kKey1)},
       {Bytes(kKey1)},
       false},
      {"entries of every other kind",
       R"({"keys":[1,"x",null,[],{},{"key":5},{"fingerprint":")" + fp1 +
           R"(","key":7}],"forgotten":[1,null,{}]})",
       {},
       {Bytes(kKey1)},
       false},
      {"key that does not open",
       R"({"keys":[)" + entry('"' + fp1 + '"', "dpapi:v1:AAAA") + "]}",
       {},
       {Bytes(kKey1)},
       false},
      {"key sealed on another machine",
       R"({"keys":[)" + entry('"' + fp1 + '"', sealed_elsewhere) + "]}",
       {},
       {Bytes(kKey1)},
       false},
      {"key of another fingerprint",
       R"({"keys":[)" + entry('"' + fp1 + '"', sealed2) + "]}",
       {Bytes(kKey2)},
       {Bytes(kKey2), Bytes(kKey1)},
       false},
      {"no key list", R"({"keys":{}})", {}, {Bytes(kKey1)}, true},
      {"nested too deep",
       R"({"keys":[)" + std::string(30000, '[') + std::string(30000, ']') + "]}",
       {},
       {Bytes(kKey1)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty data directory, so neither a set-aside file nor a forgotten
    // mark from the case before affects the counts.
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data");
    testutil::WriteFile(file, c.file);
    EXPECT_EQ(ArchivedKeys(data), c.before);
    // Checked before anything is archived, so reading alone must set an unusable file aside.
    EXPECT_EQ(NamesStartingWith(dir_ / "data", std::string(kKeyArchiveFile) + ".broken-").size(),
              c.set_aside ? 1u : 0u);
    ASSERT_FALSE(ArchiveKeys(data, {kKey1}));
    EXPECT_EQ(ArchivedKeys(data), c.after);
    // The rewritten archive must accept a normal forget as well: kKey2 goes where it was present,
    // and kKey1 is kept in each case.
    ASSERT_FALSE(ForgetArchivedKeys(data, {kKey2}, {kKey1}));
    EXPECT_EQ(ArchivedKeys(data), std::vector<std::string>{Bytes(kKey1)});
  }
}

// The recorded archives that stopped the program at start: it starts, keeps using the keys it
// can open and says what it set aside.
TEST_F(KeysTest, TheProgramStartsOverADamagedArchive) {
  WriteConfig(KeyConfig("  encrypt: true\n  encryption_key: " + kKey1 + "\n"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string under_k1 = Backup(*app, "a");
  app->Shutdown();
  // The key is swapped while no app is running. After this, kKey1 can be had only from the archive
  // file, which each step below writes by hand.
  WriteConfig(KeyConfig("  encrypt: true\n  encryption_key: " + kKey2 + "\n"));
  const fs::path file = dir_ / "data" / kKeyArchiveFile;

  // The fingerprint is a number instead of text, but the sealed key itself opens, so the old
  // backup must still restore.
  testutil::WriteFile(
      file, R"({"keys":[{"fingerprint":1,"key":")" + *config::protectSecret(kKey1) + R"("}]})");
  app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_EQ(Restore(*app, under_k1), "contents of a");
  app->Shutdown();

  // 30000 nested arrays exceed the parser's limit of 128 levels named in the log. No key can be
  // read from this file, so the restore fails while the start succeeds.
  testutil::WriteFile(file,
                      R"({"keys":)" + std::string(30000, '[') + std::string(30000, ']') + "}");
  app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_TRUE(Restore(*app, under_k1).starts_with("error: "));
  // Exactly one file in total, which also shows that the earlier start, with its single odd entry,
  // set nothing aside.
  EXPECT_EQ(NamesStartingWith(dir_ / "data", std::string(kKeyArchiveFile) + ".broken-").size(), 1u);
  EXPECT_NE(LogText().find("json: nesting deeper than 128 levels"), std::string::npos);
  app->Shutdown();
}

TEST_F(KeysTest, AnExportedBundleImportedIntoAFreshConfigurationRestoresAnOldBackup) {
  WriteConfig(KeyConfig("  encrypt: true\n  encryption_key: " + base::ToUpper(kKey1) + "\n"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string object = Backup(*app, "a");
  fs::create_directories(dir_ / "out");
  // The spaces around the directory must be trimmed; the bundle is expected directly in out.
  auto exported = app->ExportEncryptionKeyBundle(" " + (dir_ / "out").string() + " ");
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(exported->Fingerprint, fingerprintOf(kKey1));
  const fs::path bundle = exported->Path;
  EXPECT_EQ(bundle.parent_path(), dir_ / "out");
  EXPECT_TRUE(bundle.filename().string().starts_with("Brennix-"));
  EXPECT_EQ(FileMode(bundle), 0600u);

  const std::string text = testutil::ReadFile(bundle);
  EXPECT_NE(text.back(), '\n');
  // ordered_json keeps the members in file order, where the default json type would sort them by
  // name and hide a change in the order checked below.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "version", "key", "fingerprint", "machine_id",
                                            "product_name", "generated_at", "application_version",
                                            "notice"}));
  EXPECT_EQ(doc["kind"], "brennix-encryption-key");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["key"], kKey1);
  EXPECT_EQ(doc["machine_id"], std::string(64, 'a'));
  EXPECT_EQ(doc["application_version"], "1.0.61");
  EXPECT_NE(text.find("\n  \"kind\": "), std::string::npos);
  auto ops = app->ListOperations("key", 10);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Target, "export");
  // The audit detail identifies the key by fingerprint and the bundle by file name, without the
  // folder or the key itself.
  EXPECT_EQ(ops[0].Detail,
            "导出加密密钥，指纹 " + fingerprintOf(kKey1) + "，文件 " + bundle.filename().string());
  app->Shutdown();

  // Another machine: its own data, its own generated key, the same storage.
  testutil::TempDir other;
  // The path applies to the whole process, not to one app, which is why the first app is shut down
  // before it changes.
  platform::SetMachineKeyPath((other / "key" / "machine.key").string());
  // Turns encryption on without giving a key, so this start has to generate one. No sources are
  // listed, since this side only restores.
  testutil::WriteFile(other / "config.yaml",
                      "app:\n  data_dir: " + (other / "data").string() +
                          "\nbackup:\n  cache_dir: " + (other / "cache").string() +
                          "\n  encrypt: true\nstorage:\n  mode: self\n  targets:\n"
                          "    - {type: local, path: " +
                          Store().string() + "}\n");
  auto fresh_app = New((other / "config.yaml").string(), hooks_);
  ASSERT_TRUE(fresh_app) << fresh_app.error().message();
  auto& fresh = **fresh_app;
  const std::string generated = fresh.Cfg().Backup.EncryptionKey;
  ASSERT_EQ(generated.size(), 64u);
  // The object is visible through the shared store, but the generated key cannot open it. This
  // shows that the later success comes from the import.
  EXPECT_TRUE(Restore(fresh, object).starts_with("error: "));

  auto imported = fresh.ImportEncryptionKeyBundle(bundle.string());
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->Fingerprint, fingerprintOf(kKey1));
  // Importing moves the key that was in force to the previous slot instead of discarding it, so
  // backups made under the generated key would remain readable.
  EXPECT_EQ(imported->Previous.Fingerprint, fingerprintOf(generated));
  EXPECT_EQ(Restore(fresh, object), "contents of a");
  const std::string log = testutil::ReadFile(other / "data" / "logs" / "brennix.log");
  EXPECT_NE(log.find("已从 " + bundle.filename().string() + " 导入加密密钥，指纹 " +
                     fingerprintOf(kKey1)),
            std::string::npos);
  // Both secrets are looked for in both logs, as the import handles the old and the new key
  // together.
  for (const std::string& secret : {kKey1, generated}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(LogText().find(secret), std::string::npos);
  }
  fresh.Shutdown();
}

TEST_F(KeysTest, KeyInputsAreParsedAndBadOnesRefusedWithTheConfigurationUnchanged) {
  WriteConfig(KeyConfig("  encrypt: true\n  encryption_key: " + kKey1 +
                        "\n  encryption_key_previous: " + kKey2 + "\n"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string k3 = std::string(64, 'e');
  // The newline and space before the brace check that leading white space does not stop the input
  // from being recognised as a JSON bundle.
  auto bundle = [](const std::string& fields) { return "\n {" + fields + "}\n"; };
  struct Case {
    std::string name;
    bool from_file;
    std::string input;  // the pasted text or the file's contents
    std::string error;  // the whole text, or its beginning when it ends in ": "
  };
  // Each input is wrong in one respect, so the message shows which check caught it. The foreign
  // bundle carries a valid key, leaving its kind as the only reason. 63 letters plus g have the
  // right length but fail as hex; 62 letters are valid hex for 31 bytes and fail on length.
  const std::vector<Case> refused = {
      {"another product's bundle", true, bundle(R"("kind": "other-key", "key": ")" + k3 + "\""),
       "该文件不是本产品的密钥导出文件"},
      {"broken JSON after {", false, "{\"kind\": ", "密钥文件格式无法识别: "},
      {"a key that is not text", true, bundle(R"("key": 5)"), "密钥文件格式无法识别: "},
      {"not hexadecimal", false, std::string(63, 'a') + "g", "密钥不是有效的十六进制字符串: "},
      {"62 characters", false, std::string(62, 'a'),
       "密钥长度不正确，应为 64 位十六进制字符串（AES-256）"},
      {"a bundle without a key", true, bundle(R"("kind": "brennix-encryption-key")"),
       "密钥长度不正确，应为 64 位十六进制字符串（AES-256）"},
      {"empty text", false, " \n\t", "密钥文件内容为空"},
      {"empty file", true, "", "密钥文件内容为空"},
  };
  const std::string config_before = testutil::ReadFile(ConfigPath());
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Starts out as a success, so ASSERT_FALSE passes only if the import really returned an error.
    base::Result<EncryptionKeyStatus> got = EncryptionKeyStatus{};
    if (c.from_file) {
      testutil::WriteFile(dir_ / "in.key", c.input);
      got = app->ImportEncryptionKeyBundle((dir_ / "in.key").string());
    } else {
      got = app->ImportEncryptionKeyText(c.input);
    }
    ASSERT_FALSE(got);
    // An expected text ending in a colon and a space is followed by the underlying cause, whose
    // wording is not fixed here. The size check makes sure that a cause is present.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      EXPECT_GT(got.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  auto no_file = app->ImportEncryptionKeyBundle("  ");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), "请选择密钥文件");
  auto unreadable = app->ImportEncryptionKeyBundle((dir_ / "missing.key").string());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("读取密钥文件失败: "));
  // Covers all refusals above at once: neither the file nor the keys in memory may have changed.
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), config_before);
  EXPECT_EQ(app->Cfg().Backup.EncryptionKey, kKey1);
  EXPECT_EQ(app->Cfg().Backup.EncryptionKeyPrevious, kKey2);

  // Accepted: the key already in force (the previous one stays), a bundle without kind whose
  // fingerprint is wrong, and pasted upper-case text.
  auto same = app->ImportEncryptionKeyText(kKey1);
  ASSERT_TRUE(same) << same.error().message();
  // Importing the key in force must not shift the slots. Otherwise kKey1 would become its own
  // previous key and push kKey2 out.
  EXPECT_EQ(same->Previous.Fingerprint, fingerprintOf(kKey2));
  // The key is padded with spaces, which must be trimmed, and the fingerprint given in the bundle
  // is ignored in favour of the one computed from the key. Afterwards k3 is current and kKey1
  // previous, and kKey2 moves to the archive.
  testutil::WriteFile(dir_ / "in.key", bundle(R"("key": " )" + k3 + R"( ", "fingerprint": "0")"));
  auto from_file = app->ImportEncryptionKeyBundle((dir_ / "in.key").string());
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(from_file->Fingerprint, fingerprintOf(k3));
  EXPECT_EQ(from_file->Previous.Fingerprint, fingerprintOf(kKey1));
  // 6 + 58 = 64 characters, with letters so that the conversion to lower case can be seen. This
  // second import pushes kKey1 into the archive behind kKey2.
  const std::string upper = "ABCDEF" + std::string(58, '9');
  auto pasted = app->ImportEncryptionKeyText("  " + upper + "\n");
  ASSERT_TRUE(pasted) << pasted.error().message();
  EXPECT_EQ(app->Cfg().Backup.EncryptionKey, base::ToLower(upper));
  EXPECT_EQ(app->Cfg().Backup.EncryptionKeyPrevious, k3);
  // The configuration keeps the secrets protected on disk, in the file and in the archive.
  const std::string saved = testutil::ReadFile(ConfigPath());
  for (const std::string& k : {kKey1, kKey2, k3, base::ToLower(upper)}) {
    EXPECT_EQ(saved.find(k), std::string::npos);
    EXPECT_EQ(testutil::ReadFile(dir_ / "data" / kKeyArchiveFile).find(k), std::string::npos);
  }
  // Both earlier keys were pushed out and are archived, not lost.
  EXPECT_EQ(ArchivedKeys((dir_ / "data").string()),
            (std::vector<std::string>{Bytes(kKey2), Bytes(kKey1)}));

  // A save that fails is returned as it is; the pasted form leaves a failed audit record.
  fs::remove(ConfigPath());
  // With a directory in its place the configuration file cannot be written, which holds even for a
  // user whom file permissions would not stop.
  fs::create_directories(ConfigPath());
  auto unsaved = app->ImportEncryptionKeyText(kKey1);
  ASSERT_FALSE(unsaved);
  auto ops = app->ListOperations("key", 10);
  // A single record means that the imports above, both refused and accepted, left none under this
  // kind.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Target, "import");
  EXPECT_EQ(ops[0].Result, "failed");
  EXPECT_EQ(ops[0].Detail, "导入加密密钥失败: " + unsaved.error().message());
  // A failed save must not switch the running app to the new key, or backups would be sealed with
  // a key that the configuration does not hold.
  EXPECT_EQ(app->Cfg().Backup.EncryptionKey, base::ToLower(upper));
  app->Shutdown();
}

TEST_F(KeysTest, ExportPathsAndRefusals) {
  base::FakeClock clock(base::Time::FromUnix(1767323045));  // 2026-01-02 03:04:05 UTC
  // The app keeps using this clock, so it is declared before the app and set before the app is
  // created. Default file names and generated_at then become predictable.
  hooks_.clock = &clock;
  // The layout is written as a sample time. The result is in local time, so the expected name is
  // computed and not spelled out; with UTC as the local zone it is 20260102-030405.
  const std::string stamp = base::FormatLocal(clock.Now(), "20060102-150405");
  WriteConfig(KeyConfig("  encrypt: false\n"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto none = app->ExportEncryptionKeyBundle((dir_ / "nokey").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "尚未配置加密密钥，请先开启加密备份或导入已有密钥");
  // A refused export must leave nothing behind, neither a folder nor a file with the extension
  // added.
  EXPECT_FALSE(fs::exists(dir_ / "nokey"));
  EXPECT_FALSE(fs::exists(dir_ / "nokey.key"));
  ASSERT_TRUE(app->ImportEncryptionKeyText(kKey1));

  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  const char* saved_home = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  const std::string old_home = saved_home ? saved_home : "";
  setenv("HOME", home.c_str(), 1);
  fs::create_directories(dir_ / "out");
  struct Case {
    std::string name;
    std::string path;
    bool documents;  // make the home's Documents folder first
    fs::path want;
  };
  // An existing directory receives a time-stamped file name; anything else is taken as a file name
  // and gets .key unless it already ends so in either case. The first case must stay first: while
  // home has no Documents folder, that default path is itself treated as a file name and becomes
  // Documents.key.
  const std::vector<Case> cases = {
      {"empty, no Documents folder", "", false, home / "Documents.key"},
      {"empty", "", true, home / "Documents" / ("Brennix-" + stamp + ".key")},
      {"an existing directory", (dir_ / "out").string(), false,
       dir_ / "out" / ("Brennix-" + stamp + ".key")},
      {"a name without .key in a new folder", (dir_ / "new" / "sub" / "mykey").string(), false,
       dir_ / "new" / "sub" / "mykey.key"},
      {"another extension", (dir_ / "out" / "mykey.txt").string(), false,
       dir_ / "out" / "mykey.txt.key"},
      {"upper-case extension", (dir_ / "out" / "mykey.KEY").string(), false,
       dir_ / "out" / "mykey.KEY"},
      {"a dot in a folder name only", (dir_ / "v1.2" / "mykey").string(), false,
       dir_ / "v1.2" / "mykey.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.documents) fs::create_directories(home / "Documents");
    auto got = app->ExportEncryptionKeyBundle(c.path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Path, c.want.string());
    EXPECT_EQ(FileMode(c.want), 0600u);
    // Reads the written file back through the parser, so the exported text is shown to be
    // importable and to hold the same key.
    auto key = ParseKeyBundle(testutil::ReadFile(c.want));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, kKey1);
  }
  // Both folder levels were created by the export and must be open to the owner alone, not just
  // the innermost one.
  EXPECT_EQ(FileMode(dir_ / "new" / "sub"), 0700u);
  EXPECT_EQ(FileMode(dir_ / "new"), 0700u);
  EXPECT_NE(testutil::ReadFile(dir_ / "out" / "mykey.KEY")
                .find("\"generated_at\": \"" + clock.Now().Local().FormatRFC3339()),
            std::string::npos);
  // The environment is shared by the tests that run later in this process, so HOME is put back.
  setenv("HOME", old_home.c_str(), 1);
  app->Shutdown();
}

// Walks one backup through current, previous and neither by rotating twice, then adds files with
// set times to show that the newest encrypted object decides the outcome.
TEST_F(KeysTest, AvailabilityFollowsTheNewestEncryptedBackup) {
  WriteConfig(KeyConfig("  encrypt: true\n  encryption_key: " + kKey1 + "\n"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto check = [&] { return app->VerifyEncryptionKeyAvailability(); };

  auto empty = check();
  EXPECT_TRUE(empty.Configured);
  // With an empty store the check reports that nothing was checked, which is kept apart from a key
  // that failed.
  EXPECT_FALSE(empty.Availability.Checked);
  EXPECT_EQ(empty.Availability.Message, "暂无可用于检查的加密备份，密钥已配置但尚未验证");

  const std::string object = Backup(*app, "a");
  auto current = check();
  EXPECT_TRUE(current.Availability.Checked);
  EXPECT_TRUE(current.Availability.Available);
  EXPECT_EQ(current.Availability.UsedKey, "current");
  EXPECT_EQ(current.Availability.ObjectKey, object);
  EXPECT_EQ(current.Availability.StorageType, "local");
  EXPECT_EQ(current.Availability.Message,
            "当前密钥可以解密最近的加密备份（" + fs::path(object).filename().string() + "）");
  // The plain status query does not run the check or repeat its last result, so its message is
  // empty.
  EXPECT_EQ(app->GetEncryptionKeyStatus().Availability.Message, "");

  ASSERT_TRUE(app->RotateEncryptionKey());
  auto previous = check();
  EXPECT_TRUE(previous.Availability.Available);
  EXPECT_EQ(previous.Availability.UsedKey, "previous");
  EXPECT_EQ(previous.Availability.Message,
            "最近的加密备份由上一个密钥生成，请尽快重新加密或确认旧密钥仍在保管");

  ASSERT_TRUE(app->RotateEncryptionKey());
  // After the second rotation the key of this backup is in neither slot of the configuration. The
  // check tries just those two keys, so it reports a failure even though archived keys can still
  // serve a restore.
  auto neither = check();
  EXPECT_TRUE(neither.Availability.Checked);
  EXPECT_FALSE(neither.Availability.Available);
  EXPECT_EQ(neither.Availability.UsedKey, "");
  EXPECT_EQ(neither.Availability.Message,
            "当前密钥与上一个密钥都无法解密最近的加密备份，请导入正确的密钥");
  EXPECT_NE(LogText().find("密钥可用性检查未通过：备份 " + object), std::string::npos);

  // A newer backup in the old whole-file layout, made with the current key; and an older
  // object whose name only looks encrypted.
  const std::string current_key = Bytes(app->Cfg().Backup.EncryptionKey);
  // The upper-case ending must count as encrypted too, since this object is meant to be picked as
  // the newest.
  const fs::path legacy = Store() / "old" / "legacy.zip.ENC";
  const fs::path older = Store() / "old" / "other.enc";
  fs::create_directories(legacy.parent_path());
  testutil::WriteFile(legacy, SealWholeFile("legacy contents", current_key));
  testutil::WriteFile(older, "not even encrypted");
  // One hour ahead makes the legacy file newer than the backup made above, and one hour back makes
  // the other file older. If the unencrypted file were picked, the check would fail.
  ASSERT_FALSE(testutil::SetModTime(legacy, base::Time::Now().Add(std::chrono::hours(1))));
  ASSERT_FALSE(testutil::SetModTime(older, base::Time::Now().Add(-std::chrono::hours(1))));
  auto whole = check();
  EXPECT_TRUE(whole.Availability.Available);
  EXPECT_EQ(whole.Availability.UsedKey, "current");
  EXPECT_EQ(whole.Availability.ObjectKey, "old/legacy.zip.ENC");
  // The check works on temporary files in the cache directory and must have removed them after
  // each outcome above.
  EXPECT_TRUE(NamesStartingWith(dir_ / "cache", ".keycheck-").empty());
  app->Shutdown();
}

TEST_F(KeysTest, AvailabilityWithoutAUsableCurrentKey) {
  // The first target cannot be listed; the check goes on with the next.
  const std::string dead = "    - {type: webdav, endpoint: \"http://127.0.0.1:1/dav\"}\n";
  struct Case {
    std::string name;
    std::string keys;
    std::string message;
    // True when the check gets as far as listing the storages. Here it also stands for the
    // expected Checked and Available values, since the one object in the store opens with kKey1.
    bool lists;
  };
  const std::vector<Case> cases = {
      {"no key at all", "", "尚未配置加密密钥", false},
      {"a current key that is not hexadecimal", "  encryption_key: zz\n",
       "当前密钥格式无效: ", false},
      {"only a previous key", "  encryption_key_previous: " + kKey1 + "\n",
       "最近的加密备份由上一个密钥生成，请尽快重新加密或确认旧密钥仍在保管", true},
  };
  // Encrypted directly and not through the app, because the configurations below have encryption
  // off or no current key.
  fs::create_directories(Store() / "20260101");
  testutil::WriteFile(dir_ / "plain", "x");
  ASSERT_FALSE(crypto::EncryptFile((dir_ / "plain").string(),
                                   (Store() / "20260101" / "a.zip.enc").string(), Bytes(kKey1)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(KeyConfig("  encrypt: false\n" + c.keys, dead));
    auto app = MustNew();
    ASSERT_TRUE(app);
    auto got = app->VerifyEncryptionKeyAvailability();
    EXPECT_TRUE(got.Availability.Message.starts_with(c.message)) << got.Availability.Message;
    EXPECT_EQ(got.Availability.Checked, c.lists);
    EXPECT_EQ(got.Availability.Available, c.lists);
    // The warning about the dead target appears only if listing was reached. Without a usable
    // current key the check ends before it contacts any storage, while an absent current key with
    // a previous one goes on.
    EXPECT_EQ(LogText().find("列举存储 webdav 的备份失败，跳过密钥检查: ") != std::string::npos,
              c.lists);
    if (c.keys.empty()) {
      EXPECT_FALSE(got.Configured);
      EXPECT_EQ(got.Fingerprint, "");
      EXPECT_FALSE(got.Previous.Configured);
      EXPECT_EQ(got.Previous.Fingerprint, "");
    }
    app->Shutdown();
    // LogText must see the messages of one case only, so the logs are deleted once the app that
    // wrote them has shut down.
    fs::remove_all(dir_ / "data" / "logs");
  }
}

// A local target that counts what its downloads offer the writer, and can break the n-th
// download after some bytes, as a dropped connection would.
class MeteredStorage : public storage::Storage {
 public:
  MeteredStorage(std::string base, fs::path cache) : inner_(std::move(base)), cache_(cache) {}

  // Puts a counting writer between the local storage and the caller's writer, then measures the
  // temporary file before returning, while the caller has not yet removed it.
  base::Error Download(const base::Context& ctx, const std::string& key, base::Writer& w) override {
    // Counted before the comparison with break_download, so the first download is number 1 and the
    // default 0 breaks none.
    ++downloads;
    struct Meter : base::Writer {
      MeteredStorage& s;
      base::Writer& w;
      bool breaks;
      Meter(MeteredStorage& s, base::Writer& w, bool breaks) : s(s), w(w), breaks(breaks) {}
      base::IoResult Write(std::span<const char> buf) override {
        // The write that would pass break_after is refused as a whole with 0 bytes taken. With a
        // limit of 1 MiB, what came before it stays delivered, as when a connection drops midway.
        if (breaks && s.offered + static_cast<int64_t>(buf.size()) > s.break_after) {
          return {0, base::Error::New("connection reset by peer")};
        }
        // Counts what is offered, before the inner writer can refuse it. The total can therefore
        // exceed the bytes on disk by up to the size of the refused write.
        s.offered += static_cast<int64_t>(buf.size());
        return w.Write(buf);
      }
    } meter(*this, w, downloads == break_download);
    offered = 0;
    base::Error err = inner_.Download(ctx, key, meter);
    for (const auto& name : NamesStartingWith(cache_, ".keycheck-")) {
      // Only names ending in .part are measured; other .keycheck- files leave part_size as it was.
      if (name.ends_with(".part")) part_size = static_cast<int64_t>(fs::file_size(cache_ / name));
    }
    last_offered = offered;
    return err;
  }
  base::Error Delete(const base::Context&, const std::string&) override { return {}; }
  storage::ListResult List(const base::Context& ctx, const std::string& prefix) override {
    return inner_.List(ctx, prefix);
  }
  base::Error Ping(const base::Context&) override { return {}; }
  std::string Type() const override { return "local"; }
  // Probing must only read, so an upload is answered with an error.
  base::Error Upload(const base::Context&, const std::string&, base::Reader&) override {
    return base::Error::New("read-only");
  }

  int downloads = 0;
  // Number of the download to break, counting from 1; 0 breaks none.
  int break_download = 0;
  int64_t break_after = 0;
  int64_t offered = 0;
  int64_t last_offered = 0;
  // Stays at -1 if no .part file was seen, which cannot be mistaken for an empty file of size 0.
  int64_t part_size = -1;

 private:
  storage::local::LocalStorage inner_;
  fs::path cache_;
};

TEST_F(KeysTest, TheProbeReadsAtMostEightMiBAndLeavesNoFileBehind) {
  WriteConfig(KeyConfig("  encrypt: false\n"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const fs::path cache = dir_ / "cache";
  constexpr int64_t kMiB = 1024 * 1024;
  // 20 MiB is well above the 8 MiB probe budget, so a probe that read the whole object would show
  // up in the counts.
  std::string plain(20 * kMiB, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  testutil::WriteFile(dir_ / "plain", plain);
  fs::create_directories(Store() / "x");
  ASSERT_FALSE(crypto::EncryptFile((dir_ / "plain").string(), (Store() / "x" / "big.enc").string(),
                                   Bytes(kKey1)));
  // At 9 MiB plus 28 bytes this file also exceeds the budget. Its only tag sits at the very end,
  // so the first 8 MiB cannot prove the key and a second, complete download is needed.
  testutil::WriteFile(Store() / "x" / "legacy.enc",
                      SealWholeFile(plain.substr(0, 9 * kMiB), Bytes(kKey1)));

  struct Case {
    std::string name;
    std::string object;
    std::string key;
    int break_download;  // 0: none
    std::string error;   // empty: the key opens it
    int downloads;
  };
  // The chunked file is decided by its first part, for the right and the wrong key alike, so one
  // download is enough. The legacy file takes two, and breaking the second must report the
  // connection error and not a wrong key.
  const std::vector<Case> cases = {
      {"chunked, right key", "x/big.enc", kKey1, 0, "", 1},
      {"chunked, wrong key", "x/big.enc", kKey2, 0, crypto::ErrKeyMismatch.message(), 1},
      {"broken midway", "x/big.enc", kKey1, 1, "connection reset by peer", 1},
      {"legacy, right key", "x/legacy.enc", kKey1, 0, "", 2},
      {"legacy, wrong key", "x/legacy.enc", kKey2, 0, "authentication failed", 2},
      {"legacy, whole download broken", "x/legacy.enc", kKey1, 2, "connection reset by peer", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new storage for each case, so the counters start from zero.
    auto s = std::make_shared<MeteredStorage>(Store().string(), cache);
    s->break_download = c.break_download;
    s->break_after = kMiB;
    base::Error err = AppTestPeer::ProbeKey(*app, s, c.object, Bytes(c.key));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    EXPECT_EQ(s->downloads, c.downloads);
    // A first download broken at 1 MiB never reaches the budget, so that case is left out.
    // Breaking the second download does not matter here, because the .part size comes from the
    // first.
    if (c.break_download != 1) {
      // The first download stopped at the budget: 8 MiB on disk, at most one more read offered.
      EXPECT_EQ(s->part_size, kKeyProbeLimit);
      // With two downloads last_offered belongs to the second, which reads the whole object and
      // may pass the limit.
      if (c.downloads == 1) {
        EXPECT_LE(s->last_offered, kKeyProbeLimit + 256 * 1024);
      }
    }
    EXPECT_TRUE(NamesStartingWith(cache, ".keycheck-").empty());
  }
  // A missing storage is answered with an error before anything is used.
  auto none = AppTestPeer::ProbeKey(*app, nullptr, "x/big.enc", Bytes(kKey1));
  EXPECT_EQ(none.message(), "密钥或存储目标不可用");
  app->Shutdown();
}

TEST(ProbeLimitWriterTest, WritesUpToItsBudgetThenRefuses) {
  testutil::TempDir dir;
  auto f = platform::File::Create((dir / "f").string());
  ASSERT_TRUE(f);
  // With a budget of 10, writes of 4 and 6 bytes fill it exactly and still succeed. The limit is
  // reported only by the next write, here of 1 byte with none taken.
  probeLimitWriter w(*f, 10);
  const std::string data = "0123456789abcdef";
  struct Step {
    size_t size;
    size_t written;
    bool limit;
  };
  for (const Step& step : {Step{4, 4, false}, Step{6, 6, false}, Step{1, 0, true}}) {
    auto res = w.Write(std::span<const char>(data.data(), step.size));
    EXPECT_EQ(res.n, step.written);
    EXPECT_EQ(base::Is(res.err, errKeyProbeLimitReached), step.limit);
  }
  // Offering 5 bytes with 3 left writes the 3 that fit and reports the limit in the same result,
  // so a caller must count n even when an error is set.
  probeLimitWriter over(*f, 3);
  auto res = over.Write(std::span<const char>(data.data(), 5));
  EXPECT_EQ(res.n, 3u);
  EXPECT_TRUE(base::Is(res.err, errKeyProbeLimitReached));
  EXPECT_EQ(over.remaining, 0);
  // Closed before the file is read back, so that the comparison sees the finished contents.
  ASSERT_FALSE(f->Close());
  // Both writers share one file and its position: 0123 and 012345 come from the first, 012 from
  // the second, 13 bytes in all. The refused bytes must not appear.
  EXPECT_EQ(testutil::ReadFile(dir / "f"), "0123012345012");
}

}  // namespace
}  // namespace brennix::app
