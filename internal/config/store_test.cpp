#include "internal/config/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/strings.h"
#include "internal/config/brand.h"
#include "internal/config/yaml.h"
#include "internal/platform/dataprotect.h"
#include "internal/testfake/fault_env.h"
#include "internal/testutil/testutil.h"

namespace brennix::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());
    path_ = (dir_ / "app" / "config.yaml").string();
    fs::create_directories(dir_ / "app");
  }
  void TearDown() override { platform::SetMachineKeyPath(""); }

  Config MustLoad() {
    auto r = Load(path_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Config{});
  }
  std::string FileText() { return testutil::ReadFile(path_); }
#ifndef _WIN32  // inode numbers
  ino_t Inode() { struct stat st { };
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_ino;
  }
#endif
  // Names in the configuration's directory other than the file and its lock file.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "app")) {
      std::string n = e.path().filename().string();
      if (n != "config.yaml" && n != "config.yaml.lock") out.push_back(n);
    }
    return out;
  }
  std::string AppDir() const { return (dir_ / "app").string(); }
  // name (one element) in the configuration's directory, as this system writes the path.
  std::string InApp(const std::string& name) const { return (dir_ / "app" / name).string(); }

  testutil::TempDir dir_;
  std::string path_;
};

TEST_F(StoreTest, MissingFileGivesResolvedDefaultsAndWritesThemOwnerOnly) {
  fs::remove_all(dir_ / "app");  // the directory is made too
  Config c = MustLoad();
  Config want = Default();
  want.App.DataDir = InApp("data");
  want.Backup.CacheDir = InApp("cache");
  want.Storage.Targets[0].Path = InApp("backup");
  EXPECT_EQ(c, want);

#ifndef _WIN32  // permission bits are Linux's
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
  EXPECT_TRUE(fs::exists(path_ + ".lock"));
  auto on_disk = DecodeYAML(FileText());
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, want);
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// A file as an installation of an earlier version left it.
constexpr char kOldFile[] = R"(app:
  name: Brennix
  data_dir: ./data
backup:
  encryption_key: 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
  cache_dir: ../cache
storage:
  mode: self
  targets:
    - type: local
      path: backup
    - type: s3
      path: relative/not/resolved
      bucket: b
      access_key: AKIDEXAMPLE
      secret_key: wJalrXUtnFEMI
source:
  items:
    - type: sqlserver
      name: 默认SQL Server
      schedule: "0 2 * * *"
      retain: 7
    - type: sqlserver
      name: erp
      server: 127.0.0.1
      auth: sql
      user: sa
      password: Passw0rd!
      databases: [ERP]
      schedule: "0 1 * * *"
      incr_schedule: "0 */4 * * *"
    - type: file
      name: docs
      paths: [/srv/docs]
      incr_schedule: "0 * * * *"
      incr_schedules: ["0 * * * *"]
license:
  server_url: " HTTPS://API.brennix.invalid/ "
  device_token: tok-123
updater:
  update_url: ""
  channel: ""
)";

