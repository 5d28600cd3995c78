// The source bindings through the page's calls: the source list, adds, changes and removals of
// the editable configuration, the directory preview on real folders, and the SQL Server preview
// against the fake sqlcmd.
#include <gmock/gmock.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/error_cause.h"
#include "internal/desktop/desktop_test_util.h"
#include "internal/testfake/fake_sql_tools.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testfake::FakeSQLTools;
using testfake::SQLError;
using testfake::SQLRows;
using testfake::SQLRule;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- Schedule plans to stored fields ----------------------------------------------------------

TEST(ScheduleItemsTest, StoredFields) {
  // Calls the source bindings by name with JSON arguments and checks the JSON or the error text
  // that comes back; only the first test and the size-format checks use the helpers directly.
  // SourcesTest writes a configuration with three sources, erp at 0, docs at 1 and logs at 2, and
  // the tests count on those positions. Edits are looked for in three places: the editable
  // configuration, the file and the backend, which agree only after SaveConfig. SQLPreviewTest
  // adds a fake tool whose scenario decides the answers and whose transcript shows what it was
  // given.
  struct Case {
    std::string name;
    std::string type;  // of the source
    std::vector<ScheduleItemView> views;
    std::string schedule;
    std::vector<std::string> incr;
    std::vector<config::ScheduleItem> items;  // empty: the item stays as it was
  };
  // The type spellings "differential", "FULL" and "trn" and the padded times are there to show
  // that types are normalised and times trimmed before they are stored.
  const Case cases[] = {
      {"full and incremental groups",
       "sqlserver",
       {{"0 2 * * *", "full"},
        {"0 12 * * *", "incremental"},
        {" 0 18 * * * ", "differential"},
        {"0 3 * * 0", "FULL"}},
       "0 2 * * *;0 3 * * 0",
       {"0 12 * * *", "0 18 * * *"},
       {{"0 2 * * *", "full"},
        {"0 12 * * *", "incremental"},
        {"0 18 * * *", "incremental"},
        {"0 3 * * 0", "full"}}},
      {"a repeated time is dropped, whatever its type",
       "sqlserver",
       {{"0 2 * * *", "full"}, {" 0 2 * * *", "log"}},
       "0 2 * * *",
       {},
       {{"0 2 * * *", "full"}}},
      {"log times only: no full schedule of its own",
       "sqlserver",
       {{"0 1 * * *", "log"}, {"0 13 * * *", "trn"}},
       "",
       {},
       {{"0 1 * * *", "log"}, {"0 13 * * *", "log"}}},
      {"a directory source backs up in full only",
       "file",
       {{"0 3 * * *", "full"}, {"0 12 * * *", "incremental"}, {"0 13 * * *", "log"}},
       "0 3 * * *;0 12 * * *;0 13 * * *",
       {},
       {{"0 3 * * *", "full"}, {"0 12 * * *", "full"}, {"0 13 * * *", "full"}}},
      {"nothing left after trimming", "sqlserver", {{"  ", "full"}, {"", "log"}}, "", {}, {}},
  };
  for (const auto& c : cases) {
    config::SourceItem item;
    item.Type = c.type;
    // Every case starts from times that none of them uses, so a field left alone can be told from
    // one that was overwritten.
    item.Schedule = "0 9 * * *";
    item.IncrSchedule = "0 10 * * *";
    item.IncrSchedules = {"0 10 * * *"};
    applyScheduleItems(item, c.views);
    // An empty expected list marks the case where the stored plan must survive, so the checks for
    // written fields are skipped.
    if (c.items.empty()) {
      EXPECT_EQ(item.Schedule, "0 9 * * *") << c.name;
      // The seeded list is still there, which shows that the early return came before any
      // assignment.
      EXPECT_EQ(item.IncrSchedules, std::vector<std::string>{"0 10 * * *"}) << c.name;
      EXPECT_TRUE(item.ScheduleItems.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(item.Schedule, c.schedule) << c.name;
    EXPECT_EQ(item.IncrSchedules, c.incr) << c.name;
    // The single field has to mirror the head of the list, and be empty when the list is, although
    // it was seeded with a time.
    EXPECT_EQ(item.IncrSchedule, c.incr.empty() ? "" : c.incr.front()) << c.name;
    EXPECT_EQ(item.ScheduleItems, c.items) << c.name;
  }

  // Five inputs leave two: the padded first time equals the third once trimmed, and the empty and
  // blank ones go.
  EXPECT_EQ(cleanSchedules({" 0 1 * * *", "", "0 1 * * *", "  ", "0 2 * * *"}),
            (std::vector<std::string>{"0 1 * * *", "0 2 * * *"}));
}

// ---- The source list and its edits ------------------------------------------------------------

class SourcesTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // Only docs is created. The configuration also names "more", which stays missing until the
    // preview test makes it.
    fs::create_directories(dir_ / "docs");
    // The sources differ in form on purpose: erp has plain schedule strings, docs and logs have
    // typed entries, and logs has neither server nor retention.
    WriteConfig(Head() +
                "source:\n  items:\n"
                "    - {type: sqlserver, name: erp, server: db01, databases: [Sales, HR], "
                "schedule: \"0 2 * * *\", incr_schedule: \"0 12 * * *\", retain: 14}\n"
                "    - {type: file, name: docs, paths: [" +
                Dir("docs") + ", " + Dir("more") +
                "], schedule_items: [{time: \"0 3 * * *\", type: full}, "
                "{time: \"0 4 * * *\", type: incremental}], retain: 7}\n"
                "    - {type: sqlserver, name: logs, databases: [Ops], "
                "schedule_items: [{time: \"0 1 * * *\", type: log}]}\n");
    // Build comes after WriteConfig so that the app starts with these three sources.
    ASSERT_TRUE(Build());
  }
  std::string Dir(const std::string& name) const { return (dir_ / name).string(); }
  // The whole list as text, so that two states can be compared with one string comparison.
  std::string Rows() { return shell::DumpJSON(*Call("GetSources")); }
  // Names in stored order, so a comparison also catches a source that ended up in the wrong
  // position.
  static std::vector<std::string> Names(const config::Config& c) {
    std::vector<std::string> names;
    for (const auto& item : c.Source.Items) names.push_back(item.Name);
    return names;
  }
  // A bound call's rejection text; empty when it succeeded.
  std::string CallError(const std::string& method, const json& args) {
    // The arguments are a JSON array with one element for each parameter, which is why even a lone
    // index is wrapped in one.
    auto r = Call(method, args.dump());
    return r ? std::string() : r.error().message();
  }
};

