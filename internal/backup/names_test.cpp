#include "internal/backup/names.h"

#include <gtest/gtest.h>

namespace brennix::backup {
namespace {

const std::string kTag = "s0123456789abcdef";

TEST(NamesTest, IsManagedBackupFile) {
  struct Case {
    const char* prefix;
    std::string key;
    bool want;
  };
  const std::string full = "Sales_full_" + kTag + "_20240301_020000.bak.zip.enc";
  const Case cases[] = {
      {"backups", "backups/20240301/" + full, true},
      {"Backups", "backups/20240301/" + full, false},        // prefix is case-sensitive
      {"backups", "backups/extra/20240301/" + full, false},  // one level too deep
      {"backups", "backups/" + full, false},                 // no date directory
      {"backups", "other/20240301/" + full, false},          // another prefix
      {"", "  /20240301/" + full + "/ ", true},              // trimmed
      {"", "20240301\\" + full, true},                       // "\" separators
      {"\\backups\\", "backups\\20240301\\" + full, true},   // prefix normalised too
      {"", "20240230/" + full, false},                       // no such day
      {"", "20240229/" + full, true},                        // leap day
      {"", "20230229/" + full, false},
      {"", "2024030a/" + full, false},
      {"", "2024031/" + full, false},
      {"", "20241301/" + full, false},
      {"", "", false},
      {"", "20240301/x_full_1.gz", true},                          // managed, but no identity
      {"", "20240301/_full_x.bak", true},                          // marker at the very start
      {"", "20240301/Sales_log_20240301_020000.TRN", true},        // suffix ignores case
      {"", "20240301/Sales_full_1.bak.sha256", false},             // sidecars are not backups
      {"", "20240301/Sales_full_1.bak.bnxpart", false},            // nor part files
      {"", "20240301/Sales_filecopy_20240301_020000.mdf", false},  // data-file copy as is
      {"", "20240301/Sales_filecopy_20240301_020000.mdf.zip", true},
      {"", "20240301/20240301_020000_x.zip", true},  // stamp instead of marker
      {"", "20240301/20240301_020000_.zip", true},
      {"", "20240301/20240301_020000_", false},       // no suffix
      {"", "20240301/20240301_250000_x.zip", false},  // hour 25
      {"", "20240301/notes.zip", false},
      {"", "20240301/src_docs_a1b2c3_full_20240301_020000.zip-2", false},
      {"", "20240301/src_docs_a1b2c3_full_20240301_020000.zip-2.enc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsManagedBackupFile(c.prefix, c.key), c.want) << c.prefix << " | " << c.key;
  }
}

TEST(NamesTest, DatesAndStamps) {
  EXPECT_EQ(managedBackupDate("p", "p/20240301/x_full_1.bak"), base::LocalDate(2024, 3, 1));
  EXPECT_EQ(managedBackupDate("p", "20240301/x_full_1.bak"), base::LocalDate(2024, 3, 1));
  EXPECT_TRUE(managedBackupDate("", "2024031/x.bak").IsZero());

  storage::StorageFile listed{"p/20240301/x_full_1.bak", 1, base::Time()};
  EXPECT_EQ(backupFileTime("p", listed), base::LocalDate(2024, 3, 1));
  listed.ModTime = base::Time::FromUnix(1700000000);
  EXPECT_EQ(backupFileTime("p", listed), listed.ModTime);

  // The rightmost stamp counts.
  EXPECT_EQ(BackupKeyTimestamp("p\\20240301\\a_20240101_010101_full_20240301_020304.bak"),
            base::LocalDate(2024, 3, 1, 2, 3, 4));
  EXPECT_TRUE(BackupKeyTimestamp("p/20240301/20240301_02030").IsZero());
  EXPECT_TRUE(BackupKeyTimestamp("20240301_250000.bak").IsZero());
}

TEST(NamesTest, SQLIdentityAndTag) {
  struct Case {
    std::string key;
    bool ok;
    std::string identity;
    std::string kind;
  };
  const std::string tagged = std::string("sales") + '\0' + kTag;
  const Case cases[] = {
      {"p/20240301/Sales_full_" + kTag + "_20240301_020000.bak.zip.enc", true, tagged, "full"},
      {"Sales_diff_" + kTag + "_20240301_020000.bak", true, tagged, "differential"},
      {"Sales_incremental_20240301_020000.bak.zip", true, "sales", "differential"},
      {"Sales_log_" + kTag + "_20240301_020000.trn.enc", true, tagged, "log"},
      // "_full_" is tried first even when "_log_" stands further right.
      {"a_full_b_log_c.bak", true, "a", "full"},
      {"_full_x.bak", false, "", ""},
      {"x_full_1.gz", false, "", ""},
      {"Sales_filecopy_20240301_020000.mdf.enc", false, "", ""},
      // A directory archive: the text after the marker is a date, not a tag.
      {"src_docs_a1b2c3_full_20240301_020000.zip", true, "src_docs_a1b2c3", "full"},
      {"src_docs_a1b2c3_full_20240301_020000.zip.enc", true, "src_docs_a1b2c3", "full"},
  };
  for (const auto& c : cases) {
    auto id = sqlBackupIdentity(c.key);
    EXPECT_EQ(id.ok, c.ok) << c.key;
    EXPECT_EQ(id.identity, c.identity) << c.key;
    EXPECT_EQ(id.kind, c.kind) << c.key;
  }
  EXPECT_EQ(SQLBackupSourceTag("Sales_diff_S0123456789ABCDEF_20240301_020000.bak"), kTag);
  EXPECT_EQ(SQLBackupSourceTag("Sales_log_" + kTag + "_20240301_020000.trn"), "");
  EXPECT_EQ(SQLBackupSourceTag("Sales_full_20240301_020000.bak"), "");
}

TEST(NamesTest, LatestCompatibleSQLFull) {
  const std::string other = "s1111111111111111";
  auto f = [](std::string key) { return storage::StorageFile{std::move(key), 1, base::Time()}; };
  const std::string diff = "p/20240310/Sales_diff_" + kTag + "_20240310_020000.bak.zip.enc";
  std::vector<storage::StorageFile> files = {
      f("p/20240301/Sales_full_" + kTag + "_20240301_020000.bak.zip.enc"),
      f("p/20240302/Sales_full_" + kTag + "_20240302_020000.bak.zip.enc"),
      f("p/20240305/Sales_full_20240305_020000.bak.zip.enc"),            // untagged, newer
      f("p/20240306/Sales_full_" + other + "_20240306_020000.bak.zip"),  // another server
      f("p/20240311/Sales_full_" + kTag + "_20240311_020000.bak.zip"),   // after the diff
      f("p/20240303/SalesOld_full_" + kTag + "_20240303_020000.bak"),    // another database
  };
  EXPECT_EQ(LatestCompatibleSQLFull(files, diff, "Sales"), files[1].Key);
  // Without a same-tag full the untagged one serves; another server's never does.
  std::vector<storage::StorageFile> untagged = {files[2], files[3]};
  EXPECT_EQ(LatestCompatibleSQLFull(untagged, diff, "Sales"), files[2].Key);
  EXPECT_EQ(LatestCompatibleSQLFull({files[3]}, diff, "Sales"), "");
  EXPECT_EQ(LatestCompatibleSQLFull({files[4]}, diff, "Sales"), "");
  // The engine's own suffixes are matched as written: ".ZIP" hides the ".bak" ending.
  EXPECT_EQ(LatestCompatibleSQLFull(
                {f("p/20240301/Sales_full_" + kTag + "_20240301_020000.bak.ZIP")}, diff, "Sales"),
            "");
  // Database names with path separators are written with "_".
  EXPECT_EQ(SQLFullBackupMatchPriority("a_b_full_20240301_020000.bak",
                                       "a_b_diff_20240302_020000.bak", "a\\b"),
            2);
}

TEST(NamesTest, StorageKey) {
  base::Time t = base::LocalDate(2024, 3, 1, 23, 59, 59);
  EXPECT_EQ(MakeStorageKey("", t, "x.bak.zip"), "20240301/x.bak.zip");
  EXPECT_EQ(MakeStorageKey("dev/abc", t, "x.bak"), "dev/abc/20240301/x.bak");
  EXPECT_EQ(KeyBaseName("a\\b/c.zip"), "c.zip");
}

}  // namespace
}  // namespace brennix::backup