TEST_F(StoreTest, MigratesAnOldFileAndWritesItBackProtected) {
  testutil::WriteFile(path_, kOldFile);
  Config c = MustLoad();

  EXPECT_EQ(c.App.DataDir, InApp("data"));
  EXPECT_EQ(c.Backup.CacheDir, (dir_ / "cache").string());
  ASSERT_EQ(c.Storage.Targets.size(), 2u);
  EXPECT_EQ(c.Storage.Targets[0].Path, InApp("backup"));
  EXPECT_EQ(c.Storage.Targets[1].Path, "relative/not/resolved");
  EXPECT_EQ(c.Storage.Targets[1].SecretKey, "wJalrXUtnFEMI");

  ASSERT_EQ(c.Source.Items.size(), 2u) << "the generated empty source is gone";
  const SourceItem& erp = c.Source.Items[0];
  EXPECT_EQ(erp.Password, "Passw0rd!");
  EXPECT_THAT(erp.IncrSchedules, ElementsAre("0 */4 * * *"));
  EXPECT_EQ(erp.IncrSchedule, "0 */4 * * *");
  const SourceItem& docs = c.Source.Items[1];
  EXPECT_EQ(docs.IncrSchedule, "");
  EXPECT_THAT(docs.IncrSchedules, IsEmpty());

  EXPECT_EQ(c.Onboarding.Status, "skipped");
  EXPECT_EQ(c.License.ServerURL, DefaultPlatformURL());
  EXPECT_EQ(c.License.DeviceToken, "tok-123");
  EXPECT_EQ(c.Updater.UpdateURL, DefaultUpdateURL());
  EXPECT_EQ(c.Updater.Channel, "stable");

  const std::string text = FileText();
  for (const char* secret : {"Passw0rd!", "AKIDEXAMPLE", "wJalrXUtnFEMI", "tok-123",
                             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, HasSubstr("password: dpapi:v1:"));
  EXPECT_THAT(text, HasSubstr("status: skipped"));
  EXPECT_THAT(text, HasSubstr("data_dir: " + InApp("data")));
  EXPECT_THAT(Leftovers(), IsEmpty());

  // Read again: the same configuration, nothing plain any more.
  EXPECT_EQ(MustLoad(), c);
}

TEST_F(StoreTest, OnboardingOfAFileThatHasTheSectionIsKept) {
  testutil::WriteFile(path_,
                      "onboarding:\nsource:\n  items:\n    - type: file\n      name: docs\n");
  EXPECT_EQ(MustLoad().Onboarding.Status, "pending");
  // A file without sources is a fresh installation: it is guided.
  testutil::WriteFile(path_, "app:\n  name: Shop\n");
  EXPECT_EQ(MustLoad().Onboarding.Status, "pending");
}

TEST_F(StoreTest, LoadRewritesOnlyWhenSomethingChanged) {
#ifdef _WIN32
  GTEST_SKIP() << "tells a rewrite by the file's inode number, which only Linux shows here";
#else
  Config c = Default();
  c.App.Name = "Shop";
  ASSERT_FALSE(Save(path_, c));
  ino_t before = Inode();
  std::string text = FileText();
  MustLoad();
  EXPECT_EQ(Inode(), before) << "a current file is left alone";
  EXPECT_EQ(FileText(), text);

  // A step that sets a value to what it already holds (the brand's name over the default name)
  // changes nothing; neither do secrets, which would be protected anew with new bytes.
  ASSERT_TRUE(Update(path_, [](Config x) -> base::Result<Config> {
                x.App.Name = "Brennix";
                x.License.DeviceToken = "token";
                return x;
              }).has_value());
  before = Inode();
  text = FileText();
  EXPECT_EQ(MustLoad().License.DeviceToken, "token");
  EXPECT_EQ(Inode(), before);
  EXPECT_EQ(FileText(), text);

  // A step with something to do writes the file.
  ASSERT_THAT(text, HasSubstr("channel: stable\n"));
  testutil::WriteFile(path_, base::ReplaceAll(text, "channel: stable\n", "channel: \"\"\n"));
  before = Inode();
  EXPECT_EQ(MustLoad().Updater.Channel, "stable");
  EXPECT_NE(Inode(), before);
  EXPECT_THAT(FileText(), HasSubstr("channel: stable"));
#endif
}

// A rewrite that fails (a full disk) fails the load and leaves the file byte for byte; such a
// failure is not one of the contents, so the file must not be moved aside for it. Contents
// that do not decode, or secrets written on another machine, are.
TEST_F(StoreTest, AFailedRewriteLeavesTheFileAndIsNoUnreadableFile) {
  const std::string old = "app:\n  name: Shop\nupdater:\n  channel: \"\"\n";
  testutil::WriteFile(path_, old);
  testfake::FaultEnv full;
  full.replace_file = [](const std::string& from, const std::string&) -> base::Error {
    return base::SysError("write " + from, ENOSPC);
  };
  auto r = Load(path_, full);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("no space left on device"));
  EXPECT_FALSE(IsUnreadable(r.error()));
  EXPECT_EQ(FileText(), old);
  EXPECT_THAT(Leftovers(), IsEmpty());

  testutil::WriteFile(path_, "backup:\n  retry_count: many\n");
  r = Load(path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsUnreadable(r.error()));
}