TEST_F(SourcesTest, RowsOfTheEditableConfiguration) {
  auto rows = *Call("GetSources");
  // An assertion and not an expectation, because the lines below index the three rows.
  ASSERT_EQ(rows.size(), 3u);
  // The text comparison pins the order of the keys as well as the values. The two schedule entries
  // are derived from the plain strings, as erp stores no typed ones.
  EXPECT_EQ(shell::DumpJSON(rows[0]),
            R"({"name":"erp","type":"sqlserver","path":"Sales, HR","schedule":"0 2 * * *",)"
            R"("incrSchedule":"0 12 * * *","incrSchedules":["0 12 * * *"],"scheduleItems":)"
            R"([{"time":"0 2 * * *","type":"full"},{"time":"0 12 * * *","type":"incremental"}],)"
            R"("retain":14})");
  // A directory: its paths, no differential schedules, every entry shown as full.
  EXPECT_EQ(shell::DumpJSON(rows[1]),
            R"({"name":"docs","type":"file","path":")" + Dir("docs") + ", " + Dir("more") +
                R"(","schedule":"","incrSchedule":"","incrSchedules":null,)"
                R"("scheduleItems":[{"time":"0 3 * * *","type":"full"},)"
                R"({"time":"0 4 * * *","type":"full"}],"retain":7})");
  // A log time appears only among the typed entries, so both plain schedules stay empty. The
  // retention missing from the file shows as 0, since the default of 30 is given only when a
  // source is added.
  EXPECT_EQ(shell::DumpJSON(rows[2]),
            R"({"name":"logs","type":"sqlserver","path":"Ops","schedule":"","incrSchedule":"",)"
            R"("incrSchedules":null,"scheduleItems":[{"time":"0 1 * * *","type":"log"}],)"
            R"("retain":0})");
}

