// The data-sources page: the source list, the connection and directory previews, and the edits
// that add, change and remove sources in the editable configuration (the page saves after each).
// The previews hold no lock while they talk to SQL Server or read the directory.
#include "internal/desktop/sources.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "internal/base/error_cause.h"
#include "internal/base/strings.h"
#include "internal/config/schedule.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"

namespace brennix::desktop {

namespace sql = datasource::sqlserver;

namespace {

// Turns what the page sends into edits of the configuration's source list, and answers read-only
// previews of a SQL Server or a directory. Edits run as callbacks inside updateEditableConfig and
// check their input before touching the list, so a refused one leaves it as it was. Sources are
// addressed by position alone. A plan has two stored forms, typed entries and plain schedule
// strings: applyScheduleItems writes both, and scheduleItemViews reads them back through
// SchedulePlan. Adding a source repeats the checks of its preview, the login check or the
// directory inspection.
constexpr const char* kDefaultFileSchedule = "0 3 * * *";
constexpr const char* kDefaultServer = "localhost";
constexpr const char* kDefaultInstance = "MSSQLSERVER";
constexpr int64_t kDefaultRetain = 30;
// Caps both new and changed sources; UpdateSource applies it with std::min, so 2000 becomes 999.
constexpr int64_t kMaxRetain = 999;

const char kInvalidIndex[] = "无效索引";

// An exact match on the stored type; the code that branches on it handles every other type as SQL
// Server.
bool IsFileSource(const config::SourceItem& item) { return item.Type == "file"; }

// A retention the page sent for a new source: none gives the default, too many the most kept.
int64_t ClampNewRetain(int64_t retain) {
  // Zero and negative values both count as not given, so 0 and -5 give 30, while 999 passes
  // unchanged.
  if (retain <= 0) return kDefaultRetain;
  if (retain >= 1000) return kMaxRetain;
  return retain;
}

// Fills the single incremental field from the head of the list; the empty check matters because
// front() on an empty vector is undefined.
std::string FirstOrEmpty(const std::vector<std::string>& list) {
  return list.empty() ? std::string() : list.front();
}

}  // namespace

// ---- Helpers --------------------------------------------------------------------------------

std::vector<ScheduleItemView> scheduleItemViews(const config::SourceItem& item) {
  std::vector<ScheduleItemView> views;
  // The plan covers sources stored with plain strings too, so a full and an incremental string
  // give one entry each.
  for (const auto& entry : item.SchedulePlan()) {
    views.push_back(
        {entry.Time, IsFileSource(item) ? std::string(config::kBackupTypeFull) : entry.Type});
  }
  return views;
}

void applyScheduleItems(config::SourceItem& item, const std::vector<ScheduleItemView>& views) {
  // The new plan is built aside and assigned only at the end, which is what lets the item stay
  // untouched when every entry drops out.
  std::vector<config::ScheduleItem> items;
  std::vector<std::string> full;
  std::vector<std::string> incremental;
  std::set<std::string, std::less<>> taken;
  for (const auto& view : views) {
    std::string time = base::TrimSpace(view.Time);
    // The first entry for a time wins whatever its type: full, then log, both at "0 2 * * *",
    // keeps only the full one. Times are compared as trimmed text, not as cron meaning.
    if (time.empty() || taken.contains(time)) continue;
    taken.insert(time);
    std::string type = IsFileSource(item) ? std::string(config::kBackupTypeFull)
                                          : config::NormalizeBackupType(view.Type);
    // The time is copied here because the push into items below moves it away. A log entry matches
    // neither test and so reaches only items.
    if (type == config::kBackupTypeIncremental) incremental.push_back(time);
    if (type == config::kBackupTypeFull) full.push_back(time);
    items.push_back({std::move(time), std::move(type)});
  }
  // Has to come before the assignments, or a list of blank entries would wipe the stored plan.
  if (items.empty()) return;
  item.ScheduleItems = std::move(items);
  // Full times share one string, such as "0 2 * * *;0 3 * * 0". With log entries only it becomes
  // empty, replacing what was stored.
  item.Schedule = base::Join(full, ";");
  // Read before the next line moves the list away.
  item.IncrSchedule = FirstOrEmpty(incremental);
  item.IncrSchedules = std::move(incremental);
}

std::vector<std::string> cleanSchedules(const std::vector<std::string>& schedules) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> taken;
  for (const auto& s : schedules) {
    std::string t = base::TrimSpace(s);
    if (t.empty() || taken.contains(t)) continue;
    taken.insert(t);
    out.push_back(std::move(t));
  }
  return out;
}

