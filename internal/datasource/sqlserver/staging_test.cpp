#include "internal/datasource/sqlserver/staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testfake/fake_sql_tools.h"
#include "internal/testfake/fault_env.h"

namespace brennix::datasource::sqlserver {

void PrintTo(const RelocationTarget& t, std::ostream* os) {
  *os << "{" << t.LogicalName << " -> " << t.PhysicalPath << "}";
}
void PrintTo(const FileRelocation& r, std::ostream* os) {
  *os << "{" << r.LogicalName << " -> " << r.PhysicalPath << "}";
}

namespace {

using nlohmann::json;
using testfake::FakeSQLTools;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

RestoreRequest Target(std::string server, std::string instance) {
  RestoreRequest req;
  req.Server = std::move(server);
  req.Instance = std::move(instance);
  return req;
}

TEST(RestoreTarget, ConnectionAndStagingMessage) {
  const std::pair<RestoreRequest, std::string> connections[] = {
      {Target("   ", " MSSQLSERVER  "), "."},
      {Target("db01", "mssqlserver"), "db01"},
      {Target("", "SALES"), ".\\SALES"},
      {Target(" db01 ", " Sales "), "db01\\Sales"},
  };
  for (const auto& [req, want] : connections) EXPECT_EQ(restoreConnection(req), want);

  const char* kTail =
      " 不在本机，按时间点恢复需要先把备份复制到该实例可访问的暂存目录（例如 "
      "\\\\服务器\\BrennixStaging）；已阻止恢复以免启动后读到不存在的文件";
  EXPECT_EQ(RemoteStagingRequiredError("db01", "MSSQLSERVER").Message(),
            std::string("目标实例 db01") + kTail);
  EXPECT_EQ(RemoteStagingRequiredError("db01", " Sales ").Message(),
            std::string("目标实例 db01\\Sales") + kTail);
  EXPECT_EQ(RemoteStagingRequiredError("db01", "  ").Message(),
            std::string("目标实例 db01") + kTail);

  // Callers find the target in the error, wrapped or not.
  Error err = base::Wrap("restore", NewRemoteStagingRequiredError("db01", "Sales"));
  const auto* staging = base::As<RemoteStagingRequiredError>(err);
  ASSERT_NE(staging, nullptr);
  EXPECT_EQ(staging->Server, "db01");
  EXPECT_EQ(staging->Instance, "Sales");
}

TEST(RestoreTarget, StagedPaths) {
  struct Case {
    std::string dir, run, local, want;
  };
  const Case cases[] = {
      {R"(\\srv\stage)", "r1", R"(C:\cache\a.bak)", R"(\\srv\stage\r1\a.bak)"},
      {R"(\\srv\stage\)", "r1", "/var/cache/brennix/Sales_full.bak",
       R"(\\srv\stage\r1\Sales_full.bak)"},
      {"//srv/stage", "r1", "a.bak", R"(\\srv\stage\r1\a.bak)"},
      {R"(D:\stage\.\x\..)", "r2", R"(C:\c\b.trn)", R"(D:\stage\r2\b.trn)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StagedBackupPath(c.dir, c.run, c.local), c.want);
}

TEST(RestoreTarget, RemoteCheck) {
  FakeSQLTools fake;
  testfake::FaultEnv env;
  fake.SetScenario({{"rules", {{{"match", "MachineName"}, {"rows", {{"DB01"}}}}}}});
  // Padded names and the default instance reach the same instance as the restore statements.
  RestoreRequest req = Target(" db01 ", " mssqlserver ");
  auto remote = IsRemoteTarget(req, env.WithHostname("db01.corp.local"));
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_FALSE(*remote);
  EXPECT_EQ(fake.Transcript().front()["argv"][1], "db01");
  remote = IsRemoteTarget(req, env.WithHostname("app01"));
  ASSERT_TRUE(remote);
  EXPECT_TRUE(*remote);

  fake.SetScenario({{"rules", {{{"exit", 1}, {"stdout", "Login timeout expired\n"}}}}});
  remote = IsRemoteTarget(req, env.WithHostname("db01"));
  ASSERT_FALSE(remote);
  EXPECT_THAT(remote.error().message(), StartsWith("无法确认 SQL Server 实际所在机器: "));
}

TEST(RestoreFileProbe, ListsTheBackupAsTheInstanceSeesIt) {
  FakeSQLTools fake;
  testutil::WriteFile(fake.dir() / "Sales.bak", "backup");
  const std::string path = (fake.dir() / "Sales.bak").string();
  RestoreRequest req = Target("db01", "Sales");
  req.User = "sa";
  req.Password = "pw";

  fake.SetScenario({{"rules",
                     {{{"match", "FILELISTONLY"},
                       {"rows",
                        {{"Sales", R"(D:\Data\Sales.mdf)", "D", "PRIMARY"},
                         {"Sales_log", R"(D:\Data\Sales_log.ldf)", "L", "NULL"}}}}}}});
  RestoreFileProbe probe = ProbeRestoreFiles(base::Context::Background(), path, req);
  ASSERT_FALSE(probe.err) << probe.err.message();
  EXPECT_EQ(probe.hint, "");
  EXPECT_THAT(probe.files,
              ElementsAre(RestoreFileEntry{"Sales", R"(D:\Data\Sales.mdf)", "D"},
                          RestoreFileEntry{"Sales_log", R"(D:\Data\Sales_log.ldf)", "L"}));
  auto call = fake.Transcript().at(0);
  EXPECT_EQ(call["argv"][1], "db01\\Sales");
  EXPECT_EQ(call["statement"], "SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK=N'" + path + "'");
  EXPECT_EQ(call["env"]["SQLCMDPASSWORD"], "pw");

  const std::string kHint =
      "SQL Server "
      "无法读取该备份文件，请确认文件位于目标实例可访问的路径（远程实例需要配置暂存目录）";
  struct Case {
    std::string name;
    json rule;
    std::string error;
  };
  const Case cases[] = {
      {"nothing parsable",
       {{"match", "FILELISTONLY"}, {"rows", {{"S", "x", "S"}}}},
       "RESTORE FILELISTONLY returned no parsable files"},
      {"cannot open",
       {{"match", "FILELISTONLY"},
        {"error", {{"number", 3201}, {"text", "Cannot open backup device. Access is denied."}}}},
       testfake::kSqlcmdFile + " SQL error: Msg 3201"},
      {"tool fails",
       {{"exit", 1}, {"stdout", "Login failed\n"}},
       testfake::kSqlcmdFile + " error: exit status 1"},
  };
  for (const auto& c : cases) {
    fake.SetScenario({{"rules", {c.rule}}});
    probe = ProbeRestoreFiles(base::Context::Background(), path, req);
    EXPECT_THAT(probe.err.message(), StartsWith(c.error)) << c.name;
    EXPECT_EQ(probe.hint, kHint) << c.name;
    EXPECT_THAT(probe.files, IsEmpty()) << c.name;
  }

  // Problems on this machine come before any child process, and carry no hint.
  fake.ClearTranscript();
  probe = ProbeRestoreFiles(base::Context::Background(), "   ", req);
  EXPECT_EQ(probe.err.message(), "备份文件路径不能为空");
  probe = ProbeRestoreFiles(base::Context::Background(), path + ".missing", req);
  EXPECT_THAT(probe.err.message(), StartsWith("备份文件不可读: stat "));
  EXPECT_TRUE(base::Is(probe.err, base::ErrNotExist));
  EXPECT_EQ(probe.hint, "");
  EXPECT_THAT(fake.Transcript(), IsEmpty());
}

TEST(RestoreRelocation, DefaultDirsAndProposals) {
  FakeSQLTools fake;
  fake.SetScenario({{"rules",
                     {{{"match", "type = 0"}, {"rows", {{R"(D:\MSSQL\DATA\master.mdf)"}}}},
                      {{"match", "type = 1"}, {"error", {{"number", 229}, {"text", "denied"}}}},
                      {{"match", "fileid = 2"}, {"rows", {{"NULL"}}}}}}});
  RestoreDefaultDirs dirs = DefaultRestoreDirs(Target("", ""));
  EXPECT_EQ(dirs.data, R"(D:\MSSQL\DATA)");
  EXPECT_EQ(dirs.log, "");
  EXPECT_EQ(fake.Transcript().at(0)["argv"][1], ".");

  const std::vector<RestoreFileEntry> files = {
      {"Sales", R"(C:\old\Sales.mdf)", "D"},
      {"Sales_log", R"(L:\logs\Sales_log.ldf)", "L"},
      {"Sales2", R"(C:\old\Sales2.ndf)", "D"},
      {"Cat", R"(C:\ft\catalog)", "F"},
  };
  struct Case {
    std::string data, log;
    std::vector<RelocationTarget> want;
  };
  const Case cases[] = {
      {R"( D:\Data )",
       "",
       {{"Sales", R"(D:\Data\Sales_T.mdf)"},
        {"Sales_log", R"(D:\Data\Sales_T_log.ldf)"},
        {"Sales2", R"(D:\Data\Sales_T.ndf)"},
        {"Cat", R"(D:\Data\Sales_T_file.ndf)"}}},
      {"",
       R"(E:\Logs)",
       {{"Sales", R"(C:\old\Sales_T.mdf)"},
        {"Sales_log", R"(E:\Logs\Sales_T_log.ldf)"},
        {"Sales2", R"(C:\old\Sales_T.ndf)"},
        {"Cat", R"(C:\ft\Sales_T_file.ndf)"}}},
      {R"(D:\Data)",
       R"(E:\Logs)",
       {{"Sales", R"(D:\Data\Sales_T.mdf)"},
        {"Sales_log", R"(E:\Logs\Sales_T_log.ldf)"},
        {"Sales2", R"(D:\Data\Sales_T.ndf)"},
        {"Cat", R"(D:\Data\Sales_T_file.ndf)"}}},
      {" ",
       " ",
       {{"Sales", R"(C:\old\Sales_T.mdf)"},
        {"Sales_log", R"(L:\logs\Sales_T_log.ldf)"},
        {"Sales2", R"(C:\old\Sales_T.ndf)"},
        {"Cat", R"(C:\ft\Sales_T_file.ndf)"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildRelocationTargets("Sales_T", files, c.data, c.log), c.want)
        << c.data << "|" << c.log;
  }

  EXPECT_THAT(
      ToFileRelocations(
          {{" Sales ", R"( D:\a.mdf )"}, {"Log", "  "}, {"", R"(D:\x.ndf)"}, {"B", R"(D:\b.ndf)"}}),
      ElementsAre(FileRelocation{"Sales", R"(D:\a.mdf)"}, FileRelocation{"B", R"(D:\b.ndf)"}));

  // The user interface edits the proposals as JSON.
  nlohmann::ordered_json j = RelocationTarget{"Sales", R"(D:\a.mdf)"};
  EXPECT_EQ(j.dump(), R"({"logicalName":"Sales","physicalPath":"D:\\a.mdf"})");
  EXPECT_EQ(json::parse(R"({"physicalPath":"p","logicalName":"l"})").get<RelocationTarget>(),
            (RelocationTarget{"l", "p"}));
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
