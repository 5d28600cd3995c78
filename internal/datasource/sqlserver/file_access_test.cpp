/*
 * Runs the account lookup, the trustee choice and the access procedures against recorded sc.exe
 * and icacls.exe output, so the Windows steps are tested without either tool. RecordingRunner
 * answers in place of the tools and RecordingLookup in place of the account database; both keep
 * what they were asked, and the tests compare those records as well as the results. The last test
 * calls the real entry point on files in a temporary folder and is skipped on Windows. Expected
 * error texts are spelled out, so a change of wording in the code has to be made here too.
 */
#include "internal/datasource/sqlserver/file_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/acl.h"
#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"

namespace brennix::datasource::sqlserver {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Recorded from "sc.exe qc MSSQLSERVER" on Windows Server 2019.
constexpr const char* kScDefaultInstance =
    "[SC] QueryServiceConfig SUCCESS\r\n"
    "\r\n"
    "SERVICE_NAME: MSSQLSERVER\r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
    "        START_TYPE         : 2   AUTO_START\r\n"
    "        ERROR_CONTROL      : 1   NORMAL\r\n"
    "        BINARY_PATH_NAME   : \"C:\\Program Files\\Microsoft SQL "
    "Server\\MSSQL15.MSSQLSERVER\\MSSQL\\Binn\\sqlservr.exe\" -sMSSQLSERVER\r\n"
    "        LOAD_ORDER_GROUP   :\r\n"
    "        TAG                : 0\r\n"
    "        DISPLAY_NAME       : SQL Server (MSSQLSERVER)\r\n"
    "        DEPENDENCIES       :\r\n"
    "        SERVICE_START_NAME : NT Service\\MSSQLSERVER   \r\n";

// sc.exe for a service that is not installed (exit status 1060).
constexpr const char* kScMissing =
    "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed "
    "service.\r\n\r\n";

TEST(ServiceAccount, NamesAndTrustees) {
  // Blanks are trimmed and the default name matches in any case, but a named instance keeps its
  // case, as " Sales " shows.
  const std::pair<std::string, std::string> services[] = {
      {"", "MSSQLSERVER"},
      {"  mssqlserver  ", "MSSQLSERVER"},
      {"SALES", "MSSQL$SALES"},
      {" Sales ", "MSSQL$Sales"},
  };
  for (const auto& [instance, want] : services) EXPECT_EQ(sqlServiceName(instance), want);
  EXPECT_THAT(ScQueryConfigArgs("MSSQL$SALES"), ElementsAre("qc", "MSSQL$SALES"));

  // The rows cover both ends of the match: a key in lower case with no blank before the colon is
  // accepted, while a key in mid-line or with an extra letter is not. The first row also proves
  // that trailing blanks and '\r' are cut from the account.
  const std::pair<std::string, std::string> accounts[] = {
      {kScDefaultInstance, "NT Service\\MSSQLSERVER"},
      {"  service_start_name:LocalSystem\n", "LocalSystem"},
      {"SERVICE_START_NAME :   \nDISPLAY_NAME : x\n", ""},  // never the next line's text
      {"DISPLAY_NAME : SERVICE_START_NAME : x\n", ""},
      {"SERVICE_START_NAMES : x\n", ""},
      {kScMissing, ""},
  };
  for (const auto& [output, want] : accounts) EXPECT_EQ(ParseServiceStartName(output), want);

  // The built-in accounts match with or without their inner space and in any case. The last two
  // rows show that other accounts lose outer blanks only.
  const std::pair<std::string, std::string> trustees[] = {
      {"NT Service\\MSSQLSERVER", "NT Service\\MSSQLSERVER"},
      {"LocalSystem", "*S-1-5-18"},
      {"NT AUTHORITY\\SYSTEM", "*S-1-5-18"},
      {"nt authority\\localservice", "*S-1-5-19"},
      {"NT AUTHORITY\\NETWORK SERVICE", "*S-1-5-20"},
      {" .\\sqlsvc ", ".\\sqlsvc"},
      {"CORP\\sql svc", "CORP\\sql svc"},
  };
  for (const auto& [account, want] : trustees) EXPECT_EQ(restoreAccessTrustee(account), want);
  // The path with a space stays one argument and gets no quotes here.
  EXPECT_THAT(IcaclsGrantReadArgs("C:\\r\\a b.bak", "*S-1-5-20"),
              ElementsAre("C:\\r\\a b.bak", "/grant", "*S-1-5-20:R"));
}

// Plays sc.exe and icacls.exe from recorded outputs and records every command line.
struct RecordingRunner {
  // The defaults describe a successful query and grants that succeed, so a test sets only what it
  // wants to go wrong.
  std::string sc_output = kScDefaultInstance;
  Error sc_err;
  // Left empty it fails nothing, because blank paths are skipped before the runner is called.
  std::string icacls_fail_on;  // a path whose grant fails
  // One entry for each run: the program first, then its arguments.
  std::vector<std::vector<std::string>> calls;

