/*
 * Exercises the operation audit against real files in a temporary directory: entries are built,
 * appended to month files, listed back, exported as CSV or JSON and pruned, and configuration
 * edits are turned into audit texts. The fixture pairs an append helper with a read helper, so a
 * test writes through one and checks through the other; where damage or bulk matters, raw bytes go
 * straight into a month file instead. Exact-text checks expect the +08:00 offset, so they hold
 * only where LocalDate yields times in that zone. Tests that change the environment go through
 * ScopedEnv, because the environment is shared by the whole process.
 */
#include "internal/app/audit_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/app/key_fingerprint.h"
#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using base::Time;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keeps the order of the entries, so one ElementsAre on the result checks both which records came
// back and in what order.
std::vector<std::string> Targets(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Target);
  return out;
}

// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is saved on the first Set of a name only, so a
  // test that sets HOME twice still gets back what stood there before the test, not its own first
  // value.
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Runs even when a failed ASSERT returns early from the test body, so later tests in the process
  // do not inherit the changes.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // One entry for each touched name. nullopt means the variable did not exist, which must be put
  // back as unset and not as an empty value.
  std::map<std::string, std::optional<std::string>> saved_;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary
// directory and no month files.
class AuditLogTest : public ::testing::Test {
 protected:
  // Appends a record of action and target at t, as RecordOperation does.
  void Record(Time t, std::string_view action, std::string_view target,
              std::string_view detail = "", std::string_view result = "success") {
    // The fixed machine ID "m1" is what the exact-text check of a month file expects. A failed
    // ASSERT here returns from Record only, and the calling test goes on.
    auto e = NewAuditEntry(t, action, target, detail, result, "m1");
    ASSERT_TRUE(e.has_value());
    AppendAuditEntry(auditFilePath(dir_, t), *e, mu_);
  }
  std::vector<AuditEntry> List(std::string_view filter, int limit) {
    // A read error is reported but does not stop the test; the empty list then fails the caller's
    // own matcher. ASSERT could not be used, as it needs a function that returns void.
    auto r = readAuditEntries(dir_, filter, limit);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::vector<AuditEntry>{});
  }

  testutil::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it. The directory is not created here:
  // tests that write raw files call create_directories first.
  std::string dir_ = AuditDirOf((tmp_ / "data").string());
  std::mutex mu_;
};

TEST_F(AuditLogTest, RecordsGoToTheMonthFileOfTheirTime) {
  ::umask(022);
  // The two records lie one second apart across the end of February, so they must land in
  // different files. The target's spaces are trimmed, and the 600-character detail is cut to 500
  // plus an ellipsis.
  Record(base::LocalDate(2026, 2, 28, 23, 59, 59), "backup", "  erp ", std::string(600, 'd'));
  Record(base::LocalDate(2026, 3, 1, 0, 0, 0), "delete", "2026/a.zip", "", "failed");
  // An action that is blank after trimming yields no entry at all.
  EXPECT_EQ(NewAuditEntry(base::LocalDate(2026, 3, 1), "   ", "x", "", "", "m"), std::nullopt);

  // Comparing the whole file pins the field order, the line feed at the end and the absence of an
  // empty detail. The operator goes through dump() because an account such as CORP\admin holds a
  // backslash that JSON escapes.
  EXPECT_EQ(testutil::ReadFile(fs::path(dir_) / "operations-202603.jsonl"),
            R"({"time":"2026-03-01T00:00:00+08:00","action":"delete","target":"2026/a.zip",)"
            R"("result":"failed","operator":)" +
                nlohmann::json(currentOperator()).dump() +
                R"(,"machine_id":"m1"})"
                "\n");
  auto feb = List("backup", 0);
  ASSERT_EQ(feb.size(), 1u);
  EXPECT_EQ(feb[0].Time, "2026-02-28T23:59:59+08:00");
  EXPECT_EQ(feb[0].Target, "erp");
  EXPECT_EQ(feb[0].Detail, std::string(500, 'd') + "…");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/operations-202602.jsonl").c_str(), &st), 0);
  // The umask of 022 set above clears only write bits that 0640 does not have. Under an inherited
  // umask of 077 the file would come out as 0600 and the check would fail.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(AuditDirOf("  "), "");
}

