/*
 * Exercises data protection through its public calls against real files in a temporary directory.
 * Each test starts with a key path where nothing exists yet, so the first protect call makes the
 * key on Linux. Failure tests seal a blob first and then switch, damage or hide the key, so that
 * the error comes from the key and not from the blob. The key path is process-wide state, which
 * the fixture sets before and clears after each test.
 */
#include "internal/platform/dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

using testutil::TempDir;

// GoogleTest builds a new fixture per test, so dir_ is fresh and no key carries over.
class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { UseKey("keys/machine.key"); }
  void TearDown() override { SetMachineKeyPath(""); }

  // Changes the path only and creates nothing; the missing parent folder is left for ProtectData
  // to make.
  std::string UseKey(const std::string& rel) {
    std::string path = (dir_ / rel).string();
    SetMachineKeyPath(path);
    return path;
  }

  TempDir dir_;
};

std::string MustProtect(std::string_view plain) {
  auto r = ProtectData(plain);
  // A failure is recorded without stopping the test, which goes on with an empty string.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

// On Windows the system keeps the machine's key: there is no key file to look at.
TEST_F(DataProtectTest, RoundTripsAndCreatesTheKeyOnceWithItsMode) {
  const std::string key_path = MachineKeyPath();
  ASSERT_FALSE(FileExists(key_path));

  std::string a = MustProtect("s3cret-密码");
#ifndef _WIN32
  ASSERT_TRUE(FileExists(key_path));
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so a stray one fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / "keys").c_str(), &st), 0);
  // Only the presence of these bits is checked; additional ones, such as group write, still pass.
  EXPECT_EQ(st.st_mode & 0755, 0755u);
  std::string key_before = testutil::ReadFile(key_path);
#endif

  std::string b = MustProtect("s3cret-密码");
  EXPECT_NE(a, b) << "outputs must be randomised";
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(testutil::ReadFile(key_path), key_before) << "the key is made once";
#endif

  for (const auto& blob : {a, b}) {
    auto plain = UnprotectData(blob);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, "s3cret-密码");
  }
  auto empty = UnprotectData(MustProtect(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(DataProtectTest, AnotherMachinesKeyOrTamperedDataDoesNotOpen) {
  std::string blob = MustProtect("token");

  EXPECT_FALSE(UnprotectData(blob.substr(0, 20)).has_value());
  EXPECT_FALSE(UnprotectData("").has_value());

  BRENNIX_SKIP_UNDER_WINE("wine's data protection API opens a blob with a changed byte");
  std::string tampered = blob;
  // One flipped bit is enough, as GCM authenticates the whole ciphertext.
  tampered[tampered.size() / 2] ^= 0x01;
  EXPECT_FALSE(UnprotectData(tampered).has_value());

#ifndef _WIN32
  UseKey("other/machine.key");
  // Without this call the second path would hold no key, and the failure below would be about a
  // missing key instead of a wrong one.
  MustProtect("x");  // the other machine has a key of its own
  auto r = UnprotectData(blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "protected data does not open with this machine's key");
#endif
}

TEST_F(DataProtectTest, UnprotectNeverCreatesAKey) {
  BRENNIX_SKIP_ON_WINDOWS("the machine key is a file of ours only on Linux");
  std::string blob = MustProtect("token");
  std::string missing = UseKey("none/machine.key");
  auto r = UnprotectData(blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().message();
  EXPECT_FALSE(FileExists(missing));
}

// A desktop user outside the program's group is told which group lets it read the key.
TEST_F(DataProtectTest, UnreadableKeyNamesTheProgramGroup) {
  // Sealing first creates the key file, so the other user meets a permission error and not a
  // missing file.
  std::string blob = MustProtect("token");
  if (!testutil::RunningAsRoot()) GTEST_SKIP() << "needs root to run the reader as another user";
  EXPECT_TRUE(testutil::CheckAsNobody([&] {
    auto r = UnprotectData(blob);
    return !r && base::Is(r.error(), base::ErrPermission) &&
           r.error().message().find("用户组 brennix") != std::string::npos;
  }));
}

TEST_F(DataProtectTest, CorruptKeyFailsBothWaysAndIsKept) {
  BRENNIX_SKIP_ON_WINDOWS("the machine key is a file of ours only on Linux");
  std::string blob = MustProtect("token");
  const std::string key_path = MachineKeyPath();
  // Five bytes where 32 are expected, written after sealing so that the blob itself stays valid.
  testutil::WriteFile(key_path, "short");

  auto p = ProtectData("x");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), ErrMachineKeyInvalid)) << p.error().message();
  auto u = UnprotectData(blob);
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(base::Is(u.error(), ErrMachineKeyInvalid)) << u.error().message();
  EXPECT_EQ(testutil::ReadFile(key_path), "short") << "a bad key is never silently replaced";
}

TEST_F(DataProtectTest, PathFromEnvironmentWhenNotSet) {
  BRENNIX_SKIP_ON_WINDOWS("the machine key is a file of ours only on Linux");
  // The path from SetUp takes precedence over the environment and would hide the variable.
  SetMachineKeyPath("");
  ASSERT_FALSE(Setenv("BRENNIX_MACHINE_KEY", "/tmp/from-env.key"));
  EXPECT_EQ(MachineKeyPath(), "/tmp/from-env.key");
  ASSERT_FALSE(Unsetenv("BRENNIX_MACHINE_KEY"));
  EXPECT_EQ(MachineKeyPath(), kDefaultMachineKeyPath);
}

// Processes that all find no key at the same moment must agree on one.
TEST_F(DataProtectTest, ConcurrentFirstUseByProcessesMakesOneKey) {
  constexpr int kChildren = 6;
  ASSERT_TRUE(testutil::RunChildrenTogether(kChildren, [&](int i) -> std::function<int()> {
    // i is copied because the outer call's parameter is gone by the time the returned function
    // runs.
    return [&, i] {
      auto r = ProtectData("child-" + std::to_string(i));
      if (!r) return 1;
      // Results travel through files, named by child number, for the parent to open afterwards.
      // Exit code 1 means protecting failed, 2 that writing did.
      auto err = WriteFileAtomic((dir_ / ("out" + std::to_string(i))).string(), *r, 0600);
      return err ? 2 : 0;
    };
  }));
  for (int i = 0; i < kChildren; ++i) {
    // The parent opens all six outputs with the one key on disk, so a child that had sealed under
    // a key of its own would show up here.
    auto plain = UnprotectData(testutil::ReadFile(dir_ / ("out" + std::to_string(i))));
    ASSERT_TRUE(plain.has_value()) << i << ": " << plain.error().message();
    EXPECT_EQ(*plain, "child-" + std::to_string(i));
  }
#ifndef _WIN32
  // Only the key, its lock file and the outputs: no temporary file stayed behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "keys")) {
    (void)e;
    ++entries;
  }
  // The two are the key and its lock file; the outputs lie one level up, in dir_.
  EXPECT_EQ(entries, 2);
#endif
}

}  // namespace
}  // namespace brennix::platform