base::Error validateSQLServerAuth(const SQLServerInput& input) {
  // Any mode other than "sql", compared without case and outer blanks, needs no login; the empty
  // error returned means valid.
  if (!base::EqualFold(base::TrimSpace(input.Auth), "sql")) return {};
  if (base::TrimSpace(input.User).empty()) return base::Error::New("SQL 认证必须输入用户名");
  // Unlike the user name, the password is not trimmed, since blanks may belong to it.
  if (input.Password.empty()) return base::Error::New("SQL 认证必须输入密码");
  return {};
}

base::Result<DirectoryStats> inspectBackupDirectory(const std::string& path) {
  // Stat follows a link given as the path itself, while the entries below are looked at with
  // Lstat, which does not.
  auto info = platform::Stat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) {
      return base::Fail(fmt::format("目录不存在: {}", path));
    }
    return base::Fail(base::Wrap(fmt::format("无法访问目录 {}", path), info.error()));
  }
  if (!info->IsDir()) return base::Fail(fmt::format("路径不是目录: {}", path));
  // Looking at a directory and listing it need different permissions, so this can fail after Stat
  // succeeded.
  auto names = platform::ReadDirNames(path);
  if (!names) return base::Fail(base::Wrap(fmt::format("目录不可读取 {}", path), names.error()));

  DirectoryStats stats;
  for (const auto& name : *names) {
    // Only the top level: a subdirectory is neither counted nor entered. An entry that vanished
    // or cannot be looked at is left out, and so are links and special files, as the backup
    // leaves them out.
    auto entry = platform::Lstat(platform::JoinPath(path, name));
    if (!entry || !entry->IsRegular()) continue;
    ++stats.count;
    stats.bytes += entry->size;
  }
  return stats;
}

std::string formatBytes(int64_t n) { return fmtSize(n); }

// ---- Bound ----------------------------------------------------------------------------------

std::vector<SourceView> App::GetSources() {
  // All rows are built from one local copy of the configuration.
  const config::Config c = cfg();
  std::vector<SourceView> rows;
  rows.reserve(c.Source.Items.size());
  for (const auto& item : c.Source.Items) {
    SourceView v;
    v.Name = item.Name;
    v.Type = item.Type;
    // Databases take precedence; paths are shown only when no database is set.
    v.Path =
        !item.Databases.empty() ? base::Join(item.Databases, ", ") : base::Join(item.Paths, ", ");
    v.Schedule = item.Schedule;
    if (!IsFileSource(item)) {
      v.IncrSchedule = item.IncrSchedule;
      // The list wins over the single string, which otherwise stands in as a list of one. With
      // neither, the optional stays unset and the page gets null.
      if (!item.IncrSchedules.empty()) {
        v.IncrSchedules = item.IncrSchedules;
      } else if (!item.IncrSchedule.empty()) {
        v.IncrSchedules = std::vector<std::string>{item.IncrSchedule};
      }
    }
    v.ScheduleItems = scheduleItemViews(item);
    v.Retain = item.Retain;
    rows.push_back(std::move(v));
  }
  return rows;
}