TEST_F(SourcesTest, AddUpdateDeleteEditOnlyUntilSaved) {
  // Non-ASCII and shell characters are mixed in, so any step that re-encodes or quotes the value
  // would show up in the comparisons below.
  const std::string password = "pässw0rd!$(x)";
  ASSERT_EQ(
      CallError("AddSQLServerSource",
                json::array({{{"name", "crm"},
                              {"server", "db02"},
                              {"instance", "SQLEXPRESS"},
                              {"auth", "sql"},
                              {"user", "backup"},
                              {"password", password},
                              {"databases", {"CRM"}},
                              {"schedule", "0 1 * * *"},
                              {"incrSchedules", {" 0 12 * * * ", "", "0 12 * * *", "0 18 * * *"}},
                              {"retain", 1500}}})),
      "");
  // Neither schedule nor retention is sent, so both defaults must appear in the stored source.
  ASSERT_EQ(CallError("AddFileSource", json::array({{{"name", "share"}, {"path", Dir("docs")}}})),
            "");
  // Only the editable configuration holds them so far.
  EXPECT_EQ(Names(ui_->cfg()), (std::vector<std::string>{"erp", "docs", "logs", "crm", "share"}));
  // The file and the running backend still hold the three sources from SetUp.
  EXPECT_EQ(Names(FileConfig()).size(), 3u);
  EXPECT_EQ(Names(ui_->Backend().Cfg()).size(), 3u);

  // New sources are appended, so crm follows the three existing ones at index 3 and share comes at
  // 4.
  const config::SourceItem crm = ui_->cfg().Source.Items[3];
  EXPECT_EQ(crm.Type, "sqlserver");
  EXPECT_EQ(crm.Server, "db02");
  EXPECT_EQ(crm.Instance, "SQLEXPRESS");
  EXPECT_EQ(crm.Auth, "sql");
  EXPECT_EQ(crm.User, "backup");
  EXPECT_EQ(crm.Password, password);
  EXPECT_EQ(crm.Databases, std::vector<std::string>{"CRM"});
  EXPECT_EQ(crm.Schedule, "0 1 * * *");
  // Four sent values become two: the blank one and the repeat of "0 12 * * *" are dropped.
  EXPECT_EQ(crm.IncrSchedules, (std::vector<std::string>{"0 12 * * *", "0 18 * * *"}));
  EXPECT_EQ(crm.IncrSchedule, "0 12 * * *");
  // 1500 was sent and is capped.
  EXPECT_EQ(crm.Retain, 999);
  const config::SourceItem share = ui_->cfg().Source.Items[4];
  EXPECT_EQ(share.Type, "file");
  EXPECT_EQ(share.Paths, std::vector<std::string>{Dir("docs")});
  EXPECT_EQ(share.Schedule, "0 3 * * *");
  EXPECT_EQ(share.Retain, 30);

  // Saving writes the file and also brings the backend up to date, which the count of five further
  // down confirms.
  ASSERT_TRUE(Call("SaveConfig").has_value());
  auto file = FileConfig();
  EXPECT_EQ(Names(file), (std::vector<std::string>{"erp", "docs", "logs", "crm", "share"}));
  // Reading the file back gives the original password, so the protection can be undone by the
  // loader.
  EXPECT_EQ(file.Source.Items[3].Password, password);
  // The password is written protected, never in the clear.
  const std::string raw = testutil::ReadFile(ConfigPath());
  EXPECT_EQ(raw.find("pässw0rd"), std::string::npos);
  EXPECT_THAT(raw, HasSubstr("dpapi:v1:"));
  EXPECT_EQ(Names(ui_->Backend().Cfg()).size(), 5u);

  // Schedule items win over the plain schedules; retain 0 keeps the stored value.
  ASSERT_EQ(CallError("UpdateSource", json::array({{{"index", 3},
                                                    {"schedule", "0 7 * * *"},
                                                    {"scheduleItems",
                                                     {{{"time", "0 2 * * *"}, {"type", "full"}},
                                                      {{"time", "0 2 * * *"}, {"type", "log"}},
                                                      {{"time", "0 12 * * *"}, {"type", "diff"}},
                                                      {{"time", "30 23 * * *"}, {"type", "trn"}}}},
                                                    {"retain", 0}}})),
            "");
  // A directory: its differential schedule goes; retain is capped.
  ASSERT_EQ(CallError("UpdateSource", json::array({{{"index", 1},
                                                    {"schedule", "0 5 * * *"},
                                                    {"incrSchedule", "0 6 * * *"},
                                                    {"retain", 2000}}})),
            "");
  // A SQL Server source without items: an empty schedule keeps the stored one, and the single
  // differential schedule stands in for an empty list.
  ASSERT_EQ(CallError("UpdateSource", json::array({{{"index", 0},
                                                    {"incrSchedules", json::array()},
                                                    {"incrSchedule", "0 13 * * *"},
                                                    {"retain", 60}}})),
            "");
  // A copy taken before the removal below; its indexes keep the old positions, which the later
  // comparison depends on.
  auto edited = ui_->cfg().Source.Items;
  // The "0 7 * * *" sent along was ignored in favour of the typed entries.
  EXPECT_EQ(edited[3].Schedule, "0 2 * * *");
  EXPECT_EQ(edited[3].IncrSchedules, std::vector<std::string>{"0 12 * * *"});
  EXPECT_EQ(edited[3].IncrSchedule, "0 12 * * *");
  // Four entries were sent and three remain: the log entry repeating "0 2 * * *" lost to the full
  // one before it, while "diff" and "trn" were stored as incremental and log.
  EXPECT_EQ(edited[3].ScheduleItems,
            (std::vector<config::ScheduleItem>{
                {"0 2 * * *", "full"}, {"0 12 * * *", "incremental"}, {"30 23 * * *", "log"}}));
  // Still the 999 from the add, because an update with 0 does not touch it.
  EXPECT_EQ(edited[3].Retain, 999);
  EXPECT_EQ(edited[1].Schedule, "0 5 * * *");
  // The "0 6 * * *" sent for the directory was not stored.
  EXPECT_EQ(edited[1].IncrSchedule, "");
  EXPECT_EQ(edited[1].Retain, 999);
  EXPECT_EQ(edited[0].Schedule, "0 2 * * *");
  EXPECT_EQ(edited[0].IncrSchedules, std::vector<std::string>{"0 13 * * *"});
  EXPECT_EQ(edited[0].IncrSchedule, "0 13 * * *");
  EXPECT_EQ(edited[0].Retain, 60);
  // The file keeps the 7 from SetUp, as nothing has been saved since the update.
  EXPECT_EQ(FileConfig().Source.Items[1].Retain, 7);

  // Removing erp moves the rest down by one: docs from 1 to 0, logs from 2 to 1, crm from 3 to 2.
  ASSERT_EQ(CallError("DeleteSource", json::array({0})), "");
  EXPECT_EQ(Names(ui_->cfg()), (std::vector<std::string>{"docs", "logs", "crm", "share"}));
  ASSERT_TRUE(Call("SaveConfig").has_value());
  file = FileConfig();
  EXPECT_EQ(Names(file), (std::vector<std::string>{"docs", "logs", "crm", "share"}));
  // The saved crm at index 2 is the source that edited still has at index 3.
  EXPECT_EQ(file.Source.Items[2].ScheduleItems, edited[3].ScheduleItems);
  EXPECT_EQ(file.Source.Items[0].Retain, 999);
  EXPECT_EQ(Names(ui_->Backend().Cfg()), Names(file));
}