#ifdef _WIN32
// Both values are trimmed. A blank domain is left out together with its backslash, while a blank
// or unset user name gives "unknown" even when a domain is present.
TEST(CurrentOperatorTest, AccountFromTheEnvironment) {
  struct Case {
    const char *username, *domain;
    std::string want;
  } cases[] = {
      {"admin", "CORP", "CORP\\admin"},
      {" admin ", " ", "admin"},
      {" ", "CORP", "unknown"},
      {nullptr, nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so the real environment is restored before the next row.
    ScopedEnv env;
    env.Set("USERNAME", c.username);
    env.Set("USERDOMAIN", c.domain);
    EXPECT_EQ(currentOperator(), c.want);
  }
}
#else
// Linux sets no USERNAME or USERDOMAIN, and a service's environment may hold no USER: the name
// is the process's account in the user database, whatever the environment says.
TEST(CurrentOperatorTest, LinuxAccountFromTheUserDatabase) {
  // Looks up the effective user, and the ASSERT below fails where that user ID has no entry in the
  // database.
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because a later getpwuid call may overwrite the storage pw points to.
  const std::string account = pw->pw_name;
  // The first pass leaves all four variables unset; the second sets a misleading CORP and admin.
  // Both must give the same account.
  for (const char* username : {static_cast<const char*>(nullptr), "admin"}) {
    ScopedEnv env;
    env.Set("USERNAME", username);
    env.Set("USERDOMAIN", username ? "CORP" : nullptr);
    env.Set("USER", nullptr);
    env.Set("LOGNAME", nullptr);
    EXPECT_EQ(currentOperator(), account);
  }
}
#endif

TEST_F(AuditLogTest, ListingIsNewestFirstWithFilterAndLimits) {
  const Time feb = base::LocalDate(2026, 2, 10);
  const Time mar = base::LocalDate(2026, 3, 10);
  // Written oldest first, one second apart, so the expected listing is the exact reverse: within a
  // file from the last line up, and March before February.
  for (int i = 0; i < 3; ++i) Record(feb + seconds(i), "backup", "f" + std::to_string(i));
  for (int i = 0; i < 3; ++i)
    Record(mar + seconds(i), i == 1 ? "delete" : "backup", "m" + std::to_string(i));
  EXPECT_THAT(Targets(List("", 0)), ElementsAre("m2", "m1", "m0", "f2", "f1", "f0"));
  // The filter is trimmed and compared without regard to case.
  EXPECT_THAT(Targets(List(" Delete ", 0)), ElementsAre("m1"));
  // The limit spans files: three records come from March and the fourth from the end of February.
  EXPECT_THAT(Targets(List("", 4)), ElementsAre("m2", "m1", "m0", "f2"));

  // A bad line amid the records, and files that are not month files.
  const std::string march = dir_ + "/operations-202603.jsonl";
  std::string text = testutil::ReadFile(march);
  // March then holds, in order: a line that is not JSON, an empty line, m0, an object whose action
  // is a number, a lone bracket, m1 and m2. Only the three records may come back.
  testutil::WriteFile(march,
                      "not json\n\n" + text.insert(text.find('\n') + 1, "{\"action\":1}\n[\n"));
  // Differs from a month file by its extension alone. If it were read, its record would head the
  // list with an empty target.
  testutil::WriteFile(fs::path(dir_) / "operations-209912.json", R"({"action":"backup"})");
  testutil::WriteFile(fs::path(dir_) / "other.jsonl", R"({"action":"backup"})");
  EXPECT_THAT(Targets(List("", 0)), ElementsAre("m2", "m1", "m0", "f2", "f1", "f0"));
}

TEST_F(AuditLogTest, LimitsAndTheLineBudget) {
  const Time t = base::LocalDate(2026, 3, 1);
  fs::create_directories(dir_);
  std::string lines;
  for (int i = 0; i < 1500; ++i) {
    lines += R"({"time":"x","action":"backup","target":")" + std::to_string(i) + "\"}\n";
  }
  testutil::WriteFile(auditFilePath(dir_, t), lines);
  // 0, negative values and anything above 1000 fall back to 200, and 1000 itself is still
  // accepted. Note that 1001 is not cut down to 1000.
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 200}, {-5, 200}, {1001, 200}, {1000, 1000}, {1, 1}, {500, 500}};
  for (const auto& c : cases) {
    auto got = List("", c.limit);
    // An ASSERT, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(got.size(), c.want) << c.limit;
    EXPECT_EQ(got.front().Target, "1499");
    // Targets count up from 0 to 1499, so a limit of 200 ends at 1500 - 200 = 1300.
    EXPECT_EQ(got.back().Target, std::to_string(1500 - c.want));
  }
  // 20,000 lines are looked at in all: a delete behind 20,000 other lines is not reached.
  std::string many;
  // 18,500 April lines and the 1,500 March lines make exactly 20,000, which uses up the budget
  // just before the February file.
  for (int i = 0; i < 20000 - 1500; ++i)
    many += R"({"action":"backup"})"
            "\n";
  testutil::WriteFile(dir_ + "/operations-202604.jsonl", many);
  testutil::WriteFile(dir_ + "/operations-202602.jsonl", R"({"action":"delete","target":"old"})");
  EXPECT_THAT(List("delete", 0), IsEmpty());
  // Without April only 1,501 lines remain, so the same search now reaches February.
  fs::remove(dir_ + "/operations-202604.jsonl");
  EXPECT_THAT(Targets(List("delete", 0)), ElementsAre("old"));
}