  RestoreCommandRunner Runner() {
    // The lambda holds a pointer to this object, so the runner must not outlive it.
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> call = {program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      // The same output is given whatever service is asked about, which is why a query for
      // MSSQL$Sales can answer with the MSSQLSERVER account.
      if (program == "sc.exe") return RestoreCommandOutput{sc_output, sc_err};
      if (!args.empty() && args[0] == icacls_fail_on) {
        return RestoreCommandOutput{
            args[0] +
                ": Access is denied.\r\nSuccessfully processed 0 files; Failed "
                "processing 1 files\r\n",
            Error::Make<platform::ExitError>(5, 0, false)};
      }
      return RestoreCommandOutput{"processed file: " + args[0] +
                                      "\r\nSuccessfully processed 1 files; Failed processing 0 "
                                      "files\r\n",
                                  {}};
    };
  }
};

TEST(RestoreFileAccess, GrantsTheServiceAccountReadAccess) {
  testutil::TempDir dir;
  const std::string a = (dir / "a.bak").string();
  const std::string b = (dir / "b.trn").string();
  testutil::WriteFile(a, "x");
  testutil::WriteFile(b, "x");

  RecordingRunner rec;
  // Three inputs lead to two grants: the first path is trimmed and the blank one is skipped. An
  // Error that converts to false means success.
  EXPECT_FALSE(PrepareRestoreFileAccessWith(rec.Runner(), " Sales ", {" " + a + " ", "  ", b}));
  EXPECT_THAT(rec.calls,
              ElementsAre(ElementsAre("sc.exe", "qc", "MSSQL$Sales"),
                          ElementsAre("icacls.exe", a, "/grant", "NT Service\\MSSQLSERVER:R"),
                          ElementsAre("icacls.exe", b, "/grant", "NT Service\\MSSQLSERVER:R")));

  // The account is looked up even with nothing to grant.
  rec.calls.clear();
  EXPECT_FALSE(PrepareRestoreFileAccessWith(rec.Runner(), "", {}));
  EXPECT_THAT(rec.calls, ElementsAre(ElementsAre("sc.exe", "qc", "MSSQLSERVER")));

  // A Chinese Windows prints sc's output in GBK.
  rec.calls.clear();
  // The status line holds GBK bytes while the account line is plain ASCII, so the account must
  // still be found after the output is decoded.
  rec.sc_output = std::string("[SC] QueryServiceConfig \xb3\xc9\xb9\xa6\r\n") +  // 成功
                  "        SERVICE_START_NAME : NT AUTHORITY\\NETWORK SERVICE\r\n";
  EXPECT_FALSE(PrepareRestoreFileAccessWith(rec.Runner(), "", {a}));
  // The last call is compared because the sc.exe query comes before it.
  EXPECT_THAT(rec.calls.back(), ElementsAre("icacls.exe", a, "/grant", "*S-1-5-20:R"));
}

TEST(RestoreFileAccess, Failures) {
  testutil::TempDir dir;
  const std::string a = (dir / "a.bak").string();
  testutil::WriteFile(a, "x");
  const std::string folder = dir.str();
  const std::string missing = (dir / "missing.bak").string();

  RecordingRunner rec;
  rec.sc_output = kScMissing;
  rec.sc_err = Error::Make<platform::ExitError>(1060, 0, false);
  Error err = PrepareRestoreFileAccessWith(rec.Runner(), "NOPE", {a});
  // The blank lines inside the tool's text are kept and only its trailing line breaks are trimmed.
  EXPECT_EQ(err.message(),
            "查询 SQL Server 服务账号失败 (MSSQL$NOPE): exit status 1060: [SC] OpenService FAILED "
            "1060:\r\n\r\nThe specified service does not exist as an installed service.");
  // The exit error can still be reached through the wrapped one, so callers can test its type and
  // not just its text.
  EXPECT_NE(base::As<platform::ExitError>(err), nullptr);
  // One call means the failed query stopped the procedure before any icacls run.
  EXPECT_EQ(rec.calls.size(), 1u);

  // Assigning a new runner clears the recorded calls along with the outputs, so the counts below
  // start from zero.
  rec = RecordingRunner();
  rec.sc_output = "[SC] QueryServiceConfig SUCCESS\r\n\r\nSERVICE_NAME: MSSQLSERVER\r\n";
  // The query itself succeeds here, but without an account line there is nobody to grant to, and
  // that has its own message.
  EXPECT_EQ(PrepareRestoreFileAccessWith(rec.Runner(), "", {a}).message(),
            "无法从服务 MSSQLSERVER 识别 SQL Server 服务账号");

  // A folder fails after the paths before it were granted; nothing after it is touched.
  rec = RecordingRunner();
  err = PrepareRestoreFileAccessWith(rec.Runner(), "", {a, folder, a});
  EXPECT_EQ(err.message(), "待恢复备份路径不是文件: " + folder);
  // The two calls are the sc.exe query and the grant on the first path. The folder is turned away
  // before icacls is run, and the third path is never reached.
  EXPECT_EQ(rec.calls.size(), 2u);

  rec = RecordingRunner();
  err = PrepareRestoreFileAccessWith(rec.Runner(), "", {missing});
  // Only the start is compared, as the rest is the system's own wording for a missing file.
  EXPECT_THAT(err.message(), StartsWith("检查待恢复备份文件失败 " + missing + ": stat "));
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));

  rec = RecordingRunner();
  rec.icacls_fail_on = a;
  err = PrepareRestoreFileAccessWith(rec.Runner(), "", {a});
  // The message carries the path twice, once from the procedure and once from the quoted icacls
  // output.
  EXPECT_EQ(err.message(), "授予 SQL Server 服务账号读取备份文件失败 " + a +
                               ": exit status 5: " + a +
                               ": Access is denied.\r\nSuccessfully processed 0 files; Failed "
                               "processing 1 files");
}

