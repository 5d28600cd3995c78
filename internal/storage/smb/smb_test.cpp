/*
 * Checks the SMB backend at two levels. The first tests put a counting fake in place of the share
 * layer, so path refusals, connect failures and the pairing of connects with disconnects can be
 * asserted without a network. The others talk to an smbd from the test fixture and also look at
 * its folders through the local file system, which shows what really reached the disk. A static
 * initialiser registers the shared conformance suite with a factory that builds a backend on a new
 * folder.
 */
#include "internal/storage/smb/smb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "internal/base/strings.h"
#include "internal/platform/files.h"
#include "internal/storage/storagetest/conformance.h"
#include "internal/testutil/testutil.h"

// libsmbclient keeps a process-wide configuration (allocated with talloc on first use) that it
// never frees; that is the library's, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\n"; }

namespace brennix::storage::smb {
namespace {

namespace fs = std::filesystem;
using base::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- the share layer seen from the backend ----

// Counts the connection calls and can fail them; file work goes to the real share client when
// there is one, and fails otherwise.
class RecordingShare : public platform::ShareClient {
 public:
  // Without an inner client a connect succeeds while every file call fails, so the backend finds
  // the share unreachable and has to connect.
  explicit RecordingShare(std::unique_ptr<platform::ShareClient> inner = nullptr)
      : inner_(std::move(inner)) {}

  // The tests read these counters through a raw pointer after the backend has taken ownership, so
  // they are valid only while that backend lives.
  int connects = 0;
  int disconnects = 0;
  int file_calls = 0;
  Error connect_error;  // returned by Connect when set

  Error Connect(const Context& ctx, const std::string& share, const std::string& user,
                const std::string& password) override {
    // Counted before the outcome is known, so a refused attempt shows as connects 1 with
    // disconnects still 0.
    ++connects;
    if (connect_error) return connect_error;
    if (!inner_) return Error();
    return inner_->Connect(ctx, share, user, password);
  }
  void Disconnect(const std::string& share) override {
    ++disconnects;
    if (inner_) inner_->Disconnect(share);
  }
  Result<platform::ShareEntry> Stat(const std::string& path) override {
    ++file_calls;
    if (!inner_) return base::Fail(base::SysError("stat " + path, ENOENT));
    return inner_->Stat(path);
  }
  Result<std::vector<platform::ShareEntry>> ReadDir(const std::string& path) override {
    ++file_calls;
    if (!inner_) return base::Fail(base::SysError("open " + path, ENOENT));
    return inner_->ReadDir(path);
  }
  Error Mkdir(const std::string& path) override {
    ++file_calls;
    return inner_ ? inner_->Mkdir(path) : base::SysError("mkdir " + path, EACCES);
  }
  Error Remove(const std::string& path) override {
    ++file_calls;
    return inner_ ? inner_->Remove(path) : base::SysError("remove " + path, ENOENT);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    ++file_calls;
    return inner_ ? inner_->Rename(from, to) : base::SysError("rename " + from, ENOENT);
  }
  Error Truncate(const std::string& path, int64_t size) override {
    ++file_calls;
    return inner_ ? inner_->Truncate(path, size) : base::SysError("truncate " + path, ENOENT);
  }
  Result<std::unique_ptr<platform::ShareFile>> Open(const std::string& path,
                                                    platform::ShareOpenMode mode) override {
    ++file_calls;
    if (!inner_) return base::Fail(base::SysError("open " + path, ENOENT));
    return inner_->Open(path, mode);
  }