TEST_F(AuditLogTest, FileWithAnOverlongLineContributesNothing) {
  // The February record shows that the reader goes on to older files after giving up on March.
  Record(base::LocalDate(2026, 2, 1), "backup", "feb");
  Record(base::LocalDate(2026, 3, 1), "backup", "mar");
  const std::string march = dir_ + "/operations-202603.jsonl";
  // The detail alone is 1,048,576 characters; with the 31 characters of JSON around it the line
  // passes 1 MiB.
  std::string huge = R"({"action":"backup","detail":")" + std::string(1 << 20, 'x') + "\"}\n";
  testutil::WriteFile(march, testutil::ReadFile(march) + huge);
  // "mar" is missing although its line is intact and stands before the long one: the whole file is
  // dropped, not just the line.
  EXPECT_THAT(Targets(List("", 0)), ElementsAre("feb"));
  // Exactly 1 MiB is still a line.
  testutil::WriteFile(march, std::string(1 << 20, ' ') + "\n" +
                                 R"({"action":"backup","target":"ok"})"
                                 "\n");
  // The line of spaces is passed over as holding no record, and the one after it is still read.
  EXPECT_THAT(Targets(List("", 0)), ElementsAre("ok", "feb"));
}

// Month files damaged by a crash during an append or by hand: the next record still lands on a
// line of its own, and the reader passes over only what does not decode.
TEST_F(AuditLogTest, ADamagedLastLineLosesNothingAfterIt) {
  const Time t = base::LocalDate(2026, 3, 1);
  const std::string march = auditFilePath(dir_, t);
  fs::create_directories(dir_);
  const std::string first = R"({"action":"backup","target":"first"})";
  struct Case {
    const char* name;
    std::string existing;
    std::vector<std::string> want;
  };
  // A complete record without its line feed must survive, so the append has to begin a new line:
  // run together, neither record would decode. The 30,000 balanced brackets are well-formed JSON,
  // yet must be skipped like any other undecodable line.
  const Case cases[] = {
      {"torn record",
       first + "\n" + R"({"time":"2026-03-01T00:00:00+08:00","action":"back)",
       {"after", "first"}},
      {"whole record without its line feed", first, {"after", "first"}},
      {"torn to one byte", "{", {"after"}},
      {"nested too deep", std::string(30000, '[') + std::string(30000, ']') + "\n", {"after"}},
      {"nested too deep and torn",
       R"({"action":"backup","target":)" + std::string(30000, '['),
       {"after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(march, c.existing);
    Record(t, "backup", "after");
    EXPECT_THAT(Targets(List("", 0)), ::testing::ElementsAreArray(c.want));
    // A line feed at the end lets the next append start on a fresh line.
    EXPECT_TRUE(testutil::ReadFile(march).ends_with("\n"));
  }
}

TEST_F(AuditLogTest, ExportsCSVThatAnotherReaderReadsBack) {
  const Time t = base::LocalDate(2026, 3, 1, 2, 0, 7);
  // Each record carries something awkward: a comma, quotes with a line feed, a leading space,
  // mixed case, or an action and result without a translation.
  std::vector<AuditEntry> records = {
      {"2026-03-01T02:00:09+08:00", "backup", "erp", "a,b", "success", "CORP\\admin", "m"},
      {"2026-03-01T02:00:08+08:00", "restore", "x", "say \"hi\"\nline 2", "Failed", "u", "m"},
      {"2026-03-01T02:00:07+08:00", "custom", " lead", "", " partial ", "", "m"},
  };
  // The format is trimmed and lower-cased, and comes back as "csv".
  auto r = ExportAuditRecords(records, (tmp_ / "out.csv").string(), " CSV ", t);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Count, 3);
  EXPECT_EQ(r->Format, "csv");
  EXPECT_EQ(r->Message, "已导出最近 3 条操作记录");
  const std::string bytes = testutil::ReadFile(tmp_ / "out.csv");
  // The UTF-8 byte order mark stands before the header; the Python script below strips it through
  // utf-8-sig.
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  // Fields are quoted for a comma, a quote, a line feed or a leading space, and inner quotes are
  // doubled. Known actions and results are translated, "Failed" included, while "custom" passes
  // through. The result loses its outer spaces but the target keeps its own. The machine ID has no
  // column.
  EXPECT_EQ(bytes.substr(3),
            "时间,操作类型,对象,详情,结果,操作人\n"
            "2026-03-01T02:00:09+08:00,备份执行,erp,\"a,b\",成功,CORP\\admin\n"
            "2026-03-01T02:00:08+08:00,数据恢复,x,\"say \"\"hi\"\"\nline 2\",失败,u\n"
            "2026-03-01T02:00:07+08:00,custom,\" lead\",,partial,\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "out.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Python's csv module reads the same fields back.
  const std::string script =
      "import csv,json,sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
      "    print(json.dumps(list(csv.reader(f))))\n";
  // Needs python3; a machine without it fails the test rather than skipping it. json.dumps escapes
  // non-ASCII characters by default, so the output does not depend on Python's console encoding.
  platform::Command cmd;
  cmd.program = "python3";
  cmd.args = {"-c", script, (tmp_ / "out.csv").string()};
  platform::ProcessResult run = platform::RunProcess(base::Context::Background(), cmd);
  ASSERT_FALSE(run.err) << run.err.message() << run.output;
  auto rows = nlohmann::json::parse(run.output);
  EXPECT_EQ(rows, nlohmann::json::parse(R"([
    ["时间","操作类型","对象","详情","结果","操作人"],
    ["2026-03-01T02:00:09+08:00","备份执行","erp","a,b","成功","CORP\\admin"],
    ["2026-03-01T02:00:08+08:00","数据恢复","x","say \"hi\"\nline 2","失败","u"],
    ["2026-03-01T02:00:07+08:00","custom"," lead","","partial",""]])"));
}

TEST_F(AuditLogTest, ExportPathsFormatsAndErrors) {
  const Time t = base::LocalDate(2026, 3, 1, 2, 0, 7);
  std::vector<AuditEntry> records = {
      {"2026-03-01T02:00:07+08:00", "key", "export", "", "success", "u", "m"}};
  // No records is an error of its own, so an export without content is never written.
  EXPECT_EQ(ExportAuditRecords({}, "", "json", t).error().message(), "暂无可导出的操作记录");
  EXPECT_EQ(ExportAuditRecords(records, "", "XML", t).error().message(),
            "导出格式只支持 csv 或 json");

  fs::create_directories(tmp_ / "exports");
  // An existing directory as the path gets a file name built from t, and an empty format means
  // csv.
  auto r = ExportAuditRecords(records, (tmp_ / "exports").string(), "", t);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Path, (tmp_ / "exports" / "Brennix-操作审计-20260301-020007.csv").string());
  EXPECT_TRUE(fs::exists(r->Path));

  ScopedEnv env;
  // A blank path leads to Documents below HOME. The test does not create that folder, so the
  // export has to.
  env.Set("HOME", tmp_.str().c_str());
  r = ExportAuditRecords(records, "  ", "Json", t);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Path, (tmp_ / "Documents" / "Brennix-操作审计-20260301-020007.json").string());
  // The JSON export leaves out an empty detail, as the month files do.
  EXPECT_EQ(testutil::ReadFile(r->Path),
            "[\n  {\n    \"time\": \"2026-03-01T02:00:07+08:00\",\n    \"action\": \"key\",\n"
            "    \"target\": \"export\",\n    \"result\": \"success\",\n    \"operator\": \"u\",\n"
            "    \"machine_id\": \"m\"\n  }\n]\n");
  struct stat st {};
  ASSERT_EQ(::stat(r->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ToJSON(*r).dump(),
            R"({"path":")" + r->Path +
                R"(","count":1,"format":"json","message":"已导出最近 1 条操作记录"})");

  env.Set("HOME", nullptr);
  EXPECT_EQ(ExportAuditRecords(records, "", "csv", t).error().message(),
            "无法定位默认导出目录: $HOME is not defined");
  // A regular file stands where a directory is needed, so creating it must fail. Only the prefix
  // is compared, since the rest is the system's own wording.
  testutil::WriteFile(tmp_ / "file", "x");
  EXPECT_THAT(
      ExportAuditRecords(records, (tmp_ / "file" / "a.csv").string(), "csv", t).error().message(),
      HasSubstr("创建导出目录失败: "));
}