TEST_F(SourcesTest, ValidationErrorsChangeNothing) {
  // An existing path that is a file, for the case where the path is found but is not a directory.
  testutil::WriteFile(dir_ / "plain.txt", "x");
  // A complete, acceptable input, so each case below fails for the one field it changes.
  const json sql = {
      {"name", "crm"}, {"auth", "sql"}, {"user", "sa"}, {"password", "pw"}, {"databases", {"CRM"}}};
  // Takes its base by value, so the shared input stays unchanged, and returns an argument array.
  // To change a second field, the object is taken out again with [0].
  auto with = [&](json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return json::array({base});
  };
  // Index 3 is the first one past the three sources, and -1 checks the lower bound. The " SQL "
  // case shows that case and blanks around the mode do not get past the login check.
  const std::tuple<std::string, json, std::string> cases[] = {
      {"AddSQLServerSource", with(sql, "name", ""), "名称不能为空"},
      {"AddSQLServerSource", with(sql, "name", "   "), "名称不能为空"},
      {"AddSQLServerSource", with(sql, "user", "  "), "SQL 认证必须输入用户名"},
      {"AddSQLServerSource", with(with(sql, "auth", " SQL ")[0], "password", ""),
       "SQL 认证必须输入密码"},
      {"AddSQLServerSource", with(sql, "databases", json::array()), "请选择至少一个数据库"},
      {"AddFileSource", json::array({{{"name", ""}, {"path", Dir("docs")}}}), "名称和路径不能为空"},
      {"AddFileSource", json::array({{{"name", "x"}, {"path", ""}}}), "名称和路径不能为空"},
      {"AddFileSource", json::array({{{"name", "x"}, {"path", Dir("gone")}}}),
       "目录不存在: " + Dir("gone")},
      {"AddFileSource", json::array({{{"name", "x"}, {"path", Dir("plain.txt")}}}),
       "路径不是目录: " + Dir("plain.txt")},
      {"UpdateSource", json::array({{{"index", -1}, {"schedule", "0 1 * * *"}}}), "无效索引"},
      {"UpdateSource", json::array({{{"index", 3}, {"schedule", "0 1 * * *"}}}), "无效索引"},
      {"DeleteSource", json::array({3}), "无效索引"},
      {"DeleteSource", json::array({-1}), "无效索引"},
  };
  // Taken once before all cases, so a change left by any of them would also fail the comparisons
  // that follow.
  const std::string before = Rows();
  for (const auto& [method, args, want] : cases) {
    EXPECT_EQ(CallError(method, args), want) << method << " " << args;
    EXPECT_EQ(Rows(), before) << method << " " << args;
  }
  // Windows authentication needs neither user nor password.
  EXPECT_EQ(CallError("AddSQLServerSource", with(with(sql, "auth", "windows")[0], "password", "")),
            "");
}