base::Result<SQLServerPreview> App::PreviewSQLServerSource(const SQLServerInput& input) {
  if (auto err = validateSQLServerAuth(input)) return base::Fail(err);
  // The login goes to the tool only for SQL authentication, as the source itself decides.
  std::string user, password;
  if (input.Auth == "sql") {
    user = input.User;
    password = input.Password;
  }
  // The defaults serve this connection only; AddSQLServerSource stores server and instance as they
  // were sent.
  const std::string server = input.Server.empty() ? kDefaultServer : input.Server;
  const std::string instance = input.Instance.empty() ? kDefaultInstance : input.Instance;

  sql::DatabaseListing listing = sql::ListDatabasesWithInfo(server, instance, user, password);
  // Only a failed listing ends the preview. Failures of the permission and size steps below become
  // warnings, so the page still gets the databases found.
  if (listing.err) {
    logger::Warn("SQL Server 连接或列库失败: %v", listing.err);
    return base::Fail(base::ExplainedWrap("SQL Server 连接或列库失败", listing.err));
  }

  SQLServerPreview preview;
  preview.Databases = listing.names;
  preview.Count = static_cast<int64_t>(listing.names.size());

  const auto& to_check = input.Databases.empty() ? listing.names : input.Databases;
  auto permissions = sql::CheckBackupPermissions(server, instance, user, password, to_check);
  if (!permissions) {
    logger::Warn("备份权限检查失败: %v", permissions.error());
    preview.Warnings.push_back("备份权限检查失败: " + base::ExplainError(permissions.error()).text);
  } else {
    preview.BackupPermissions = std::move(*permissions);
    for (const auto& p : preview.BackupPermissions) {
      if (!p.Allowed) {
        preview.Warnings.push_back(fmt::format(
            "数据库 {} 缺少 BACKUP DATABASE 权限或 db_owner/sysadmin 角色", p.Database));
      }
    }
  }

  // Sizes are read for every listed database, even when the permission check was narrowed to the
  // chosen ones.
  sql::DatabaseSizes sizes =
      sql::ListDatabaseSizes(server, instance, user, password, listing.info.Legacy, listing.names);
  // The tool's own messages go to the log; the page gets the cause in its words.
  for (const auto& warning : sizes.warnings) logger::Warn("%s", warning);
  for (const auto& [name, err] : sizes.errors) {
    preview.Warnings.push_back(
        fmt::format("数据库 {} 大小读取失败: {}", name, base::ExplainError(err).text));
  }
  // One listed name without a size turns this false: HR, Ops and Sales with no size for Ops gives
  // false. An empty listing stays true.
  preview.DatabaseSizesComplete = true;
  for (const auto& name : listing.names) {
    preview.DatabaseSizesComplete = preview.DatabaseSizesComplete && sizes.sizes.contains(name);
  }
  // Moved only now, since the loop above still reads the map.
  preview.DatabaseSizes = std::move(sizes.sizes);

  if (listing.info.Legacy) {
    preview.Warnings.push_back(
        "检测到 SQL Server 2000/MSDE 兼容模式，已使用旧版系统表完成列库和权限检测；建议使用 "
        "sa/sysadmin 账号执行备份。");
    preview.Message =
        fmt::format("连接成功，发现 {} 个数据库（SQL Server 2000/MSDE 兼容模式）", preview.Count);
  } else {
    preview.Message = fmt::format("连接成功，发现 {} 个数据库", preview.Count);
  }
  preview.ServerVersion = listing.info.Version;
  preview.CompatibilityMode = listing.info.Mode;
  preview.LegacyMode = listing.info.Legacy;
  return preview;
}

base::Error App::AddSQLServerSource(const SQLServerInput& input) {
  if (base::TrimSpace(input.Name).empty()) return base::Error::New("名称不能为空");
  if (auto err = validateSQLServerAuth(input)) return err;
  // A preview accepts an empty choice and checks everything; a stored source must name its
  // databases.
  if (input.Databases.empty()) return base::Error::New("请选择至少一个数据库");

  config::SourceItem item;
  item.Type = "sqlserver";
  item.Name = input.Name;
  item.Server = input.Server;
  item.Instance = input.Instance;
  item.Auth = input.Auth;
  item.User = input.User;
  item.Password = input.Password;  // protected when the configuration is written
  item.Databases = input.Databases;
  item.Schedule = input.Schedule;
  item.IncrSchedules = cleanSchedules(input.IncrSchedules);
  item.IncrSchedule = FirstOrEmpty(item.IncrSchedules);
  item.Retain = ClampNewRetain(input.Retain);
  // Runs after the plain schedules are set because it overwrites them; if all its entries are
  // blank, those plain values stand.
  if (!input.ScheduleItems.empty()) applyScheduleItems(item, input.ScheduleItems);

  // The callback moves out of a local held by reference, so it may run at most once and only
  // before this function returns.
  return updateEditableConfig([&item](config::Config& c) {
    c.Source.Items.push_back(std::move(item));
    return base::Error();
  });
}

