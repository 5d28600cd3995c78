#include "internal/platform/dataprotect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

using testutil::TempDir;

class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { UseKey("keys/machine.key"); }
  void TearDown() override { SetMachineKeyPath(""); }

  std::string UseKey(const std::string& rel) {
    std::string path = (dir_ / rel).string();
    SetMachineKeyPath(path);
    return path;
  }

  TempDir dir_;
};

std::string MustProtect(std::string_view plain) {
  auto r = ProtectData(plain);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

TEST_F(DataProtectTest, RoundTripsAndCreatesTheKeyOnceWithItsMode) {
  const std::string key_path = MachineKeyPath();
  ASSERT_FALSE(FileExists(key_path));

  std::string a = MustProtect("s3cret-密码");
  ASSERT_TRUE(FileExists(key_path));
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0755, 0755u);
  std::string key_before = testutil::ReadFile(key_path);

  std::string b = MustProtect("s3cret-密码");
  EXPECT_NE(a, b) << "outputs must be randomised";
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(key_path), key_before) << "the key is made once";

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

  std::string tampered = blob;
  tampered[tampered.size() / 2] ^= 0x01;
  EXPECT_FALSE(UnprotectData(tampered).has_value());
  EXPECT_FALSE(UnprotectData(blob.substr(0, 20)).has_value());
  EXPECT_FALSE(UnprotectData("").has_value());

  UseKey("other/machine.key");
  MustProtect("x");  // the other machine has a key of its own
  auto r = UnprotectData(blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "protected data does not open with this machine's key");
}

TEST_F(DataProtectTest, UnprotectNeverCreatesAKey) {
  std::string blob = MustProtect("token");
  std::string missing = UseKey("none/machine.key");
  auto r = UnprotectData(blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().message();
  EXPECT_FALSE(FileExists(missing));
}

// A desktop user outside the program's group is told which group lets it read the key.
TEST_F(DataProtectTest, UnreadableKeyNamesTheProgramGroup) {
  std::string blob = MustProtect("token");
  if (!testutil::RunningAsRoot()) GTEST_SKIP() << "needs root to run the reader as another user";
  EXPECT_TRUE(testutil::CheckAsNobody([&] {
    auto r = UnprotectData(blob);
    return !r && base::Is(r.error(), base::ErrPermission) &&
           r.error().message().find("用户组 brennix") != std::string::npos;
  }));
}

TEST_F(DataProtectTest, CorruptKeyFailsBothWaysAndIsKept) {
  std::string blob = MustProtect("token");
  const std::string key_path = MachineKeyPath();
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
  SetMachineKeyPath("");
  ::setenv("BRENNIX_MACHINE_KEY", "/tmp/from-env.key", 1);
  EXPECT_EQ(MachineKeyPath(), "/tmp/from-env.key");
  ::unsetenv("BRENNIX_MACHINE_KEY");
  EXPECT_EQ(MachineKeyPath(), kDefaultMachineKeyPath);
}

// Processes that all find no key at the same moment must agree on one.
TEST_F(DataProtectTest, ConcurrentFirstUseByProcessesMakesOneKey) {
  constexpr int kChildren = 6;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // wait for the parent to close its end
      auto r = ProtectData("child-" + std::to_string(i));
      if (!r) ::_exit(1);
      auto err = WriteFileAtomic((dir_ / ("out" + std::to_string(i))).string(), *r, 0600);
      ::_exit(err ? 2 : 0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int i = 0; i < kChildren; ++i) {
    auto plain = UnprotectData(testutil::ReadFile(dir_ / ("out" + std::to_string(i))));
    ASSERT_TRUE(plain.has_value()) << i << ": " << plain.error().message();
    EXPECT_EQ(*plain, "child-" + std::to_string(i));
  }
  // Only the key, its lock file and the outputs: no temporary file stayed behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "keys")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace brennix::platform