 private:
  std::unique_ptr<platform::ShareClient> inner_;
};

TEST(SMBStorageTest, NewNormalisesTheSharePath) {
  SMBStorage s("//srv/backup", "", "", std::make_unique<RecordingShare>());
  EXPECT_EQ(s.remote_path(), "\\\\srv\\backup");
  EXPECT_TRUE(s.local_mount().ends_with(platform::JoinPath("brennix_smb", "srv_backup")))
      << s.local_mount();
  EXPECT_EQ(s.Type(), "smb");
  // The leading "\\" goes first, so no underscore starts the name; then "\", ":" and "/" each give
  // one underscore, and "$" stays.
  EXPECT_EQ(sanitizePath("\\\\srv\\backup\\db"), "srv_backup_db");
  EXPECT_EQ(sanitizePath("\\\\srv\\c$:x/y"), "srv_c$_x_y");
}

TEST(SMBStorageTest, PathTestRefusesBeforeAnyShareCall) {
  struct Row {
    std::string key;
    const char* error;  // empty: accepted
  };
  // Both separators are tried for ".." and for rooted keys, and a drive letter is refused with or
  // without a backslash after it. "." comes down to the share root and so counts as empty, while
  // "a/." still names something below it. The first key is built with its length, because a plain
  // literal would end at the NUL and become "a".
  const Row rows[] = {
      {std::string("a\0b", 3), "SMB 路径包含非法字符"},
      {"../x", "SMB 路径不能包含上级目录引用"},
      {"a\\..\\x", "SMB 路径不能包含上级目录引用"},
      {"a/../x", "SMB 路径不能包含上级目录引用"},
      {"\\x", "SMB 路径必须是相对路径"},
      {"/x", "SMB 路径必须是相对路径"},
      {"C:x", "SMB 路径必须是相对路径"},
      {"C:\\x", "SMB 路径必须是相对路径"},
      {"//server/share/x", "SMB 路径必须是相对路径"},
      {".", "SMB 路径不能为空"},
      {"a/.", ""},
      {"", "SMB 对象路径不能为空"},
  };
  auto share = std::make_unique<RecordingShare>();
  RecordingShare* rec = share.get();
  SMBStorage s("\\\\srv\\backup", "u", "p", std::move(share));
  auto ctx = Context::Background();
  for (const auto& row : rows) {
    SCOPED_TRACE("key " + base::ReplaceAll(row.key, std::string(1, '\0'), "<NUL>"));
    auto path = s.safeRemoteObjectPath(row.key);
    // Accepted keys stop here, since the operations below would go on to the share.
    if (*row.error == '\0') {
      EXPECT_TRUE(path.has_value());
      continue;
    }
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), row.error);
    // The sum covers file calls as well as connects, so an unchanged value means that the refusal
    // came before both.
    int before = rec->connects + rec->file_calls;
    base::StringReader r("x");
    EXPECT_EQ(s.Upload(ctx, row.key, r).message(), row.error);
    EXPECT_EQ(s.Delete(ctx, row.key).message(), row.error);
    EXPECT_EQ(s.UploadResumable(ctx, row.key, r, 0).err.message(), row.error);
    EXPECT_EQ(rec->connects + rec->file_calls, before) << "the share was touched";
  }
  // Listings and pruning accept the share root itself.
  EXPECT_EQ(s.safeRemoteFilePath("").value_or("<refused>"), "\\\\srv\\backup");
  EXPECT_EQ(s.safeRemoteFilePath("a/b").value_or("<refused>"), "\\\\srv\\backup\\a\\b");
}

TEST(SMBStorageTest, ConnectFailureIsWrappedAndNothingStaysConnected) {
  auto share = std::make_unique<RecordingShare>();
  RecordingShare* rec = share.get();
  rec->connect_error = platform::WNetAddConnectionError(1219);
  SMBStorage s("\\\\srv\\backup", "u", "p", std::move(share));
  Error err = s.Ping(Context::Background());
  EXPECT_EQ(err.message(),
            "SMB 连接失败: 该共享已使用其它凭据连接，请先断开原有连接（错误码 1219）");
  // The rewording keeps the cause in the chain, so callers can still match the original error.
  EXPECT_TRUE(base::Is(err, rec->connect_error));
  EXPECT_EQ(rec->connects, 1);
  EXPECT_EQ(rec->disconnects, 0);
  EXPECT_EQ(platform::WNetAddConnectionError(53).message(), "WNetAddConnection2 返回错误码 53");

  // A cancelled caller does not connect at all.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  SMBStorage t("\\\\srv\\backup", "u", "p", platform::NewShareClient());
  EXPECT_TRUE(base::Is(t.Ping(ctx), base::Canceled));
}

TEST(SMBStorageTest, ConnectionMadeForAnOperationIsDroppedAfterIt) {
  auto share = std::make_unique<RecordingShare>();
  RecordingShare* rec = share.get();
  SMBStorage s("\\\\srv\\backup", "u", "p", std::move(share));
  auto ctx = Context::Background();
  // Ping succeeds although the fake fails every file call: a connect that worked is enough. An
  // Error converts to true when it is set, so EXPECT_FALSE means success.
  EXPECT_FALSE(s.Ping(ctx));
  EXPECT_EQ(rec->connects, 1);
  EXPECT_EQ(rec->disconnects, 1);
  // Also when the file work fails.
  base::StringWriter w;
  EXPECT_TRUE(s.Download(ctx, "missing.bak", w));
  EXPECT_EQ(rec->connects, 2);
  EXPECT_EQ(rec->disconnects, 2);
}

// ---- against a real smbd ----