namespace acl = platform::acl;

// A service SID follows from the service name alone, so it can be written as a constant. "SALES"
// and " Sales " share one below, which shows that case has no effect on it.
constexpr char kMssqlServerSid[] =
    "S-1-5-80-3880718306-3832830129-1677859214-2598158968-1052248003";
constexpr char kMssqlSalesSid[] = "S-1-5-80-557518622-548253553-1597189136-611792514-3790754719";
constexpr char kLocalAccountSid[] = "S-1-5-21-1004336348-1177238915-682003330-1005";

// Finds .\sqlsvc only; records what it was asked.
struct RecordingLookup {
  std::vector<std::string> asked;
  AccountSidLookup Lookup() {
    return [this](std::string_view account) -> Result<std::string> {
      // Recorded before the answer is chosen, so failed lookups are listed too.
      asked.emplace_back(account);
      // An exact match: an account passed on with its outer blanks would not be found.
      if (account == ".\\sqlsvc") return std::string(kLocalAccountSid);
      return base::Fail("look up account " + std::string(account) + ": No mapping");
    };
  }
};

TEST(BackupFolderAccess, WriterSidsOfEachInstanceAndAccount) {
  struct Case {
    std::string instance;
    std::string account;
    std::vector<std::string> want;
  };
  // The service SID is expected first in each row, and a second SID only where the account is
  // neither LocalSystem, unknown, nor the service's own virtual account.
  const Case cases[] = {
      {"", "NT Service\\MSSQLSERVER", {kMssqlServerSid}},
      {" mssqlserver ", "NT SERVICE\\MSSQLSERVER", {kMssqlServerSid}},
      {"SALES", "NT Service\\MSSQL$SALES", {kMssqlSalesSid}},
      {" Sales ", "NT AUTHORITY\\NETWORK SERVICE", {kMssqlSalesSid, "S-1-5-20"}},
      {"", "nt authority\\localservice", {kMssqlServerSid, "S-1-5-19"}},
      {"", "LocalSystem", {kMssqlServerSid}},  // full control already
      {"", "NT AUTHORITY\\SYSTEM", {kMssqlServerSid}},
      {"", " .\\sqlsvc ", {kMssqlServerSid, kLocalAccountSid}},
      {"", "CORP\\missing", {kMssqlServerSid}},  // not found: the service SID serves
      {"", "", {kMssqlServerSid}},               // no account known
      // A named instance configured to run under another service's virtual account.
      {"SALES", "NT Service\\MSSQLSERVER", {kMssqlSalesSid, kMssqlServerSid}},
  };
  for (const Case& c : cases) {
    RecordingLookup lookup;
    // Whole lists are compared, so a wrong order or a repeated SID fails as well as a missing one.
    EXPECT_EQ(sqlServiceWriterSids(c.instance, c.account, lookup.Lookup()), c.want)
        << c.instance << " as " << c.account;
  }
  RecordingLookup lookup;
  (void)sqlServiceWriterSids("", " .\\sqlsvc ", lookup.Lookup());
  EXPECT_THAT(lookup.asked, ElementsAre(".\\sqlsvc"));  // trimmed; well-known ones never asked

  // The folder the server writes into, made by the service (LocalSystem): default instance under
  // its virtual account, named instance under NetworkService.
  const acl::Entry system{"S-1-5-18", acl::kFileAllAccess, 3};
  const acl::Entry admins{"S-1-5-32-544", acl::kFileAllAccess, 3};
  const acl::Entry own_files{"S-1-3-0", 0x13019F, acl::kObjectInherit | acl::kInheritOnly};
  // The lookup is an empty function that would throw if called, so this also proves that a virtual
  // account is settled without one. Account and service share a SID here, which leaves a single
  // writer entry between the administrators and the last entry.
  EXPECT_EQ(acl::FolderWithWriters("S-1-5-18",
                                   sqlServiceWriterSids("", "NT Service\\MSSQLSERVER", nullptr)),
            (std::vector<acl::Entry>{system, admins, {kMssqlServerSid, 0x1200A3, 0}, own_files}));
  // NetworkService has a SID of its own, so two writer entries are expected, the service's first.
  EXPECT_EQ(
      acl::FolderWithWriters(
          "S-1-5-18", sqlServiceWriterSids("SALES", "NT AUTHORITY\\NetworkService", nullptr)),
      (std::vector<acl::Entry>{
          system, admins, {kMssqlSalesSid, 0x1200A3, 0}, {"S-1-5-20", 0x1200A3, 0}, own_files}));
}