TEST_F(SourcesTest, DeleteTheLastOfFive) {
  // Two more sources bring the list to five, so 4 is the last valid index and 5 the first invalid
  // one.
  for (const char* name : {"four", "five"}) {
    ASSERT_EQ(CallError("AddFileSource", json::array({{{"name", name}, {"path", Dir("docs")}}})),
              "");
  }
  EXPECT_EQ(CallError("DeleteSource", json::array({5})), "无效索引");
  ASSERT_EQ(CallError("DeleteSource", json::array({4})), "");
  // Only the last source is gone, and the four before it keep their order.
  EXPECT_EQ(Names(ui_->cfg()), (std::vector<std::string>{"erp", "docs", "logs", "four"}));
}

// ---- Directory preview ------------------------------------------------------------------------

// Runs fn under an unprivileged file-system identity on a thread of its own when the test runs
// as root, who reads every folder whatever its mode.
template <typename F>
auto Unprivileged(F fn) {
  // Without root the function runs in place, on the calling thread.
  if (::geteuid() != 0) return fn();
  // The result is constructed inside the thread, so its type needs no default value.
  std::optional<decltype(fn())> out;
  // The change of identity ends with this thread, so the test itself keeps its rights for changing
  // modes and cleaning up.
  std::thread([&] {
    // This thread only; the file-system capabilities go with the user.
    (void)::setfsgid(65534);
    (void)::setfsuid(65534);
    out.emplace(fn());
  }).join();
  // The join has finished by now, so the value is set and no other thread touches it.
  return std::move(*out);
}