// The smbd of the fixture, with a client for its port.
struct SambaServer : testutil::TestServer {
  uint16_t port() const { return static_cast<uint16_t>(std::atoi(get("PORT").c_str())); }
  std::unique_ptr<platform::ShareClient> Client() const {
    return platform::NewShareClient({.port = port()});
  }
};

// The lookup runs once, on first use, and its result, error included, is shared by the whole
// process.
const SambaServer& Samba() {
  static const SambaServer server{testutil::FindTestServer("samba")};
  return server;
}

// A fresh folder on a share for one test: <share dir>/<case>/root is the target's root, and
// <case> holds nothing else, so escapes show there.
struct CaseDir {
  fs::path outer;
  fs::path root;
  std::string unc;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~CaseDir() {
    std::error_code ec;
    fs::remove_all(outer, ec);
  }
};

std::shared_ptr<CaseDir> NewCaseDir(const std::string& share_dir_key, const std::string& share) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto d = std::make_shared<CaseDir>();
  std::string name = "case-" + std::to_string(rng());
  d->outer = fs::path(Samba().get(share_dir_key)) / name;
  d->root = d->outer / "root";
  // Only outer is created; root is left for the backend or the test to make, so its absence can
  // prove that nothing was written.
  fs::create_directories(d->outer);
  // The guest share writes as "nobody".
  fs::permissions(d->outer, fs::perms::all);
  d->unc = "\\\\127.0.0.1\\" + share + "\\" + name + "\\root";
  return d;
}

// Initialising this constant performs the registration, before any test runs. The factory gives a
// target on its own folder at each call, or one with only a skip reason.
const bool registered = storagetest::RegisterConformance(
    "SMB",
    [] {
      storagetest::Target t;
      if (platform::RunningUnderWine()) {
        t.skip_reason = "not shown under wine: wine has no SMB client";
        return t;
      }
      if (!Samba().error.empty()) {
        // ADD_FAILURE records the failure and goes on, so the target still gets its skip reason;
        // FAIL would return void, which this lambda cannot.
        if (Samba().fatal) ADD_FAILURE() << Samba().error;
        t.skip_reason = Samba().error;
        return t;
      }
      auto dir = NewCaseDir("PRIVATE_DIR", "private");
      t.storage = std::make_shared<SMBStorage>(dir->unc, Samba().get("USER"),
                                               Samba().get("PASSWORD"), Samba().Client());
      t.set_mod_time = [dir](const std::string& key, base::Time mtime) {
        return testutil::SetModTime(dir->root / key, mtime);
      };
      t.outside_entries = [dir] {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(dir->outer);
             it != fs::recursive_directory_iterator(); ++it) {
          // Root itself is left out and not descended into, so what remains has escaped: a key
          // written to "../x" would show up as "x".
          if (it->path() == dir->root) {
            it.disable_recursion_pending();
            continue;
          }
          names.push_back(fs::relative(it->path(), dir->outer).string());
        }
        return names;
      };
      t.keep_alive = dir;
      return t;
    },
    {.type = "smb",
     .folder_prefixes = true,
     .resumable = true,
     .prunes_parts = true,
     .confines_keys = true});

class SambaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BRENNIX_SKIP_UNDER_WINE("wine has no SMB client: WNetAddConnection2W answers 1222");
    // Tested before the skip, because a fatal problem with an error text would otherwise end as a
    // skip. Both FAIL and GTEST_SKIP in SetUp keep the test body from running.
    if (Samba().fatal) FAIL() << Samba().error;
    if (!Samba().error.empty()) GTEST_SKIP() << Samba().error;
  }
  Context ctx = Context::Background();
};

#if defined(_WIN32)
// The system's own client: a refused connection is worded from its code and leaves nothing
// connected. Under wine every connection is refused with 1222 (no network).
TEST(SMBWindowsTest, RefusedConnectionNamesTheSystemCode) {
  if (!platform::RunningUnderWine()) GTEST_SKIP() << "needs wine's refusal; real shares: SambaTest";
  SMBStorage storage("\\\\127.0.0.1\\brennix\\dir", "user", "secret-password",
                     platform::NewShareClient());
  Error err = storage.Ping(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), testing::HasSubstr("WNetAddConnection2 返回错误码 1222"));
  EXPECT_THAT(err.message(), testing::Not(testing::HasSubstr("secret-password")));
}
#endif