TEST_F(StoreTest, PathsResolveAgainstTheFilesDirectory) {
#ifdef _WIN32
  // A drive makes a path absolute; a path rooted without one is on the configuration's drive.
  const std::string absolute = "D:\\var\\lib\\x", rooted = "/var/lib/y";
  const std::string rooted_want = AppDir().substr(0, 2) + "\\var\\lib\\y";
#else
  const std::string absolute = "/var/lib/x", rooted = "/var/lib/y", rooted_want = rooted;
#endif
  Config c = Default();
  c.App.DataDir = absolute;
  c.Backup.CacheDir = "./a/../cache/.";
  c.Storage.Targets = {StorageTarget{.Type = "local", .Path = "../../backup"},
                       StorageTarget{.Type = "local", .Path = ""},
                       StorageTarget{.Type = "local", .Path = rooted}};
  ASSERT_FALSE(Save(path_, c));
  fs::create_directories(dir_ / "app" / "sub");
  auto r = Load((dir_ / "app" / "sub" / ".." / "config.yaml").string());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->App.DataDir, absolute);
  EXPECT_EQ(r->Backup.CacheDir, InApp("cache"));
  EXPECT_EQ(r->Storage.Targets[0].Path, (dir_.path().parent_path() / "backup").string());
  EXPECT_EQ(r->Storage.Targets[1].Path, "");
  EXPECT_EQ(r->Storage.Targets[2].Path, rooted_want);
}

// Loading through a relative path (as with "--config app/config.yaml") must not move the
// data, cache and backup folders one level deeper on each start: the first load rewrites this
// file (its empty update channel is a migration), and what it writes must resolve to itself.
TEST_F(StoreTest, RelativeConfigPathResolvesTheSameOnEveryLoad) {
  testutil::WriteFile(path_,
                      "app:\n  data_dir: state\nbackup:\n  cache_dir: ./cache\nstorage:\n"
                      "  targets:\n    - type: local\n      path: ../backup\n"
                      "updater:\n  channel: \"\"\n");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.path());
  const std::string wd = fs::current_path().string();
  // path below the working directory, as this system writes it.
  auto in_wd = [&](const fs::path& rel) { return (fs::path(wd) / rel).make_preferred().string(); };
  std::vector<Config> loads;
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto r = Load("app/config.yaml");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    loads.push_back(*r);
    texts.push_back(FileText());
  }
  // A file that does not exist yet is created where the relative path points.
  auto fresh = Load("new/config.yaml");
#ifdef _WIN32
  // Rooted without a drive: on the working directory's drive.
  auto rooted = Load(in_wd("app/config.yaml").substr(2));
#endif
  fs::current_path(old_cwd);

  for (const Config& c : loads) {
    EXPECT_EQ(c.App.DataDir, in_wd("app/state"));
    EXPECT_EQ(c.Backup.CacheDir, in_wd("app/cache"));
    EXPECT_EQ(c.Storage.Targets.at(0).Path, in_wd("backup"));
  }
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_EQ(texts[2], texts[0]);
  EXPECT_THAT(texts[0], HasSubstr("data_dir: " + in_wd("app/state") + "\n"));
  auto absolute = Load(in_wd("app/config.yaml"));
  ASSERT_TRUE(absolute.has_value()) << absolute.error().message();
  EXPECT_EQ(*absolute, loads[0]) << "the same as through the absolute path";
#ifdef _WIN32
  ASSERT_TRUE(rooted.has_value()) << rooted.error().message();
  EXPECT_EQ(*rooted, loads[0]) << "the same as through the absolute path";
#endif
  EXPECT_FALSE(fs::exists(dir_ / "app" / "app"));

  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->App.DataDir, in_wd("new/data"));
  EXPECT_TRUE(fs::exists(dir_ / "new" / "config.yaml"));
}