TEST(BackupFolderAccess, AccountFromTheServiceConfiguration) {
  RecordingRunner rec;
  rec.sc_output = "SERVICE_START_NAME : .\\sqlsvc\r\n";
  RecordingLookup lookup;
  // The account printed by sc.exe is handed to the lookup, and its SID follows the service SID.
  EXPECT_THAT(BackupFolderWriterSidsWith(rec.Runner(), lookup.Lookup(), "SALES"),
              ElementsAre(kMssqlSalesSid, kLocalAccountSid));
  // The folder's writers are found with one query and no icacls run.
  EXPECT_THAT(rec.calls, ElementsAre(ElementsAre("sc.exe", "qc", "MSSQL$SALES")));

  // sc failing (wine's has no "qc"), or printing no account: the service SID alone.
  rec = RecordingRunner();
  rec.sc_output = kScMissing;
  rec.sc_err = Error::Make<platform::ExitError>(1060, 0, false);
  // The failure is not passed on to the caller: an empty account takes its place and the lookup is
  // not consulted.
  EXPECT_THAT(BackupFolderWriterSidsWith(rec.Runner(), lookup.Lookup(), ""),
              ElementsAre(kMssqlServerSid));
  rec = RecordingRunner();
  rec.sc_output = "[SC] QueryServiceConfig SUCCESS\r\n";
  // A query that succeeds but names no account ends in the same list as one that fails.
  EXPECT_THAT(BackupFolderWriterSidsWith(rec.Runner(), lookup.Lookup(), ""),
              ElementsAre(kMssqlServerSid));
}

TEST(RestoreFileAccess, LinuxChecksReadabilityOnly) {
  BRENNIX_SKIP_ON_WINDOWS(
      "Windows grants the service account read access through sc.exe and icacls.exe instead "
      "(the cases above)");
  testutil::TempDir dir;
  const std::string a = (dir / "a.bak").string();
  const std::string locked = (dir / "locked.bak").string();
  testutil::WriteFile(a, "x");
  testutil::WriteFile(locked, "x");
  // With no permission bits left the file still passes the stat check, so the refusal below has to
  // come from opening it.
  std::filesystem::permissions(locked, std::filesystem::perms::none);

  // The instance name has no effect on this path, and both the blank entry and the empty list
  // below count as success.
  EXPECT_FALSE(PrepareRestoreFileAccess("SALES", {a, "  "}));
  EXPECT_FALSE(PrepareRestoreFileAccess("", {}));
  // The readable file before the folder passes, so the error names the folder.
  EXPECT_EQ(PrepareRestoreFileAccess("", {a, dir.str()}).message(),
            "待恢复备份路径不是文件: " + dir.str());
  // The cause survives the wrapping and can be told apart from a refusal.
  EXPECT_TRUE(base::Is(PrepareRestoreFileAccess("", {dir.str() + "/none.bak"}), base::ErrNotExist));
#ifndef _WIN32  // a file without permission bits; Windows says no through its access list
  if (!testutil::RunningAsRoot()) {  // root reads anything
    Error err = PrepareRestoreFileAccess("", {locked});
    // The word "open" in the text shows which step failed; a missing file is reported with "stat".
    EXPECT_EQ(err.message(),
              "检查待恢复备份文件失败 " + locked + ": open " + locked + ": permission denied");
    EXPECT_TRUE(base::Is(err, base::ErrPermission));
  }
  // Nothing was granted: the modes are as they were.
  EXPECT_EQ(std::filesystem::status(locked).permissions(), std::filesystem::perms::none);
#endif
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