base::Result<FileSourcePreview> App::PreviewFileSource(const std::string& path) {
  auto stats = inspectBackupDirectory(path);
  if (!stats) return base::Fail(stats.error());
  return FileSourcePreview{stats->count, formatBytes(stats->bytes), stats->bytes};
}

base::Error App::AddFileSource(const FileInput& input) {
  if (base::TrimSpace(input.Name).empty() || base::TrimSpace(input.Path).empty()) {
    return base::Error::New("名称和路径不能为空");
  }
  if (auto stats = inspectBackupDirectory(input.Path); !stats) return stats.error();

  config::SourceItem item;
  item.Type = "file";
  item.Name = input.Name;
  item.Paths = {input.Path};
  item.Schedule = input.Schedule.empty() ? kDefaultFileSchedule : input.Schedule;
  item.Retain = ClampNewRetain(input.Retain);
  return updateEditableConfig([&item](config::Config& c) {
    c.Source.Items.push_back(std::move(item));
    return base::Error();
  });
}

base::Error App::UpdateSource(const UpdateSourceInput& input) {
  return updateEditableConfig([&input](config::Config& c) {
    auto& items = c.Source.Items;
    // The size is cast to signed so that a negative index is compared as such and not as a huge
    // unsigned number.
    if (input.Index < 0 || input.Index >= static_cast<int64_t>(items.size())) {
      return base::Error::New(kInvalidIndex);
    }
    config::SourceItem& item = items[static_cast<size_t>(input.Index)];
    // Sending any entries makes the plain schedule fields of the input ignored, even if all the
    // entries turn out blank.
    if (!input.ScheduleItems.empty()) {
      applyScheduleItems(item, input.ScheduleItems);
    } else {
      if (!input.Schedule.empty()) item.Schedule = input.Schedule;
      if (IsFileSource(item)) {
        item.IncrSchedule.clear();
      } else {
        std::vector<std::string> incremental = cleanSchedules(input.IncrSchedules);
        if (incremental.empty() && !input.IncrSchedule.empty()) {
          incremental.push_back(input.IncrSchedule);
        }
        // An empty list with an empty single value clears the incremental schedules, whereas an
        // empty Schedule keeps the stored one.
        item.IncrSchedule = FirstOrEmpty(incremental);
        item.IncrSchedules = std::move(incremental);
      }
    }
    // Zero or less keeps the stored retention here, while a new source would get 30.
    if (input.Retain > 0) item.Retain = std::min(input.Retain, kMaxRetain);
    return base::Error();
  });
}

base::Error App::DeleteSource(int64_t index) {
  return updateEditableConfig([index](config::Config& c) {
    auto& items = c.Source.Items;
    if (index < 0 || index >= static_cast<int64_t>(items.size())) {
      return base::Error::New(kInvalidIndex);
    }
    // Later sources move down by one, so indexes above this one that the page still holds are out
    // of date.
    items.erase(items.begin() + index);
    return base::Error();
  });
}

base::Result<std::vector<std::string>> App::DetectDatabases(const std::string& server,
                                                            const std::string& instance,
                                                            const std::string& user,
                                                            const std::string& password) {
  // There is no authentication mode here: user and password are passed on as given.
  sql::DatabaseListing listing =
      sql::ListDatabasesWithInfo(server.empty() ? kDefaultServer : server,
                                 instance.empty() ? kDefaultInstance : instance, user, password);
  if (listing.err) return base::Fail(listing.err);
  return listing.names;
}

void bindSources(shell::Binder<App>& b) {
  // The strings are the names the page calls, so renaming one breaks its callers even though the
  // code still compiles.
  b.Bind("GetSources", &App::GetSources);
  b.Bind("PreviewSQLServerSource", &App::PreviewSQLServerSource);
  b.Bind("AddSQLServerSource", &App::AddSQLServerSource);
  b.Bind("PreviewFileSource", &App::PreviewFileSource);
  b.Bind("AddFileSource", &App::AddFileSource);
  b.Bind("UpdateSource", &App::UpdateSource);
  b.Bind("DeleteSource", &App::DeleteSource);
  b.Bind("DetectDatabases", &App::DetectDatabases);
}

}  // namespace brennix::desktop