TEST(ConfigChangeAuditTest, EachWatchedChangeHasItsText) {
  const std::string key1(64, 'a'), key2(64, 'b');
  // These values give the edits something to differ from; what is not set here keeps its default,
  // which the rows show as off, zero or not set.
  config::Config base;
  base.Backup.Encrypt = true;
  base.Backup.FullSchedule = "0 2 * * *";
  base.Storage.Mode = "platform";
  base.Backup.BackupWindowStart = "22:00";
  base.Backup.BackupWindowEnd = "06:00";
  // Some rows show a derived value: a limit of 20000 is reported as 10000 Mbps, and a window that
  // ends when it starts, 22:00 to 22:00, counts as the whole day.
  struct Case {
    std::function<void(config::Config&)> edit;
    std::string want;
  } cases[] = {
      {[&](config::Config& c) { c.Backup.EncryptionKey = key1; },
       "加密密钥指纹 未设置 → " + fingerprintOf(key1)},
      {[&](config::Config& c) { c.Backup.EncryptionKeyPrevious = key2; },
       "保留上一个加密密钥用于恢复历史备份"},
      {[](config::Config& c) { c.Backup.Encrypt = false; }, "加密备份开关 开启 → 关闭"},
      {[](config::Config& c) { c.Backup.Compress = true; }, "压缩备份开关 关闭 → 开启"},
      {[](config::Config& c) { c.Backup.FullSchedule = " "; }, "全量备份计划 0 2 * * * → 未设置"},
      {[](config::Config& c) { c.Source.Items.resize(2); }, "数据源数量 0 → 2"},
      {[](config::Config& c) { c.Storage.Targets.resize(1); }, "存储目标数量 0 → 1"},
      {[](config::Config& c) { c.Storage.Mode = "both"; }, "存储模式 platform → both"},
      {[](config::Config& c) { c.Guard.Enable = true; }, "勒索防护开关 关闭 → 开启"},
      {[](config::Config& c) { c.Alert.Channels.resize(3); }, "告警渠道数量 0 → 3"},
      {[](config::Config& c) { c.Backup.BandwidthLimitMbps = 20000; },
       "备份带宽上限 不限速 → 10000 Mbps"},
      {[](config::Config& c) { c.Backup.BackupWindowEnd = "22:00"; },
       "备份时间窗口 22:00-06:00 → 全天"},
      {[](config::Config& c) { c.Backup.BackupWindowEnforced = true; }, "窗口外不补跑 关闭 → 开启"},
  };
  // Each row edits a fresh copy of base, and ElementsAre with one text also proves that no second
  // text appears.
  for (const auto& c : cases) {
    config::Config edited = base;
    c.edit(edited);
    EXPECT_THAT(ConfigChangeAuditTexts(base, edited), ElementsAre(c.want));
  }

  config::Config edited = base;
  edited.Storage.Mode = "both";
  edited.Backup.BandwidthLimitMbps = 20;
  EXPECT_EQ(base::Join(ConfigChangeAuditTexts(base, edited), "；"),
            "存储模式 platform → both；备份带宽上限 不限速 → 20 Mbps");

  // Changes the audit does not watch, and values that only look different.
  edited = base;
  // Retention is not watched, -3 means no limit just as 0 does, and a key that is not hex reads
  // the same as no key.
  edited.Retain.FullBackups = 9;
  edited.Backup.BandwidthLimitMbps = -3;
  edited.Backup.EncryptionKey = "not hex";
  EXPECT_THAT(ConfigChangeAuditTexts(base, edited), IsEmpty());
  config::Config keyed = base;
  keyed.Backup.EncryptionKey = key1;
  keyed.Backup.EncryptionKeyPrevious = key2;
  edited = keyed;
  // Spaces around the key do not make it a new one, so clearing the previous key is the only
  // change reported.
  edited.Backup.EncryptionKey = " " + key1 + " ";
  edited.Backup.EncryptionKeyPrevious = "";
  EXPECT_THAT(ConfigChangeAuditTexts(keyed, edited), ElementsAre("清除保留的上一个加密密钥"));
  // A start without an end sets no window.
  EXPECT_EQ(backupWindowAuditText(config::BackupConfig{.BackupWindowStart = "01:00"}), "不限制");
}

