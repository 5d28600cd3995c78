// What the database-restore tests of the backend and of the page share: two local targets
// ("first" and "second") beside a folder source, a SQL Server source item, backups placed
// straight into a target, and what the fake server and the destination show afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testfake/fake_sql_tools.h"
#include "internal/testutil/testutil.h"

namespace brennix::app::restoretest {

// A full backup, a newer one and a differential of the database Sales.
inline const std::string kFull = "nightly/20261210/Sales_full_20261210_010000.bak";
inline const std::string kNewerFull = "nightly/20261214/Sales_full_20261214_010000.bak";
inline const std::string kDiff = "nightly/20261216/Sales_diff_20261216_010000.bak";

// The configuration: the app and backup sections (backup_lines appended), the targets first and
// second under dir, a folder source over dir/docs (made, with one file), then items and extra.
inline std::string TwoTargetsConfig(const std::filesystem::path& dir, const std::string& cache_dir,
                                    const std::string& items, const std::string& extra = "",
                                    const std::string& backup_lines = "") {
  std::filesystem::create_directories(dir / "docs");
  testutil::WriteFile(dir / "docs" / "a.txt", "alpha");
  std::string yaml = "app:\n  data_dir: data\nbackup:\n  cache_dir: " + cache_dir +
                     "\n  encrypt: false\n  retry_count: 0\n" + backup_lines +
                     "storage:\n  mode: self\n  targets:\n";
  for (const char* s : {"first", "second"}) {
    std::filesystem::create_directories(dir / s);
    yaml += "    - {type: local, path: " + (dir / s).string() + "}\n";
  }
  return yaml + "source:\n  items:\n    - {type: file, name: docs, paths: [" +
         (dir / "docs").string() + "]}\n" + items + extra;
}

// A SQL Server source backing up Sales.
inline std::string SQLItem(const std::string& name, const std::string& server,
                           const std::string& instance) {
  return "    - {type: sqlserver, name: " + name + ", server: " + server +
         ", instance: " + instance + ", user: sa, password: pw, databases: [Sales]}\n";
}

// Places data as key on the target store under dir.
inline void Put(const std::filesystem::path& dir, const std::string& store, const std::string& key,
                const std::string& data) {
  std::filesystem::create_directories((dir / store / key).parent_path());
  testutil::WriteFile(dir / store / key, data);
}

// The RESTORE DATABASE statements the fake server received, in order.
inline std::vector<std::string> Restores(const testfake::FakeSQLTools& sql) {
  std::vector<std::string> out;
  for (const auto& s : sql.Statements()) {
    if (s.starts_with("RESTORE DATABASE")) out.push_back(s);
  }
  return out;
}

// The names left in the destination folder.
inline std::vector<std::string> LeftOver(const std::string& dest) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dest)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dest)) {
    out.push_back(e.path().filename());
  }
  return out;
}

}  // namespace brennix::app::restoretest