TEST_F(SourcesTest, DirectoryPreviewCountsTheTopLevel) {
  const fs::path top = dir_ / "docs";
  // Three files of 1000 bytes, one of them hidden, give a count of 3 and 3000 bytes; 3000 / 1024
  // is about 2.93, shown as "2.9 KB".
  for (const char* name : {"a.txt", "b.bin", ".hidden"}) {
    testutil::WriteFile(top / name, std::string(1000, 'x'));
  }
  fs::create_directories(top / "sub");
  // If the subfolder were entered, the result would be 4 files and 8000 bytes.
  testutil::WriteFile(top / "sub" / "deep.txt", std::string(5000, 'y'));
  auto preview = Call("PreviewFileSource", json::array({top.string()}).dump());
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  EXPECT_EQ(shell::DumpJSON(*preview), R"({"count":3,"size":"2.9 KB","sizeBytes":3000})");
  // The folder named may be a link, and is followed as the backup follows it; links inside are
  // left out as the backup leaves them out.
  fs::create_symlink(top, dir_ / "docs-link");
  // The target is a regular file, so following this link would raise the count to 4; the unchanged
  // result shows that the link itself is examined.
  fs::create_symlink(top / "a.txt", top / "a-link.txt");
  EXPECT_EQ(shell::DumpJSON(*Call("PreviewFileSource", json::array({Dir("docs-link")}).dump())),
            R"({"count":3,"size":"2.9 KB","sizeBytes":3000})");

  // The folder does not exist yet, so this call must fail; once it is created below, the same path
  // gives zeros and no error.
  auto empty = Call("PreviewFileSource", json::array({Dir("more")}).dump());
  EXPECT_FALSE(empty.has_value());
  fs::create_directories(dir_ / "more");
  EXPECT_EQ(shell::DumpJSON(*Call("PreviewFileSource", json::array({Dir("more")}).dump())),
            R"({"count":0,"size":"0 B","sizeBytes":0})");

  testutil::WriteFile(dir_ / "plain.txt", "x");
  EXPECT_EQ(CallError("PreviewFileSource", json::array({Dir("plain.txt")})),
            "路径不是目录: " + Dir("plain.txt"));
  EXPECT_EQ(CallError("PreviewFileSource", json::array({Dir("gone")})),
            "目录不存在: " + Dir("gone"));

  // A folder the user may not list, inside one the user may pass through.
  fs::create_directories(dir_ / "locked");
  // Others get only the execute bit on the parent, which lets them reach "locked" by name without
  // listing the parent.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Only the owner may list or enter this one, so Stat on it succeeds for the other user and
  // reading its names fails.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  auto locked =
      Unprivileged([&] { return CallError("PreviewFileSource", json::array({Dir("locked")})); });
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  // The prefix shows which step failed: the listing, not the first look at the path.
  EXPECT_THAT(locked, StartsWith("目录不可读取 " + Dir("locked") + ": "));
  EXPECT_THAT(locked, HasSubstr("permission denied"));
  // Nor may it pass through a folder to look at what is inside.
  auto hidden = Unprivileged(
      [&] { return CallError("PreviewFileSource", json::array({Dir("locked") + "/x"})); });
  // Here Stat itself is refused. Although nothing named "x" was created, the message reports
  // denied access and not a missing directory, because the lookup never gets that far.
  EXPECT_THAT(hidden, StartsWith("无法访问目录 " + Dir("locked") + "/x: "));

  // 1023 is the last value shown in plain bytes, and 5 * 1048576 is exactly 5 MB. The LL suffix
  // matters for the last one, as 3 << 30 does not fit in a 32-bit int.
  const std::pair<int64_t, const char*> sizes[] = {
      {1023, "1023 B"}, {3000, "2.9 KB"}, {5 * 1048576LL, "5.0 MB"}, {3LL << 30, "3.0 GB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(formatBytes(n), text) << n;
}

// ---- SQL Server preview -----------------------------------------------------------------------

constexpr const char* kProductVersion = "ProductVersion";
constexpr const char* kEdition = "'Edition'";
// The rules match query text by regular expression, so dots and brackets are escaped. The modern
// and legacy patterns name different system tables, so a test passes only if the preview chose the
// right kind of query.
constexpr const char* kModernList = "FROM sys\\.databases WHERE state=0";
constexpr const char* kLegacyList = "FROM master\\.\\.sysdatabases WHERE 1=1";
// Anchored at the start, so it does not match a longer query that merely contains the same
// function further on.
constexpr const char* kSysadmin = "^SET NOCOUNT ON; SELECT ISNULL\\(IS_SRVROLEMEMBER";
constexpr const char* kModernDetail = "IS_ROLEMEMBER\\(N'db_owner'\\), 0\\)\\) \\+ N'\\|'";
constexpr const char* kLegacyDetail = "IS_MEMBER\\(N'db_owner'\\)";

// Passing a database lets one pattern give different answers for different databases, as the
// permission queries below need.
json Answer(const std::string& match, json rows, const std::string& db = "") {
  json rule = SQLRows(match, std::move(rows), db);
  rule["widths"] = 128;
  return rule;
}
json Size(const std::string& table, const std::string& db, int64_t bytes) {
  // The pattern asks for the table name followed by DB_ID of one database, so each size rule
  // answers for a single database. The number is sent as text, like a cell of the tool's output.
  return Answer(table + ".*DB_ID\\(N'" + db + "'\\)", {{std::to_string(bytes)}});
}

class SQLPreviewTest : public SourcesTest {
 protected:
  // A current server with HR, Ops and Sales: the login owns Sales, may not back up HR, and the
  // size of Ops cannot be read.
  void ModernServer() {
    // The error rule at the end names no database. HR and Sales have size rules of their own, so
    // it is Ops that gets the error. The permission cells are the database, login and database
    // user, then the flags for sysadmin, owner, backup operator and backup permission.
    tools_.SetScenario(
        {{"login", {{"user", "backup"}, {"password", kPassword}}},
         {"rules",
          {Answer(kProductVersion, {{"15.0.2000.5"}}), Answer(kEdition, {{"Standard Edition"}}),
           Answer(kModernList, {{"HR"}, {"Ops"}, {"Sales"}}), Answer(kSysadmin, {{0}}),
           Answer(kModernDetail, {{"Sales|backup|dbo|0|1|0|0"}}, "Sales"),
           Answer(kModernDetail, {{"HR|backup|guest|0|0|0|0"}}, "HR"),
           Answer(kModernDetail, {{"Ops|backup|ops|0|0|1|0"}}, "Ops"),
           Size("master_files", "HR", 3145728), Size("master_files", "Sales", 8388608),
           SQLError("master_files|sysaltfiles", 229, "The SELECT permission was denied.")}}});
  }
  json Input(json changes = json::object()) {
    // Empty instance and empty databases are the defaults here, so a plain preview also runs
    // through the default instance and the check of every database.
    json in = {{"name", "erp"},
               {"server", "db01"},
               {"instance", ""},
               {"auth", "sql"},
               {"user", "backup"},
               {"password", kPassword},
               {"databases", json::array()},
               {"retain", 30}};
    // Replaces only the keys given, so a test states just what differs from the working input.
    in.update(changes);
    return json::array({in});
  }
  base::Result<shell::Json> Preview(json changes = json::object()) {
    return Call("PreviewSQLServerSource", Input(std::move(changes)).dump());
  }

  // Shared by the scenario's login and the input, so they agree unless a test overrides it. Its
  // blanks and quotes would expose a step that splits or quotes the value.
  static constexpr const char* kPassword = "Pa$$ w0rd \"x\"";
  FakeSQLTools tools_;
};

TEST_F(SQLPreviewTest, DatabasesSizesAndPermissions) {
  ModernServer();
  auto got = Preview();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const shell::Json& p = *got;
  EXPECT_EQ(p["databases"], json({"HR", "Ops", "Sales"}));
  EXPECT_EQ(p["count"], 3);
  EXPECT_EQ(p["message"], "连接成功，发现 3 个数据库");
  EXPECT_EQ(p["serverVersion"], "15.0.2000.5");
  EXPECT_EQ(p["compatibilityMode"], "modern");
  EXPECT_EQ(p["legacyMode"], false);
  // The failed database is left out of the map altogether and not reported as 0.
  EXPECT_EQ(p["databaseSizes"], json({{"HR", 3145728}, {"Sales", 8388608}}));
  // Ops was listed but has no size, and one gap is enough.
  EXPECT_EQ(p["databaseSizesComplete"], false);
  // No database named: every discovered one is checked.
  ASSERT_EQ(p["backupPermissions"].size(), 3u);
  // Ops is allowed through the backup operator flag alone; the other three flags are 0.
  EXPECT_EQ(shell::DumpJSON(p["backupPermissions"][1]),
            R"({"database":"Ops","allowed":true,"message":"BACKUP DATABASE permission is )"
            R"(available","loginName":"backup","dbUser":"ops","isSysadmin":0,"isDBOwner":0,)"
            R"("isBackupOperator":1,"hasBackupPerm":0})");
  // All four flags of HR are 0, so nothing grants the backup.
  EXPECT_EQ(p["backupPermissions"][0]["allowed"], false);
  // Sales is allowed because the login owns it.
  EXPECT_EQ(p["backupPermissions"][2]["allowed"], true);
  // The order is fixed by the preview's steps: the permission warning for HR comes before the size
  // warning for Ops.
  ASSERT_EQ(p["warnings"].size(), 2u);
  EXPECT_EQ(p["warnings"][0], "数据库 HR 缺少 BACKUP DATABASE 权限或 db_owner/sysadmin 角色");
  // The size query's "Msg 229 …" is told as the permission it lacks.
  EXPECT_EQ(p["warnings"][1], "数据库 Ops 大小读取失败: " + std::string(base::ErrorCauseText(
                                                                base::ErrorCause::kSqlPermission)));
  // Collected by walking the object, so the comparison checks the order of the keys and not only
  // their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"databases", "count", "message", "backupPermissions",
                                      "warnings", "serverVersion", "compatibilityMode",
                                      "legacyMode", "databaseSizes", "databaseSizesComplete"}));

  // The password reached the tool only through its environment.
  auto calls = tools_.Transcript();
  // Without this an empty transcript would let the loop below pass without checking anything.
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    EXPECT_EQ(call["env"]["SQLCMDPASSWORD"], kPassword);
    for (const auto& arg : call["argv"])
      EXPECT_THAT(arg.get<std::string>(), Not(HasSubstr("w0rd")));
    // The empty instance becomes the default one, and the tool is then given the bare server name
    // with no instance part.
    EXPECT_EQ(call["argv"][1], "db01");
  }
  // The log is searched as well, since the failed size query wrote a warning during this preview.
  EXPECT_THAT(LogText(), Not(HasSubstr("w0rd")));

  // Named databases only are checked; the preview changed nothing.
  got = Preview({{"databases", {"Sales"}}});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ((*got)["backupPermissions"].size(), 1u);
  EXPECT_EQ((*got)["backupPermissions"][0]["database"], "Sales");
  // The HR warning is gone because HR was not checked, but the size warning for Ops remains, as
  // sizes are read for all listed databases.
  EXPECT_EQ((*got)["warnings"].size(), 1u);
  EXPECT_EQ(ui_->cfg().Source.Items.size(), 3u);
}