TEST_F(AuditLogTest, PruningGoesByTheFileName) {
  fs::create_directories(dir_);
  for (const char* name : {"operations-202402.jsonl", "operations-202402.jsonl.lock",
                           "operations-202403.jsonl", "operations-202403.jsonl.lock",
                           "operations-202512.jsonl", "operations-2024.jsonl", "notes.txt"}) {
    // All files are written now, so their modification times could not tell the months apart; only
    // the names can.
    testutil::WriteFile(fs::path(dir_) / name, "{}\n");
  }
  // 0 selects a default. Seen from March 2026 it drops February 2024 and keeps March 2024. The
  // name with a year only and the text file are not month files and stay.
  PruneAuditDir(dir_, 0, base::LocalDate(2026, 3, 15));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  // A month's lock file goes with the month.
  EXPECT_THAT(
      left, UnorderedElementsAre("operations-202403.jsonl", "operations-202403.jsonl.lock",
                                 "operations-202512.jsonl", "operations-2024.jsonl", "notes.txt"));
  // With one month to keep, December 2025 is too old by March 2026.
  PruneAuditDir(dir_, 1, base::LocalDate(2026, 3, 15));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "operations-202512.jsonl"));
  PruneAuditDir("", 1, base::LocalDate(2026, 3, 15));  // no data directory: nothing
}

}  // namespace
}  // namespace brennix::app
