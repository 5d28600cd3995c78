#include "internal/platform/acl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform::acl {

void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.sid << ", 0x" << std::hex << e.mask << ", " << int{e.inherit} << std::dec << "}";
}

namespace {

using ::testing::ElementsAreArray;

constexpr char kUser[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kMssqlServer[] = "S-1-5-80-3880718306-3832830129-1677859214-2598158968-1052248003";
constexpr char kMssqlSales[] = "S-1-5-80-557518622-548253553-1597189136-611792514-3790754719";
constexpr std::uint8_t kTree = kObjectInherit | kContainerInherit;

TEST(AccessLists, EachKindOfFile) {
  const Entry system{"S-1-5-18", 0x1F01FF, 0};
  const Entry admins{"S-1-5-32-544", 0x1F01FF, 0};
  const Entry user{kUser, 0x1F01FF, 0};
  const Entry system_tree{"S-1-5-18", 0x1F01FF, kTree};
  const Entry admins_tree{"S-1-5-32-544", 0x1F01FF, kTree};
  const Entry user_tree{kUser, 0x1F01FF, kTree};
  const Entry creator_owner{"S-1-3-0", 0x13019F, kObjectInherit | kInheritOnly};
  struct Case {
    const char* kind;
    std::vector<Entry> got;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      // config.yaml, state files, a local target's objects and part files, made by the window
      // (its user, elevated) or by the service (LocalSystem).
      {"file of the window", OwnerOnly(kUser, Target::kFile), {system, admins, user}},
      {"file of the service", OwnerOnly("S-1-5-18", Target::kFile), {system, admins}},
      {"file of the service, sid in lower case",
       OwnerOnly("s-1-5-18", Target::kFile),
       {system, admins}},
      {"file without a known creator", OwnerOnly("", Target::kFile), {system, admins}},
      // The cache folder, a run's folder, the update staging folder, a key folder.
      {"folder of the window",
       OwnerOnly(kUser, Target::kFolder),
       {system_tree, admins_tree, user_tree}},
      {"folder of the service", OwnerOnly("S-1-5-18", Target::kFolder), {system_tree, admins_tree}},
      // The run folder SQL Server writes its backups into: the instance's service SID and the
      // account the service runs as may add files and work on their own ones.
      {"run folder, default instance as NetworkService",
       FolderWithWriters("S-1-5-18", {kMssqlServer, "S-1-5-20"}),
       {system_tree,
        admins_tree,
        {kMssqlServer, 0x1200A3, 0},
        {"S-1-5-20", 0x1200A3, 0},
        creator_owner}},
      {"run folder of the window, named instance as its own service account",
       FolderWithWriters(kUser, {kMssqlSales, kMssqlSales}),
       {system_tree, admins_tree, user_tree, {kMssqlSales, 0x1200A3, 0}, creator_owner}},
      // LocalSystem (and the creator) have full control already: nothing is added.
      {"run folder, instance as LocalSystem",
       FolderWithWriters("S-1-5-18", {"S-1-5-18", ""}),
       {system_tree, admins_tree}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.kind;
}

TEST(AccessLists, ServiceSids) {
  const std::pair<std::string, std::string> cases[] = {
      {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {"MSSQLSERVER", kMssqlServer},
      {"mssqlserver", kMssqlServer},
      {"MSSQL$SALES", kMssqlSales},
      {"MSSQL$Sales", kMssqlSales},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ServiceSid(name), want) << name;
}

// The lists applied to real files and folders, and read back as Windows stores them.
TEST(AccessListsApplied, OwnerOnlyFilesAndFolders) {
  testutil::TempDir dir;
  const std::string file = (dir / "config.yaml").string();
  auto f = File::OpenWith(file, kOpenWrite | kOpenCreate, 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_FALSE(f->Close());
  auto folder = MakePrivateTempDir(dir.str(), ".run-");
  ASSERT_TRUE(folder) << folder.error().message();
  // The update's staging folder: an installer elevated under another administrator reads it.
  const std::string staging = (dir / "brennix_update_staged").string();
  ASSERT_FALSE(MakeOwnerOnlyDir(staging));
  const std::string run = (dir / ".run-sql").string();
  ASSERT_FALSE(MakeOwnerOnlyDir(run));
  ASSERT_FALSE(GrantFolderWriters(run, {kMssqlServer, "S-1-5-20"}));
  // Still this account's to write in.
  testutil::WriteFile(dir / ".run-sql" / "Sales.bak", "x");

#ifndef _WIN32
  GTEST_SKIP() << "Windows only: Linux keeps modes, not access lists";
#else
  BRENNIX_SKIP_UNDER_WINE("a protected access list reads back with an entry wine adds");
  auto user = ProcessUserSid();
  ASSERT_TRUE(user) << user.error().message();
  const std::pair<std::string, std::vector<Entry> > cases[] = {
      {file, OwnerOnly(*user, Target::kFile)},
      {*folder, OwnerOnly(*user, Target::kFolder)},
      {staging, OwnerOnly(*user, Target::kFolder)},
      {run, FolderWithWriters(*user, {kMssqlServer, "S-1-5-20"})},
  };
  for (const auto& [path, want] : cases) {
    auto entries = ReadEntries(path);
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_THAT(*entries, ElementsAreArray(want)) << path;
  }
#endif
}

}  // namespace
}  // namespace brennix::platform::acl