TEST_F(SQLPreviewTest, LegacyServer) {
  // Only the old system tables have rules here, for the listing as well as for the size, so a
  // modern query would find no rows to build these results from.
  tools_.SetScenario(
      {{"rules",
        {Answer(kProductVersion, {{"8.00.2039"}}), Answer(kEdition, {{"Desktop Engine"}}),
         Answer(kLegacyList, {{"Northwind"}}), Answer(kSysadmin, {{0}}),
         Answer(kLegacyDetail, {{"Northwind|sa|dbo|0|1|0|0"}}, "Northwind"),
         Size("sysaltfiles", "Northwind", 4194304)}}});
  // The user and password of the base input are still sent, which is what makes the checks on the
  // tool's arguments below meaningful.
  auto got = Preview({{"auth", "windows"}, {"server", ""}, {"instance", "SQL2000"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)["message"], "连接成功，发现 1 个数据库（SQL Server 2000/MSDE 兼容模式）");
  EXPECT_EQ((*got)["compatibilityMode"], "legacy");
  EXPECT_EQ((*got)["legacyMode"], true);
  EXPECT_EQ((*got)["databaseSizes"], json({{"Northwind", 4194304}}));
  // The only listed database has a size, so nothing is missing.
  EXPECT_EQ((*got)["databaseSizesComplete"], true);
  // The login owns Northwind and its size was read, so the compatibility notice is the only
  // warning.
  EXPECT_EQ(
      (*got)["warnings"],
      json({"检测到 SQL Server 2000/MSDE 兼容模式，已使用旧版系统表完成列库和权限检测；建议使用 "
            "sa/sysadmin 账号执行备份。"}));
  // Windows authentication: the typed login goes nowhere; an empty server is this machine.
  for (const auto& call : tools_.Transcript()) {
    // The empty server is replaced by the default, and a named instance is joined to it with a
    // backslash.
    EXPECT_EQ(call["argv"][1], "localhost\\SQL2000");
    // No variables at all were set for the tool, so the password did not travel that way either.
    EXPECT_EQ(call["env"], json::object());
    EXPECT_THAT(call["argv"].dump(), Not(HasSubstr("-U")));
  }
}

TEST_F(SQLPreviewTest, ConnectionFailures) {
  ModernServer();
  // Only the password differs from the scenario's login, so the refusal comes from the login and
  // not from the address.
  auto wrong = Preview({{"password", "nope"}});
  ASSERT_FALSE(wrong.has_value());
  // The page gets the cause in its words; the tool's own text goes to the log.
  EXPECT_EQ(wrong.error().message(),
            "SQL Server 连接或列库失败: " +
                std::string(base::ErrorCauseText(base::ErrorCause::kSqlLoginFailed)));

  // The new scenario replaces the login with a fixed failure message, which the preview has to
  // recognise as a connection problem and not as a refused login.
  tools_.SetScenario(
      {{"login",
        {{"message", "Named Pipes Provider: Could not open a connection to SQL Server [53]"}}}});
  auto unreachable = Preview({{"auth", "windows"}});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(),
            "SQL Server 连接或列库失败: " +
                std::string(base::ErrorCauseText(base::ErrorCause::kSqlCannotConnect)));

  // SQL authentication without a password never reaches the tool.
  tools_.ClearTranscript();
  auto missing = Preview({{"password", ""}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "SQL 认证必须输入密码");
  EXPECT_TRUE(tools_.Transcript().empty());
}

TEST_F(SQLPreviewTest, DetectDatabases) {
  ModernServer();
  // The arguments are positional: server, instance, user and password. The empty instance again
  // stands for the default one.
  auto names = Call("DetectDatabases", json::array({"db01", "", "backup", kPassword}).dump());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, json({"HR", "Ops", "Sales"}));
  // The last call is enough here, since it shows the server name that reached the tool.
  EXPECT_EQ(tools_.Transcript().back()["argv"][1], "db01");

  auto refused = Call("DetectDatabases", json::array({"", "", "backup", "nope"}).dump());
  ASSERT_FALSE(refused.has_value());
  // The empty server shows up as localhost, and the text is the listing's own error, without the
  // prefix that the preview puts in front.
  EXPECT_THAT(refused.error().message(), StartsWith("query databases on localhost"));
}

}  // namespace
}  // namespace brennix::desktop
