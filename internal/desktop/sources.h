// The records of the source bindings (sources.cpp) and the helpers behind them: the source rows
// of the data-sources page, the inputs of its editor, the previews of a SQL Server connection and
// of a directory, and the mapping between a source's schedule plan and its stored schedule keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/datasource/sqlserver/permissions.h"
#include "internal/shell/json_codec.h"

namespace brennix::shell {

// A permission row as the preview shows it, keys in the order of the permission check's record.
template <>
struct JSONRecord<datasource::sqlserver::BackupPermission> {
  static auto Fields() {
    using P = datasource::sqlserver::BackupPermission;
    return std::tuple{Field("database", &P::Database),
                      Field("allowed", &P::Allowed),
                      Field("message", &P::Message),
                      Field("loginName", &P::LoginName),
                      Field("dbUser", &P::DBUser),
                      Field("isSysadmin", &P::IsSysadmin),
                      Field("isDBOwner", &P::IsDBOwner),
                      Field("isBackupOperator", &P::IsBackupOperator),
                      Field("hasBackupPerm", &P::HasBackupPerm)};
  }
};

}  // namespace brennix::shell

namespace brennix::desktop {

// One schedule entry: a cron expression (or several joined by ";") and "full", "incremental" or
// "log".
struct ScheduleItemView {
  std::string Time;
  std::string Type;

  static auto JSONFields() {
    using V = ScheduleItemView;
    return std::tuple{shell::Field("time", &V::Time), shell::Field("type", &V::Type)};
  }
};

// One row of the source list.
struct SourceView {
  std::string Name;
  std::string Type;
  std::string Path;
  std::string Schedule;
  std::string IncrSchedule;
  std::optional<std::vector<std::string>> IncrSchedules;  // null for directories and when unset
  std::vector<ScheduleItemView> ScheduleItems;
  int64_t Retain = 0;

  static auto JSONFields() {
    using V = SourceView;
    return std::tuple{shell::Field("name", &V::Name),
                      shell::Field("type", &V::Type),
                      shell::Field("path", &V::Path),
                      shell::Field("schedule", &V::Schedule),
                      shell::Field("incrSchedule", &V::IncrSchedule),
                      shell::Field("incrSchedules", &V::IncrSchedules),
                      shell::Field("scheduleItems", &V::ScheduleItems),
                      shell::Field("retain", &V::Retain)};
  }
};

// The SQL Server part of the source editor.
struct SQLServerInput {
  std::string Name;
  std::string Server;
  std::string Instance;
  std::string Auth;  // "windows" or "sql"
  std::string User;
  std::string Password;
  std::vector<std::string> Databases;
  std::string Schedule;
  std::vector<std::string> IncrSchedules;
  std::vector<ScheduleItemView> ScheduleItems;
  int64_t Retain = 0;

  static auto JSONFields() {
    using V = SQLServerInput;
    return std::tuple{shell::Field("name", &V::Name),
                      shell::Field("server", &V::Server),
                      shell::Field("instance", &V::Instance),
                      shell::Field("auth", &V::Auth),
                      shell::Field("user", &V::User),
                      shell::Field("password", &V::Password),
                      shell::Field("databases", &V::Databases),
                      shell::Field("schedule", &V::Schedule),
                      shell::Field("incrSchedules", &V::IncrSchedules),
                      shell::Field("scheduleItems", &V::ScheduleItems),
                      shell::Field("retain", &V::Retain)};
  }
};

// What a connection test found on the server.
struct SQLServerPreview {
  std::vector<std::string> Databases;
  int64_t Count = 0;
  std::string Message;
  std::vector<datasource::sqlserver::BackupPermission> BackupPermissions;
  std::vector<std::string> Warnings;
  std::string ServerVersion;
  std::string CompatibilityMode;
  bool LegacyMode = false;
  std::map<std::string, int64_t> DatabaseSizes;
  bool DatabaseSizesComplete = false;

  static auto JSONFields() {
    using V = SQLServerPreview;
    return std::tuple{shell::Field("databases", &V::Databases),
                      shell::Field("count", &V::Count),
                      shell::Field("message", &V::Message),
                      shell::Field("backupPermissions", &V::BackupPermissions),
                      shell::Field("warnings", &V::Warnings),
                      shell::Field("serverVersion", &V::ServerVersion),
                      shell::Field("compatibilityMode", &V::CompatibilityMode),
                      shell::Field("legacyMode", &V::LegacyMode),
                      shell::Field("databaseSizes", &V::DatabaseSizes),
                      shell::Field("databaseSizesComplete", &V::DatabaseSizesComplete)};
  }
};

// The directory part of the source editor.
struct FileInput {
  std::string Name;
  std::string Path;
  std::string Schedule;
  int64_t Retain = 0;

  static auto JSONFields() {
    using V = FileInput;
    return std::tuple{shell::Field("name", &V::Name), shell::Field("path", &V::Path),
                      shell::Field("schedule", &V::Schedule), shell::Field("retain", &V::Retain)};
  }
};

// What the top level of a directory holds.
struct FileSourcePreview {
  int64_t Count = 0;
  std::string Size;
  int64_t SizeBytes = 0;

  static auto JSONFields() {
    using V = FileSourcePreview;
    return std::tuple{shell::Field("count", &V::Count), shell::Field("size", &V::Size),
                      shell::Field("sizeBytes", &V::SizeBytes)};
  }
};

// A change of one source's schedules and retention; index counts from 0.
struct UpdateSourceInput {
  int64_t Index = 0;
  std::string Schedule;
  std::string IncrSchedule;
  std::vector<std::string> IncrSchedules;
  std::vector<ScheduleItemView> ScheduleItems;
  int64_t Retain = 0;

  static auto JSONFields() {
    using V = UpdateSourceInput;
    return std::tuple{shell::Field("index", &V::Index),
                      shell::Field("schedule", &V::Schedule),
                      shell::Field("incrSchedule", &V::IncrSchedule),
                      shell::Field("incrSchedules", &V::IncrSchedules),
                      shell::Field("scheduleItems", &V::ScheduleItems),
                      shell::Field("retain", &V::Retain)};
  }
};

// ---- Helpers of the source bindings (sources.cpp) ---------------------------------------------

// The item's schedule plan as views; every entry of a directory source is a full backup.
std::vector<ScheduleItemView> scheduleItemViews(const config::SourceItem& item);
// Stores typed schedule entries in the item's schedule keys: repeated and blank times dropped,
// full times into schedule, incremental ones into incr_schedules (log times only in the entries).
// Nothing changes when no entry remains.
void applyScheduleItems(config::SourceItem& item, const std::vector<ScheduleItemView>& views);
// Trimmed, without blanks and repeats, in order.
std::vector<std::string> cleanSchedules(const std::vector<std::string>& schedules);
// SQL authentication needs a user and a password.
base::Error validateSQLServerAuth(const SQLServerInput& input);

// The files directly in a directory: their number and their sizes added up.
struct DirectoryStats {
  int64_t count = 0;
  int64_t bytes = 0;
};
base::Result<DirectoryStats> inspectBackupDirectory(const std::string& path);

// "%d B", "%.1f KB", "%.1f MB", "%.1f GB" in powers of 1024.
std::string formatBytes(int64_t n);

}  // namespace brennix::desktop
