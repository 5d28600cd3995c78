/*
 * Runs the backup permission check against fake SQL tools that answer by rules: a pattern for the
 * statement, the rows or error to return and, optionally, the database it applies to. A scenario
 * is set first, the check is called next, and then the returned records are compared along with
 * the transcript of tool calls. The transcript shows which statements were tried and in which
 * database, which the records alone cannot prove. The last test feeds text straight to the parser
 * and needs no tool.
 */
#include "internal/datasource/sqlserver/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testfake/fake_sql_tools.h"

namespace brennix::datasource::sqlserver {
namespace {

using nlohmann::json;
using testfake::FakeSQLTools;
using testfake::SQLError;
using testfake::SQLRows;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// These patterns must tell the statements of the check apart. "IS_MEMBER" does not occur inside
// "IS_ROLEMEMBER", so the legacy pattern cannot match the modern statement by accident, and the
// trailing separator ties the modern pattern to text that joins its parts with "|".
constexpr const char* kSysadmin = "^SET NOCOUNT ON; SELECT ISNULL\\(IS_SRVROLEMEMBER";
constexpr const char* kModernDetail = "IS_ROLEMEMBER\\(N'db_owner'\\), 0\\)\\) \\+ N'\\|'";
constexpr const char* kLegacyDetail = "IS_MEMBER\\(N'db_owner'\\)";
constexpr const char* kBit = "CASE WHEN";

// Fills the record by position, so the parameters must keep the field order of BackupPermission.
// The four flags are plain ints, and swapping two of them would still compile.
BackupPermission Perm(std::string db, bool allowed, std::string message, std::string login = "",
                      std::string user = "", int sa = 0, int owner = 0, int op = 0, int perm = 0) {
  return {
      std::move(db), allowed, std::move(message), std::move(login), std::move(user), sa, owner, op,
      perm};
}

constexpr const char* kAllowed = "BACKUP DATABASE permission is available";
constexpr const char* kRefused =
    "missing BACKUP DATABASE permission or db_owner/db_backupoperator/sysadmin role";
constexpr const char* kLegacyRefused =
    "legacy SQL Server requires sysadmin, db_owner or db_backupoperator role";

// A sysadmin answer of 1 settles the whole call. Both listed databases get an allowed record with
// all four flags at 1, while login and user stay empty because no detail statement was run to
// supply them.
TEST(BackupPermissions, SysadminShortcutCoversEveryDatabase) {
  FakeSQLTools tools;
  tools.SetScenario({{"rules",
                      {SQLRows(kSysadmin, {{1}}), SQLRows("ProductVersion", {{"15.0.2000.5"}}),
                       SQLRows("FROM sys\\.databases", {{"HR"}, {"Sales"}})}}});
  auto got = CheckBackupPermissions("", "", "sa", "pw", {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  BackupPermission want = Perm("HR", true, "current login is sysadmin", "", "", 1, 1, 1, 1);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], want);
  EXPECT_EQ((*got)[1].Database, "Sales");
  // An empty database in each call shows that nothing was asked inside HR or Sales.
  for (const auto& call : tools.Transcript()) EXPECT_EQ(call["db"], "") << call["statement"];

  // The dumped text is compared instead of the parsed value, so a change in key order fails here
  // as well.
  EXPECT_EQ(ToJSON(*got)[0].dump(),
            R"({"database":"HR","allowed":true,"message":"current login is sysadmin",)"
            R"("loginName":"","dbUser":"","isSysadmin":1,"isDBOwner":1,"isBackupOperator":1,)"
            R"("hasBackupPerm":1})");
}

// Each of the four databases ends at a different point of the chain: the modern detail, then the
// legacy detail, then the bit check. Owned stops at the first, OldStyle at the second and Garbled
// at the third, while Locked fails in all three.
TEST(BackupPermissions, CurrentServerChain) {
  FakeSQLTools tools;
  tools.SetScenario(
      {{"rules",
        {SQLRows(kSysadmin, {{0}}), SQLRows("ProductVersion", {{"15.0.2000.5"}}),
         // A db_owner: the current detail statement answers.
         SQLRows(kModernDetail, {{"Owned|CORP\\backup|dbo|0|1|0|0"}}, "Owned"),
         // The login cannot open the database: every statement fails.
         SQLError("", 4060, "Cannot open database \"Locked\" requested by the login.", "Locked"),
         // Detail answers that do not parse (a NULL part), then the bit says no.
         SQLRows(kModernDetail, {{nullptr}}, "Garbled"),
         SQLRows(kLegacyDetail, {{"junk"}}, "Garbled"), SQLRows(kBit, {{0}}, "Garbled"),
         // A server that rejects IS_ROLEMEMBER: the legacy detail statement answers.
         SQLError(kModernDetail, 195, "'IS_ROLEMEMBER' is not a recognized built-in function name.",
                  "OldStyle"),
         SQLRows(kLegacyDetail, {{"OldStyle|app|app|0|0|0|0"}}, "OldStyle")}}});

  auto got = CheckBackupPermissions("db01", "SQLEXPRESS", "app", "pw",
                                    {"Owned", "Locked", "Garbled", "OldStyle"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // The row "Owned|CORP\backup|dbo|0|1|0|0" gives sysadmin 0, owner 1, operator 0 and permission
  // 0, and the single 1 is enough to allow the backup.
  EXPECT_EQ((*got)[0], Perm("Owned", true, kAllowed, "CORP\\backup", "dbo", 0, 1, 0, 0));

  EXPECT_FALSE((*got)[1].Allowed);
  EXPECT_EQ((*got)[1].Database, "Locked");
  // When the whole chain fails, the message keeps each attempt's error in the order tried, so the
  // first cause is not hidden by the later ones.
  EXPECT_THAT((*got)[1].Message,
              ::testing::StartsWith("permission query failed: modern detail check failed: " +
                                    testfake::kSqlcmdFile + " SQL error: Msg 4060"));
  EXPECT_THAT((*got)[1].Message,
              HasSubstr("; legacy detail check failed: " + testfake::kSqlcmdFile + " SQL error: "));
  EXPECT_THAT((*got)[1].Message,
              HasSubstr("; bit check failed: " + testfake::kSqlcmdFile + " SQL error: "));

  // The bit check yields just yes or no, so login and user stay empty. OldStyle is refused with
  // the legacy wording although the server reports version 15: the wording follows the statement
  // that answered, not the version.
  EXPECT_EQ((*got)[2], Perm("Garbled", false, kRefused));
  EXPECT_EQ((*got)[3], Perm("OldStyle", false, kLegacyRefused, "app", "app"));

  // The database travels in -d, never inside the statement.
  const auto calls = tools.Transcript();
  // Finds the first call made in Owned, which has to be the modern detail statement.
  auto detail =
      std::find_if(calls.begin(), calls.end(), [](const json& c) { return c["db"] == "Owned"; });
  ASSERT_NE(detail, calls.end());
  // The user name is among the arguments but the password is not.
  EXPECT_EQ((*detail)["argv"],
            json({"-S", "db01\\SQLEXPRESS", "-d", "Owned", "-Q", backupPermissionDetailSQL(false),
                  "-h", "-1", "-W", "-s", "|", "-U", "app", "-x"}));
  for (const auto& c : calls) {
    EXPECT_THAT(c["statement"].get<std::string>(), Not(HasSubstr("Owned")));
  }
}

// A failed sysadmin query does not end the call; the check goes on database by database. Version
// 8.00 then selects the legacy detail from the start.
TEST(BackupPermissions, LegacyServerUsesOnlyTheLegacyDetail) {
  FakeSQLTools tools;
  tools.SetScenario(
      {{"rules",
        {SQLError(kSysadmin, 102, "Incorrect syntax near 'x'."),
         SQLRows("ProductVersion", {{"8.00.2039"}}),
         SQLRows(kLegacyDetail, {{"Shop|op|op|0|0|1|0"}}, "Shop"),
         SQLRows(kLegacyDetail, {{"Plain|u|u|0|0|0|0"}}, "Plain"),
         SQLError(kLegacyDetail, 916, "not a valid user", "Broken"), SQLRows(kBit, {{1}})}}});
  auto got = CheckBackupPermissions("", "", "", "", {"Shop", "Plain", "Broken"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], Perm("Shop", true, kAllowed, "op", "op", 0, 0, 1, 0));
  EXPECT_EQ((*got)[1], Perm("Plain", false, kLegacyRefused, "u", "u"));
  // With a single attempt the error stands without a "legacy detail check failed" label. The bit
  // rule would have answered 1, so a refusal here also shows that the bit check was not consulted.
  EXPECT_EQ((*got)[2].Message, "permission query failed: " + testfake::kSqlcmdFile +
                                   " SQL error: Msg 916, Level 16, State 1, Server FAKE, "
                                   "Line 1\r\nnot a valid user");
  EXPECT_THAT(tools.Statements(), Not(Contains(backupPermissionDetailSQL(false))));
  EXPECT_THAT(tools.Statements(), Not(Contains(HasSubstr("CASE WHEN"))));
}

// With no databases named, the check depends on the listing, and its failure leaves nothing to
// report on, so the call itself fails.
TEST(BackupPermissions, FailedListingFailsTheCall) {
  FakeSQLTools tools;
  tools.SetScenario({{"rules", {SQLError("", 18456, "Login failed for user 'app'.")}}});
  auto got = CheckBackupPermissions("", "", "app", "pw", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(),
              ::testing::StartsWith("query databases on . (" + testfake::kSqlcmdFile + "): "));
}

TEST(BackupPermissions, ParsesDetailLines) {
  // The first line that parses wins. The count line has no separators, the next has "x" where a
  // number belongs, and the third has three fields instead of seven. The padded fourth line is
  // accepted, and "Later" is never used.
  auto p = parseBackupPermissionDetail(
      "(1 rows affected)\r\nSales|sa|dbo|x|0|0|0\r\nSales|a|b\r\n Sales | sa | dbo |1|0|0| 0 "
      "\r\nLater|x|y|0|0|0|1\r\n");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, Perm("Sales", true, "", "sa", "dbo", 1, 0, 0, 0));

  // The raw output is kept in the error so that the log shows what the tool really printed.
  auto none = parseBackupPermissionDetail("NULL\r\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "permission detail query returned no parsable row: NULL\r\n");

  // Spaces and a carriage return around the digit are accepted, while "NULL" gives no value at
  // all; reading it as 0 would turn an unknown answer into a refusal.
  EXPECT_EQ(parseSQLPermissionInt(" 1\r"), 1);
  EXPECT_EQ(parseSQLPermissionInt("NULL"), std::nullopt);
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