TEST_F(StoreTest, UpdateAndSaveArguments) {
  EXPECT_EQ(Save(" ", Default()).message(), "config path is required");
  auto r = Update("", [](Config c) -> base::Result<Config> { return c; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config path is required");
  r = Update(path_, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config update is required");
}

TEST_F(StoreTest, FailedChangeLeavesTheFileByteForByte) {
  testutil::WriteFile(path_, kOldFile);  // even a file that needs migrating
  const base::Error boom = base::Error::New("boom");
  auto r = Update(path_, [&](Config) -> base::Result<Config> { return base::Fail(boom); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(boom)) << "returned unchanged";
  EXPECT_EQ(FileText(), kOldFile);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(StoreTest, UpdateReturnsPlainSecretsAndWritesThemProtected) {
  auto r = Update(path_, [](Config c) -> base::Result<Config> {
    c.License.DeviceToken = "new-token";
    c.Source.Items = {SourceItem{.Type = "sqlserver", .Name = "s", .IncrSchedules = {"a", "b"}}};
    return c;
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->License.DeviceToken, "new-token");
  EXPECT_EQ(r->Source.Items[0].IncrSchedule, "") << "the save normalises its own copy only";
  EXPECT_EQ(r->App.DataDir, InApp("data"));
  EXPECT_THAT(FileText(), Not(HasSubstr("new-token")));
  EXPECT_THAT(FileText(), HasSubstr("incr_schedule: a\n"));
  Config back = MustLoad();
  EXPECT_EQ(back.License.DeviceToken, "new-token");

  // Protected output differs between saves, and both read back the same.
  std::string first = FileText();
  ASSERT_FALSE(Save(path_, back));
  EXPECT_NE(FileText(), first);
  EXPECT_EQ(MustLoad().License.DeviceToken, "new-token");
}

// Desktop application and service on one file: every change of both must survive.
TEST_F(StoreTest, ConcurrentUpdatesFromProcessesAndThreadsLoseNothing) {
  constexpr int kProcesses = 2, kThreads = 2, kEach = 10;
  ASSERT_FALSE(Save(path_, Default()));
  ASSERT_TRUE(testutil::RunChildrenTogether(kProcesses, [&](int p) -> std::function<int()> {
    return [&, p] {
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            std::string name =
                "p" + std::to_string(p) + "t" + std::to_string(t) + "-" + std::to_string(i);
            auto r = Update(path_, [&](Config c) -> base::Result<Config> {
              c.Source.Items.push_back(
                  SourceItem{.Type = "sqlserver", .Name = name, .Password = "pw-" + name});
              return c;
            });
            if (!r) ++failures;
          }
        });
      }
      for (auto& th : threads) th.join();
      return failures == 0 ? 0 : 1;
    };
  }));
  Config c = MustLoad();
  std::set<std::string> names;
  for (const auto& s : c.Source.Items) {
    EXPECT_EQ(s.Password, "pw-" + s.Name);
    names.insert(s.Name);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses * kThreads * kEach));
  EXPECT_EQ(c.Source.Items.size(), names.size());
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// The process dies after the new contents are complete but before they replace the file.
TEST_F(StoreTest, CrashBeforeTheMoveLeavesTheOldFile) {
  Config old = Default();
  old.App.Name = "Old";
  old.License.DeviceToken = "old-token";
  // Once: where the child runs the case again from its start (Windows), a second save would
  // protect the token anew and change the bytes that the parent compares with.
  if (!testutil::InChildProcess()) {
    ASSERT_FALSE(Save(path_, old));
  }
  const std::string before = FileText();

  auto child = testutil::ChildProcess::Start([&] {
    testfake::FaultEnv env;
    env.replace_file = [](const std::string&, const std::string&) -> base::Error { std::_Exit(0); };
    Config next = old;
    next.App.Name = "New";
    (void)Save(path_, next, env);
    return 1;  // not reached when the move was stopped
  });
  ASSERT_EQ(child.Wait(), 0);

  EXPECT_EQ(FileText(), before);
  std::vector<std::string> left = Leftovers();
  ASSERT_EQ(left.size(), 1u) << "the dead save's temporary file";
  EXPECT_THAT(left[0], ::testing::MatchesRegex("\\.config\\.yaml\\..+\\.tmp"));
  // The lock died with the process; the old file still loads and saves.
  Config c = MustLoad();
  EXPECT_EQ(c.App.Name, "Old");
  EXPECT_EQ(c.License.DeviceToken, "old-token");
  ASSERT_FALSE(Save(path_, c));
}

TEST_F(StoreTest, SecretsThisMachineCannotOpenFailTheLoad) {
  BRENNIX_SKIP_ON_WINDOWS("the system keeps the machine's key: no key file to swap or damage");
  Config c = Default();
  c.App.Name = "Shop";
  c.Source.Items = {SourceItem{.Type = "sqlserver", .Name = "erp", .Password = "pw"}};
  c.License.DeviceToken = "tok";
  ASSERT_FALSE(Save(path_, c));
  const std::string text = FileText();

  // The file copied to another machine, which has a key of its own.
  platform::SetMachineKeyPath((dir_ / "elsewhere" / "machine.key").string());
  ASSERT_TRUE(platform::ProtectData("x").has_value());
  auto r = Load(path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "load SQL Server password: DPAPI unprotect failed");
  EXPECT_TRUE(IsUnreadable(r.error()));
  EXPECT_EQ(FileText(), text);

  // A damaged key file on this machine fails loading and saving alike, and changes nothing.
  platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());
  testutil::WriteFile(dir_ / "key" / "machine.key", "corrupt");
  r = Load(path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "load SQL Server password: DPAPI unprotect failed");
  EXPECT_TRUE(base::Is(r.error(), platform::ErrMachineKeyInvalid));
  EXPECT_FALSE(IsUnreadable(r.error())) << "the machine's key is at fault, not the file";
  base::Error err = Save(path_, c);
  EXPECT_THAT(err.message(), HasSubstr("protect SQL Server password: DPAPI protect failed: "));
  EXPECT_EQ(FileText(), text);
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(StoreTest, DamagedProtectedValueFailsTheLoad) {
  testutil::WriteFile(path_, "license:\n  device_token: \"dpapi:v1:\"\n");
  auto r = Load(path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "load device token: DPAPI ciphertext is invalid");
}

TEST_F(StoreTest, UndecodableFileFailsAndStays) {
  testutil::WriteFile(path_, "backup:\n  retry_count: many\n");
  auto r = Load(path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("retry_count"));
  EXPECT_EQ(FileText(), "backup:\n  retry_count: many\n");
}

TEST_F(StoreTest, ReplaceFileBytesKeepsTheReplacedFileOwnerOnly) {
  // No file yet: nothing to keep.
  base::Error bak_err = base::Error::New("untouched");
  ASSERT_FALSE(ReplaceFileBytes(path_, "first: 1\n", true, &bak_err));
  EXPECT_EQ(bak_err.message(), "untouched");
  EXPECT_FALSE(fs::exists(path_ + ".bak"));

  // An older ".bak" open to everyone, and a link planted under its name, are both replaced.
  testutil::WriteFileWithMode(path_ + ".bak", "old bak", fs::perms(0666));
  testutil::WriteFile(dir_ / "victim", "victim");
  const bool links = !platform::RunningUnderWine();  // wine makes no symbolic links
  if (links) {
    fs::remove(path_ + ".bak");
    fs::create_symlink(dir_ / "victim", path_ + ".bak");
  }
  ASSERT_FALSE(ReplaceFileBytes(path_, "second: 2\n", true, &bak_err));
  EXPECT_FALSE(bak_err);
  EXPECT_EQ(FileText(), "second: 2\n");
  EXPECT_EQ(testutil::ReadFile(path_ + ".bak"), "first: 1\n");
  EXPECT_EQ(testutil::ReadFile(dir_ / "victim"), "victim");
  for (const std::string& p : {path_, path_ + ".bak"}) {
    EXPECT_FALSE(fs::is_symlink(p)) << p;
#ifndef _WIN32  // permission bits are Linux's
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0600)) << p;
#endif
  }

  // Without keep_bak the ".bak" stays as it was; a copy that cannot be made does not stop the
  // replacement.
  ASSERT_FALSE(ReplaceFileBytes(path_, "third: 3\n"));
  EXPECT_EQ(testutil::ReadFile(path_ + ".bak"), "first: 1\n");
  fs::remove(path_ + ".bak");
  fs::create_directories(path_ + ".bak/busy");
  ASSERT_FALSE(ReplaceFileBytes(path_, "fourth: 4\n", true, &bak_err));
  EXPECT_TRUE(bak_err);
  EXPECT_EQ(FileText(), "fourth: 4\n");
  fs::remove_all(path_ + ".bak");
  EXPECT_THAT(Leftovers(), IsEmpty());
  // Everything else held; say that the planted link was not part of it.
  if (!links) BRENNIX_SKIP_UNDER_WINE("wine makes no symbolic links: no link was planted at .bak");
}