TEST_F(SambaTest, GuestShareIsUsedWithoutConnecting) {
  auto dir = NewCaseDir("PUBLIC_DIR", "public");
  // The share path exists (a missing folder would count as unreachable and be connected to).
  fs::create_directories(dir->root);
  fs::permissions(dir->root, fs::perms::all);
  auto share = std::make_unique<RecordingShare>(Samba().Client());
  RecordingShare* rec = share.get();
  SMBStorage s(dir->unc, "", "", std::move(share));
  // The second Ping runs only when the assertion fails, to word the message.
  ASSERT_FALSE(s.Ping(ctx)) << s.Ping(ctx).message();
  base::StringReader r("guest data");
  Error err = s.Upload(ctx, "a/b.bak", r);
  ASSERT_FALSE(err) << err.message();
  base::StringWriter w;
  ASSERT_FALSE(s.Download(ctx, "a/b.bak", w));
  EXPECT_EQ(w.str(), "guest data");
  EXPECT_EQ(testutil::ReadFile(dir->root / "a" / "b.bak"), "guest data");
  EXPECT_EQ(rec->connects, 0);
  EXPECT_EQ(rec->disconnects, 0);
}

TEST_F(SambaTest, PrivateShareConnectsPerOperationWithTheAccount) {
  auto dir = NewCaseDir("PRIVATE_DIR", "private");
  auto share = std::make_unique<RecordingShare>(Samba().Client());
  RecordingShare* rec = share.get();
  SMBStorage s(dir->unc, Samba().get("USER"), Samba().get("PASSWORD"), std::move(share));
  base::StringReader r("private data");
  // The root folder does not exist yet, so this upload also has to create it, and all of that must
  // fit in one connection.
  ASSERT_FALSE(s.Upload(ctx, "x.bak", r));
  EXPECT_EQ(rec->connects, 1);
  EXPECT_EQ(rec->disconnects, 1);
  base::StringWriter w;
  EXPECT_TRUE(s.Download(ctx, "missing.bak", w));
  EXPECT_EQ(rec->connects, 2);
  EXPECT_EQ(rec->disconnects, 2);

  // Without the account the share stays closed.
  SMBStorage anonymous(dir->unc, "", "", Samba().Client());
  EXPECT_THAT(anonymous.Ping(ctx).message(), HasSubstr("SMB 连接失败: "));
}

TEST_F(SambaTest, WrongPasswordGivesAClearErrorWithoutTheSecret) {
  auto dir = NewCaseDir("PRIVATE_DIR", "private");
  const std::string wrong = "not-the-password-" + Samba().get("PASSWORD");
  SMBStorage s(dir->unc, Samba().get("USER"), wrong, Samba().Client());
  Error err = s.Ping(ctx);
  ASSERT_TRUE(err);
  // The message names the server and share only, since a connection is made to the share and not
  // to a folder in it.
  EXPECT_THAT(err.message(), HasSubstr("SMB 连接失败: connect \\\\127.0.0.1\\private"));
  EXPECT_THAT(err.message(), HasSubstr("permission denied"));
  EXPECT_THAT(err.message(), Not(HasSubstr(wrong)));
  base::StringReader r("x");
  EXPECT_THAT(s.Upload(ctx, "x.bak", r).message(), HasSubstr("SMB 连接失败: "));
  // NewCaseDir made only the outer folder, so a root here would mean that a refused operation had
  // written something.
  EXPECT_FALSE(fs::exists(dir->root));
}

TEST_F(SambaTest, ListOfAFileAndOfAwkwardNames) {
  auto dir = NewCaseDir("PRIVATE_DIR", "private");
  SMBStorage s(dir->unc, Samba().get("USER"), Samba().get("PASSWORD"), Samba().Client());
  // Names that mean something in a URL reach the share unchanged.
  const std::vector<std::string> keys = {"d/a b#1.bak", "d/100%.bak", "d/备份.bak"};
  for (const auto& key : keys) {
    base::StringReader r(key);
    Error err = s.Upload(ctx, key, r);
    ASSERT_FALSE(err) << key << ": " << err.message();
    EXPECT_EQ(testutil::ReadFile(dir->root / key), key);
  }
  auto one = s.List(ctx, "d/100%.bak");
  ASSERT_FALSE(one.err);
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.files[0].Key, "d/100%.bak");
  // The content is the key "d/100%.bak" itself, which is 10 bytes long.
  EXPECT_EQ(one.files[0].Size, 10);

  auto all = s.List(ctx, "d");
  ASSERT_FALSE(all.err);
  std::vector<std::string> listed;
  for (const auto& f : all.files) listed.push_back(f.Key);
  // The order is fixed and differs from the upload order: "1" sorts before "a", and the Chinese
  // name, whose UTF-8 bytes are higher, comes last.
  EXPECT_THAT(listed, ElementsAre("d/100%.bak", "d/a b#1.bak", "d/备份.bak"));
}

}  // namespace
}  // namespace brennix::storage::smb