TEST_F(StoreTest, WritesKeepTheOwnerOfTheFileTheyReplace) {
  // The service runs as root and the desktop as the signed-in user: a save by the service must
  // leave the user's file readable to the user.
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: owners and groups as numbers (Windows keeps the owner on a replace)";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  MustLoad();
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  auto owner = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return std::make_pair(st.st_uid, st.st_gid);
  };
  ASSERT_TRUE(Update(path_, [](Config c) -> base::Result<Config> {
    c.Storage.Prefix = "elsewhere";
    return c;
  }));
  EXPECT_EQ(owner(), std::make_pair(uid_t{65534}, gid_t{65534}));
  ASSERT_FALSE(ReplaceFileBytes(path_, "app: {}\n"));
  EXPECT_EQ(owner(), std::make_pair(uid_t{65534}, gid_t{65534}));
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0600));
#endif
}

TEST(MergeEditedTest, EditedWinsWhereChangedFileWinsElsewhere) {
  Config base = Default();
  base.Source.Items = {SourceItem{.Type = "file", .Name = "a"}};

  Config edited = base;
  edited.Backup.RetryCount = 9;
  edited.Guard.Rules.RenameThreshold = 50;  // inside a nested record
  edited.Source.Items[0].Name = "a2";

  Config latest = base;
  latest.Storage.Prefix = "shop/";
  latest.Guard.Enable = false;
  latest.Guard.Rules.DeleteThreshold = 8;
  latest.Backup.RetryCount = 5;  // the user's change of the same value wins
  latest.Source.Items.push_back(SourceItem{.Type = "file", .Name = "b"});

  auto m = MergeEdited(&base, &edited, &latest);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Backup.RetryCount, 9);
  EXPECT_EQ(m->Storage.Prefix, "shop/");
  EXPECT_FALSE(m->Guard.Enable);
  EXPECT_EQ(m->Guard.Rules.RenameThreshold, 50);
  EXPECT_EQ(m->Guard.Rules.DeleteThreshold, 8);
  ASSERT_EQ(m->Source.Items.size(), 1u) << "a list is one value: the edited list, whole";
  EXPECT_EQ(m->Source.Items[0].Name, "a2");

  // An untouched list follows the file.
  Config untouched = base;
  m = MergeEdited(&base, &untouched, &latest);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, latest);
}

TEST(MergeEditedTest, AbsentArguments) {
  Config a = Default(), e = Default(), l = Default();
  e.App.Name = "edited";
  l.App.Name = "latest";
  EXPECT_EQ(MergeEdited(nullptr, &e, &l)->App.Name, "edited");
  EXPECT_EQ(MergeEdited(&a, &e, nullptr)->App.Name, "edited");
  EXPECT_EQ(MergeEdited(&a, nullptr, &l)->App.Name, "latest");
  EXPECT_FALSE(MergeEdited(&a, nullptr, nullptr).has_value());
}

}  // namespace
}  // namespace brennix::config
