// Point-in-time restore: the candidates from one listing pass over every storage, the plan (one
// full backup, at most one differential and the log backups up to the stop time), its download,
// the staging for an instance on another machine, and the execution with its audit and alert.
//
// Working copies never outlive the call that made them: every "pitr-" folder holds decrypted
// database backups and is removed when the call returns; a preview's staged copies, and those of
// an execution stopped before it ran, go too. Only a failed run (or the user's wish) keeps the
// staged copies for inspection.
#include "internal/datasource/sqlserver/pitr.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <shared_mutex>

#include "internal/app/app.h"
#include "internal/backup/names.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::app {

namespace sqlserver = datasource::sqlserver;

namespace {

// The three limits cover whole calls. The six hours of an execution are one budget shared by
// listing, downloads, staging copies and the restore itself, because buildPointInTimeRequest and
// the restore run under the same context.
constexpr std::chrono::seconds kCandidatesTimeout{60};
constexpr std::chrono::minutes kPreviewTimeout{30};
constexpr std::chrono::hours kExecuteTimeout{6};
constexpr platform::FileMode kPitrDirMode = 0755;
constexpr const char* kPitrDirPrefix = "pitr-";
// cleanupStagingFiles recognises a run folder by this prefix before deleting it, so the folder
// made in stagePointInTimeFiles and that check have to keep using the same constant.
constexpr const char* kStagingRunPrefix = "brennix-restore-";
constexpr const char* kStopAtFormatError = "恢复时间点格式不正确，请使用 2006-01-02 15:04:05";

// Backslashes become slashes first, so a key written with Windows separators is also cut down to
// its last part: "sql\a_full_1.bak" gives "a_full_1.bak".
std::string KeyBase(std::string_view key) {
  return backup::KeyBaseName(base::ReplaceAll(key, "\\", "/"));
}

std::string FormatStopAt(const base::Time& t) { return t.Format(base::kLayoutDateTime); }

// Newest first by the time in the name; unreadable times count as the earliest.
void SortNewestFirst(std::vector<std::string>& keys) {
  // The arguments are swapped in the comparison, which turns "earlier" into descending order. The
  // sort is stable, so keys with equal times keep the order in which the storages listed them.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return sqlserver::SQLBackupTimestamp(b) < sqlserver::SQLBackupTimestamp(a);
  });
}

// Failures are logged and the loop goes on, so one locked folder does not keep the remaining ones
// on disk.
void RemoveDirs(const std::set<std::string>& dirs) {
  for (const auto& dir : dirs) {
    if (auto err = platform::RemoveAll(dir); err) {
      logger::Warn("删除按时间点恢复工作目录失败 %s: %v", dir, err);
    }
  }
}

}  // namespace

// ---- Free functions -----------------------------------------------------------------------------

std::pair<std::string, std::string> sqlBackupKindFromKey(std::string_view key) {
  // Suffixes come off from the outside in: "Sales_full_20240102.bak.zip.enc" loses ".enc", then
  // ".zip", and the remaining ".bak" qualifies it. The marker "_full_" then splits it into "sales"
  // and "full". Lower-casing first makes the suffix and marker tests independent of case.
  std::string name = base::ToLower(KeyBase(key));
  name = base::TrimSuffix(name, ".enc");
  name = base::TrimSuffix(name, ".zip");
  if (!base::HasSuffix(name, ".bak") && !base::HasSuffix(name, ".trn")) return {};
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"_full_", "full"}, {"_log_", "log"}, {"_diff_", "diff"}, {"_incremental_", "diff"}};
  for (const auto& [marker, kind] : kMarkers) {
    // The search runs from the right, so a database whose own name contains the marker survives:
    // "my_log_db_log_1.trn" gives "my_log_db". A marker at position 0 leaves no database name and
    // is not accepted.
    const size_t pos = name.rfind(marker);
    if (pos != std::string::npos && pos > 0) return {name.substr(0, pos), std::string(kind)};
  }
  return {};
}

// Blank text gets its own message, since it means nothing was chosen rather than something
// mistyped. The layouts are tried in turn and the first that parses wins; with the last one,
// "2024-05-01 10:30" means 10:30:00.
base::Result<base::Time> parseStopAt(std::string_view text) {
  const std::string value = base::TrimSpace(text);
  if (value.empty()) return base::Fail("请选择恢复时间点");
  for (std::string_view layout :
       {base::kLayoutRFC3339, std::string_view("2006-01-02 15:04:05"),
        std::string_view("2006-01-02T15:04:05"), std::string_view("2006-01-02 15:04")}) {
    if (auto t = base::ParseInLocal(layout, value)) return *t;
  }
  return base::Fail(kStopAtFormatError);
}

// An unknown kind is returned unchanged, so a new step kind still shows up in the preview's step
// list.
std::string pointInTimeStepLabel(std::string_view kind) {
  if (kind == "full") return "恢复全量";
  if (kind == "diff") return "恢复差异";
  if (kind == "log") return "应用事务日志";
  return std::string(kind);
}

std::string pointInTimeRemoteSuffix(std::string_view staging_dir) {
  return fmt::format("（远程实例，暂存目录 {}）", staging_dir);
}

// ---- Target and listing
// ---------------------------------------------------------------------------

base::Result<sqlServerConfig> App::resolvePointInTimeTarget(const std::string& target_id) const {
  // Checked ahead of the lookup so that an installation without any SQL Server source gets this
  // message instead of a failure about one target id.
  if (SQLRestoreTargets().empty()) {
    return base::Fail("尚未配置 SQL Server 数据源，无法执行按时间点恢复");
  }
  return resolveSQLServerConfig(target_id);
}

// Sorts the stored SQL Server backups into full, differential and log lists by their names alone;
// nothing is downloaded. A blank database name means no filter, which is how the candidates are
// gathered; the plan passes one name.
std::pair<pointInTimeBackupSet, base::Error> App::listPointInTimeBackups(
    const base::Context& op_ctx, const std::string& database) {
  std::string prefix;
  {
    // The lock covers just the copy of the prefix, so the slow storage listings below run without
    // holding mu.
    std::shared_lock lock(mu);
    prefix = cfg.Storage.Prefix;
  }
  pointInTimeBackupSet set;
  set.database = base::TrimSpace(database);
  // A storage that cannot be listed is skipped and its error remembered. It is reported at the end
  // if no full backup was found anywhere; otherwise the backups of the other storages are returned
  // without an error.
  base::Error first_failure;
  std::set<std::string> seen;
  for (const auto& s : Storages()) {
    auto listed = s->List(op_ctx, prefix);
    if (listed.err) {
      if (!first_failure) first_failure = listed.err;
      continue;
    }
    for (const auto& file : listed.files) {
      // A key held by several storages counts once, taken from the first that lists it; otherwise
      // the same log backup would stand in the list twice. The insert comes second so that
      // unmanaged objects are not recorded as seen.
      if (!backup::IsManagedBackupFile(prefix, file.Key) || !seen.insert(file.Key).second) {
        continue;
      }
      auto [db, kind] = sqlBackupKindFromKey(file.Key);
      if (kind.empty()) continue;
      // The name parsed from the key is lower case while the requested one keeps the user's
      // spelling, hence the comparison without case.
      if (!set.database.empty() && !base::EqualFold(db, set.database)) continue;
      if (kind == "full") {
        set.full.push_back(file.Key);
      } else if (kind == "diff") {
        set.diffs.push_back(file.Key);
      } else {
        set.logs.push_back(file.Key);
      }
    }
  }
  // Callers depend on this order: the candidates take front() as the newest, and the plan takes
  // the first key that satisfies its time limits.
  SortNewestFirst(set.full);
  SortNewestFirst(set.diffs);
  SortNewestFirst(set.logs);
  if (set.full.empty() && first_failure) return {std::move(set), first_failure};
  return {std::move(set), base::Error()};
}

base::Result<std::vector<PointInTimeCandidate>> App::GetPointInTimeRestoreCandidates() {
  auto [op_ctx, cancel_op] = base::WithTimeout(Context(), kCandidatesTimeout);
  auto [set, err] = listPointInTimeBackups(op_ctx, "");
  cancel_op();
  if (err) return base::Fail(base::Wrap("列举备份失败", err));

  std::map<std::string, pointInTimeBackupSet> by_db;
  // Appending in list order keeps the lists of each database newest first. The grouping name is
  // lower case, so "Sales" and "sales" end up in one entry. The second argument is a pointer to
  // the member list that receives the keys.
  auto group = [&](const std::vector<std::string>& keys, auto member) {
    for (const auto& key : keys) {
      auto& entry = by_db[sqlBackupKindFromKey(key).first];
      (entry.*member).push_back(key);
    }
  };
  group(set.full, &pointInTimeBackupSet::full);
  group(set.diffs, &pointInTimeBackupSet::diffs);
  group(set.logs, &pointInTimeBackupSet::logs);

  const base::Time now = localClock().Now();
  std::vector<PointInTimeCandidate> out;
  for (auto& [db, entry] : by_db) {  // std::map: byte order of the names
    // Without a full backup there is nothing to start from, and without a log backup the restore
    // cannot stop at a chosen moment, so such databases are left out.
    if (entry.full.empty() || entry.logs.empty()) continue;
    std::vector<std::string> logs = entry.logs;
    // Oldest first here, the reverse of the stored order, so the two ends of the list give the
    // time range. Unreadable times sort to the front: one of them among logs of 10:00 and 11:00
    // makes the earliest time fall back to 24 hours ago, while the latest stays 11:00. The latest
    // falls back to now if none can be read.
    std::stable_sort(logs.begin(), logs.end(), [](const std::string& a, const std::string& b) {
      return sqlserver::SQLBackupTimestamp(a) < sqlserver::SQLBackupTimestamp(b);
    });
    PointInTimeCandidate c;
    c.Database = db;
    c.FullKey = entry.full.front();
    // These keys summarise what exists. buildPointInTimeRequest chooses its own full and
    // differential backup once the stop time is known.
    c.DiffKey = entry.diffs.empty() ? "" : entry.diffs.front();
    c.LogCount = static_cast<int>(logs.size());
    base::Time earliest = sqlserver::SQLBackupTimestamp(logs.front());
    if (earliest.IsZero()) earliest = now - std::chrono::hours(24);
    base::Time latest = sqlserver::SQLBackupTimestamp(logs.back());
    if (latest.IsZero()) latest = now;
    c.EarliestStopAt = earliest.Local().FormatRFC3339();
    c.LatestStopAt = latest.Local().FormatRFC3339();
    out.push_back(std::move(c));
  }
  return out;
}

// ---- Downloads and staging --------------------------------------------------------------------

std::string App::pointInTimeCacheDir() const {
  // A configured cache folder wins; a blank setting falls back to "pitr-cache" under the data
  // folder.
  std::string cache;
  {
    std::shared_lock lock(mu);
    cache = base::TrimSpace(cfg.Backup.CacheDir);
  }
  if (!cache.empty()) return cache;
  return platform::JoinPath(data_dir_, "pitr-cache");
}

// Gives the backup a fresh folder of its own, so equal file names from different keys do not
// overwrite each other. The caller owns that folder after success and finds it again as the parent
// of the returned path.
base::Result<std::string> App::downloadSingleBackup(const base::Context& op_ctx,
                                                    const std::string& key,
                                                    const std::string& cache_dir) {
  // Copying the shared pointer under the lock keeps this engine alive through a long download even
  // if eng is replaced meanwhile, and leaves mu free for others.
  std::shared_ptr<backup::Engine> engine;
  {
    std::shared_lock lock(mu);
    engine = eng;
  }
  if (!engine) return base::Fail("备份恢复引擎尚未初始化");
  if (auto err = platform::MkdirAll(cache_dir, kPitrDirMode); err) return base::Fail(err);
  auto dir = platform::MakeUniqueDir(cache_dir, kPitrDirPrefix, kPitrDirMode);
  if (!dir) return base::Fail(dir.error());
  // A failed download leaves no half-decrypted copy behind.
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    RemoveDirs({*dir});
    return base::Fail(std::move(err));
  };
  if (auto err = engine->Restore(op_ctx, key, *dir); err) return fail(err);
  // The engine is given just the folder, so the file's name is derived from the key here. The
  // check on disk catches a mismatch now rather than when SQL Server tries to open the file.
  const std::string path = platform::JoinPath(*dir, restoredBackupName(KeyBase(key)));
  if (auto info = platform::Stat(path); !info) {
    return fail(base::Wrap("恢复准备文件不存在", info.error()));
  }
  logger::Info("按时间点恢复已准备备份文件: %s", path);
  return path;
}

base::Result<std::map<std::string, std::string>> App::downloadPointInTimeFiles(
    const base::Context& op_ctx, const std::vector<std::string>& keys) {
  // Blank keys are dropped and repeats fetched once, in the order given. The result has an entry
  // for each remaining key or the call fails, which lets the plan read it with at().
  std::vector<std::string> wanted;
  for (const auto& key : keys) {
    if (base::TrimSpace(key).empty()) continue;
    if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) wanted.push_back(key);
  }
  if (wanted.empty()) return base::Fail("没有需要下载的备份文件");
  const std::string cache_dir = pointInTimeCacheDir();
  std::map<std::string, std::string> out;
  for (const auto& key : wanted) {
    auto path = downloadSingleBackup(op_ctx, key, cache_dir);
    if (!path) {
      // The caller receives no paths on failure, so the folders of the downloads already finished
      // have to be removed here. The one that failed was removed by downloadSingleBackup.
      std::set<std::string> dirs;
      for (const auto& [_, p] : out) dirs.insert(platform::DirOf(p));
      RemoveDirs(dirs);
      return base::Fail(base::Wrap(KeyBase(key), path.error()));
    }
    out[key] = *path;
  }
  return out;
}

namespace {

base::Error copyFileForStaging(const std::string& src_path, const std::string& dst_path) {
  auto src = platform::File::Open(src_path);
  if (!src) return src.error();
  if (auto err = platform::MkdirAll(platform::DirOf(dst_path), 0755); err) return err;
  auto dst = platform::File::Create(dst_path);
  if (!dst) return dst.error();
  auto copied = base::Copy(*dst, *src);
  if (copied.err) {
    (void)dst->Close();
    (void)platform::Remove(dst_path);
    return copied.err;
  }
  // Buffered writes, above all to a network share, may report their failure only on sync or close,
  // so both results are passed on before SQL Server is asked to read the copy.
  if (auto err = dst->Sync(); err) return err;
  return dst->Close();
}

}  // namespace

// Copies the downloaded backups into one new run folder that the remote instance can reach, and
// returns the new path for each key. The input map is left as it is; the working copies in the
// "pitr-" folders still need their own clean-up.
base::Result<std::map<std::string, std::string>> App::stagePointInTimeFiles(
    const base::Context& op_ctx, const std::map<std::string, std::string>& downloaded,
    const std::vector<std::string>& keys, const std::string& staging_dir) {
  const std::string staging = base::TrimSpace(staging_dir);
  if (staging.empty()) return base::Fail("暂存目录不能为空");
  // Named by the trusted second; a second staging in the same second gets a folder of its own,
  // so one run's clean-up never takes another's copies.
  auto local_staging = platform::LocalPathFromWindows(base::winpath::Clean(staging));
  if (!local_staging) return base::Fail(local_staging.error());
  if (auto err = platform::MkdirAll(*local_staging, 0755); err) return base::Fail(err);
  const std::string stamp = base::FormatLocal(trustedNow(), "20060102-150405");
  auto run_path =
      platform::MakeUniqueDir(*local_staging, std::string(kStagingRunPrefix) + stamp + "-", 0755);
  if (!run_path) return base::Fail(run_path.error());
  // StagedBackupPath takes the staging folder, the run folder's name and the file, so just the
  // last part of the created path is kept. The result is converted from the Windows form again
  // because this process writes the file itself.
  const std::string run_dir = platform::BaseOf(*run_path);

  std::map<std::string, std::string> out;
  for (const auto& key : keys) {
    // Cancellation is checked between files; a copy that has begun runs to its end.
    if (op_ctx.Err()) return base::Fail(op_ctx.Err());
    if (base::TrimSpace(key).empty() || out.count(key)) continue;
    auto it = downloaded.find(key);
    if (it == downloaded.end()) continue;
    auto staged =
        platform::LocalPathFromWindows(sqlserver::StagedBackupPath(staging, run_dir, it->second));
    if (!staged) return base::Fail(staged.error());
    if (auto err = copyFileForStaging(it->second, *staged); err) {
      return base::Fail(base::Wrap(platform::BaseOf(it->second), err));
    }
    out[key] = *staged;
  }
  // Nothing was copied, so the run folder made above is empty and a plain Remove takes it away.
  if (out.empty()) {
    (void)platform::Remove(*run_path);
    return base::Fail("没有需要复制的备份文件");
  }
  logger::Info("已把 %d 个备份文件复制到暂存目录 %s", out.size(), *run_path);
  return out;
}

// Decides what happens to the staged copies after a run. For a local target it does nothing, since
// the paths in the request then point into the "pitr-" folders, which PointInTimeWork removes. The
// user's wish is tested before the failure, so it determines the log message when both apply.
void App::cleanupStagingFiles(const std::string& staging_dir, bool remote, bool keep, bool failed,
                              const sqlserver::RestoreRequest& restore) {
  if (!remote || base::TrimSpace(staging_dir).empty()) return;
  if (keep) {
    logger::Info("按用户要求保留暂存目录中的备份文件: %s", staging_dir);
    return;
  }
  if (failed) {
    logger::Warn("恢复失败，保留暂存文件以便排查: %s", staging_dir);
    return;
  }
  // For a remote target buildPointInTimeRequest has put the staged paths into the request, so
  // these are exactly the copies to delete. An absent differential is a blank entry and is
  // skipped.
  std::vector<std::string> paths = {restore.FullBackup, restore.DiffBackup};
  paths.insert(paths.end(), restore.LogBackups.begin(), restore.LogBackups.end());
  int removed = 0;
  for (const auto& p : paths) {
    if (base::TrimSpace(p).empty()) continue;
    if (auto err = platform::Remove(p); err) {
      logger::Debug("清理暂存文件失败 %s: %v", p, err);
    } else {
      ++removed;
    }
  }
  // A second pass, because the folder can go only after its files have. The prefix test keeps
  // other folders, such as the staging folder itself, from being removed. An error that tests
  // false means success, so the loop stops once the folder is gone; the copies of a run share one.
  for (const auto& p : paths) {
    if (base::TrimSpace(p).empty()) continue;
    const std::string dir = platform::DirOf(p);
    if (!base::HasPrefix(platform::BaseOf(dir), kStagingRunPrefix)) continue;
    if (!platform::Remove(dir)) break;  // only an empty folder goes
  }
  logger::Info("已清理 %d 个暂存备份文件（%s）", removed, staging_dir);
}

// ---- The plan
// ---------------------------------------------------------------------------------------

// What a plan made on disk: the "pitr-" folders and the staged copies with their run folder.
struct App::PointInTimeWork {
  // Filled while the plan is built, so that whoever started it can clean up wherever the planning
  // stopped.
  std::set<std::string> pitr_dirs;
  std::vector<std::string> staged;
  std::string run_dir;

  // Removes the working copies; the staged ones too unless keep_staged.
  void Cleanup(bool keep_staged) {
    // The lists are cleared after use, so a second call finds nothing to do. The staged files are
    // removed before run_dir, which must be empty to be deleted.
    RemoveDirs(pitr_dirs);
    pitr_dirs.clear();
    if (keep_staged) return;
    for (const auto& p : staged) (void)platform::Remove(p);
    if (!run_dir.empty()) (void)platform::Remove(run_dir);
    staged.clear();
    run_dir.clear();
  }
};

// Fills the preview and the restore request step by step and can end in two ways. Unusable input
// returns an error; an obstacle such as a missing backup sets Blocking and returns no error, so
// the page can show what was found so far. Callers must test both, and must call work.Cleanup in
// either case, because files may already be on disk.
base::Error App::buildPointInTimeRequest(const base::Context& op_ctx, const PointInTimeRequest& req,
                                         const sqlServerConfig& target, PointInTimePreview& preview,
                                         sqlserver::RestoreRequest& restore,
                                         PointInTimeWork& work) {
  preview.Database = base::TrimSpace(req.Database);
  preview.TargetDisplay =
      formatSQLRestoreTarget(target.ID, target.Name, target.Server, target.Instance);
  auto block = [&preview](std::string reason) {
    preview.Blocking = true;
    preview.BlockingReason = std::move(reason);
    return base::Error();
  };

  auto stop_at = parseStopAt(req.StopAt);
  if (!stop_at) return stop_at.error();
  preview.StopAt = FormatStopAt(*stop_at);
  if (preview.Database.empty()) return base::Error::New("请选择要恢复的数据库");

  auto [set, list_err] = listPointInTimeBackups(op_ctx, preview.Database);
  if (list_err) return block(fmt::format("列举备份失败: {}", list_err.message()));
  if (set.full.empty()) return block(fmt::format("未找到数据库 {} 的全量备份", preview.Database));

  // A backup taken exactly at the stop time still counts, and so does one whose time cannot be
  // read.
  auto not_after_stop = [&](const base::Time& t) { return t.IsZero() || !(*stop_at < t); };
  std::string full_key;
  // The list is newest first, so the first match is the latest full backup that does not lie after
  // the stop time. With fulls of 1, 2 and 3 May at 03:00 and a stop at 2 May 12:00, the one of 3
  // May is passed over and 2 May is taken.
  for (const auto& key : set.full) {
    if (not_after_stop(sqlserver::SQLBackupTimestamp(key))) {
      full_key = key;
      break;
    }
  }
  if (full_key.empty()) {
    return block(fmt::format("目标时间点 {} 早于所有全量备份，无法按时间点恢复", preview.StopAt));
  }
  const base::Time full_time = sqlserver::SQLBackupTimestamp(full_key);
  std::string diff_key;
  for (const auto& key : set.diffs) {
    const base::Time t = sqlserver::SQLBackupTimestamp(key);
    // A differential builds on the full backup before it, so one older than the chosen full is of
    // no use. With that full of 2 May 03:00 and the stop at 12:00, a differential of 18:00 is too
    // late and one of 10:00 fits.
    if (t.IsZero() || (full_time < t && not_after_stop(t))) {
      diff_key = key;
      break;
    }
  }
  // Logs are needed from the last data backup onwards: the differential if there is one, else the
  // full. With a differential of 10:00, logs stamped 10:00 or earlier are dropped as already
  // covered, and the 11:00 log stays. Logs without a readable time are left for
  // SelectLogBackupsForStopAt to judge.
  const base::Time base_time =
      sqlserver::SQLBackupTimestamp(diff_key.empty() ? full_key : diff_key);
  std::vector<std::string> considered;
  for (const auto& key : set.logs) {
    const base::Time t = sqlserver::SQLBackupTimestamp(key);
    if (!base_time.IsZero() && !t.IsZero() && !(base_time < t)) continue;
    considered.push_back(key);
  }
  std::vector<std::string> log_keys = sqlserver::SelectLogBackupsForStopAt(considered, *stop_at);
  if (log_keys.empty()) {
    preview.Warnings.push_back(
        "请确认数据源已开启“事务日志备份”计划，并且数据库处于完整恢复模式。");
    return block(fmt::format("数据库 {} 在该时间点之前没有事务日志备份，无法按时间点恢复",
                             preview.Database));
  }
  preview.FullBackup = KeyBase(full_key);
  preview.DiffBackup = diff_key.empty() ? "" : KeyBase(diff_key);
  for (const auto& key : log_keys) preview.LogBackups.push_back(KeyBase(key));

  // The order is full, differential, logs. The same keys drive the download and the staging, so a
  // lookup by any of them succeeds in both maps.
  std::vector<std::string> keys = {full_key};
  if (!diff_key.empty()) keys.push_back(diff_key);
  keys.insert(keys.end(), log_keys.begin(), log_keys.end());
  auto downloaded = downloadPointInTimeFiles(op_ctx, keys);
  if (!downloaded) {
    return block(fmt::format("下载恢复所需备份失败: {}", downloaded.error().message()));
  }
  // Recorded straight after the download, so each later way out of this method leaves the folders
  // known to Cleanup.
  for (const auto& [_, path] : *downloaded) work.pitr_dirs.insert(platform::DirOf(path));

  restore.Server = target.Server;
  restore.Instance = target.Instance;
  restore.Auth = target.Auth;
  restore.User = target.User;
  restore.Password = target.Password;
  restore.Database = preview.Database;
  // The local copy is entered for now; if the target turns out to be remote, the staged path
  // replaces it below.
  restore.FullBackup = downloaded->at(full_key);
  restore.StopAt = *stop_at;
  restore.Replace = req.Replace;

  // An undecided location blocks the plan. Guessing "local" would hand the instance paths that
  // exist just on this machine.
  auto remote = sqlserver::IsRemoteTarget(restore);
  if (!remote) {
    return block(fmt::format("无法确认目标 SQL Server 位置: {}", remote.error().message()));
  }
  preview.Remote = *remote;
  if (!preview.Remote) {
    if (!diff_key.empty()) restore.DiffBackup = downloaded->at(diff_key);
    for (const auto& key : log_keys) restore.LogBackups.push_back(downloaded->at(key));
  } else {
    const std::string staging = base::TrimSpace(req.StagingDir);
    if (staging.empty()) {
      preview.Warnings.push_back(
          "请填写目标实例可访问的暂存目录，例如 "
          "\\\\数据库服务器\\BrennixStaging（需确保 SQL Server 服务账号有读取权限）。");
      return block(
          sqlserver::NewRemoteStagingRequiredError(target.Server, target.Instance).message());
    }
    preview.StagingDir = staging;
    auto staged = stagePointInTimeFiles(op_ctx, *downloaded, keys, staging);
    if (!staged) {
      return block(fmt::format("复制备份到暂存目录失败: {}", staged.error().message()));
    }
    // The copies share one run folder, so assigning run_dir repeatedly yields the same value.
    for (const auto& [_, path] : *staged) {
      work.staged.push_back(path);
      work.run_dir = platform::DirOf(path);
    }
    restore.FullBackup = staged->at(full_key);
    if (!diff_key.empty()) restore.DiffBackup = staged->at(diff_key);
    for (const auto& key : log_keys) restore.LogBackups.push_back(staged->at(key));
  }

  // Explicit relocations win. Otherwise a data or log folder is turned into relocations, which
  // needs the file list inside the backup and therefore a probe. With neither, the request carries
  // no relocations and the default folders go into the preview for display.
  if (!req.Relocations.empty()) {
    restore.Relocations = sqlserver::ToFileRelocations(req.Relocations);
    preview.Relocations = req.Relocations;
  } else if (!base::TrimSpace(req.DataDir).empty() || !base::TrimSpace(req.LogDir).empty()) {
    auto probe = sqlserver::ProbeRestoreFiles(op_ctx, restore.FullBackup, restore);
    if (probe.err) {
      std::string reason =
          fmt::format("无法读取备份文件列表，不能生成重定位: {}", probe.err.message());
      if (!probe.hint.empty()) reason += "；" + probe.hint;
      return block(std::move(reason));
    }
    preview.Relocations = sqlserver::BuildRelocationTargets(
        preview.Database, probe.files, base::TrimSpace(req.DataDir), base::TrimSpace(req.LogDir));
    restore.Relocations = sqlserver::ToFileRelocations(preview.Relocations);
  } else {
    auto dirs = sqlserver::DefaultRestoreDirs(restore);
    preview.DataDir = dirs.data;
    preview.LogDir = dirs.log;
    if (preview.DataDir.empty() && preview.LogDir.empty()) {
      preview.Warnings.push_back(
          "恢复将沿用备份文件中的原始数据文件路径；若目标实例没有相同路径会失败，"
          "建议先填写数据/日志目录。");
    }
  }

  // Built after the paths and relocations are final, because it is derived from them. The plan
  // supplies the step list of the preview; the execution is later given the request, not this
  // plan.
  auto plan = sqlserver::BuildPointInTimeRestorePlan(restore);
  if (!plan) return block(plan.error().message());

  // Has the target read the full backup before anything is overwritten, so a missing permission on
  // the share shows up here. It runs even if the relocation branch has already probed.
  auto probe = sqlserver::ProbeRestoreFiles(op_ctx, restore.FullBackup, restore);
  if (probe.err) {
    if (!probe.hint.empty()) preview.Warnings.push_back(probe.hint);
    return block(fmt::format("目标实例无法读取恢复所需的备份文件: {}", probe.err.message()));
  }

  for (const auto& step : plan->Steps) {
    preview.Steps.push_back(
        fmt::format("{}: {}", pointInTimeStepLabel(step.Kind), base::winpath::Base(step.FilePath)));
  }
  preview.Warnings.push_back(
      fmt::format("恢复会覆盖目标实例上的数据库 {}（使用了 REPLACE 时），请确认目标实例正确。",
                  preview.Database));
  if (preview.Remote) {
    preview.Warnings.push_back(
        fmt::format("目标是远程实例，备份已复制到 {}；恢复完成后会清理该目录下的本次文件。",
                    preview.StagingDir));
  }
  for (const auto& r : preview.Relocations) {
    preview.Warnings.push_back(fmt::format("数据文件 {} → {}", r.LogicalName, r.PhysicalPath));
  }
  if (restore.LogBackups.size() > 1) {
    preview.Warnings.push_back(fmt::format("将按顺序应用 {} 个事务日志备份，最后停在 {}。",
                                           restore.LogBackups.size(), preview.StopAt));
  }
  return {};
}

// ---- Preview and execution
// ------------------------------------------------------------------------

base::Result<PointInTimePreview> App::PreviewPointInTimeRestore(const PointInTimeRequest& req) {
  auto target = resolvePointInTimeTarget(req.RestoreTargetID);
  if (!target) return base::Fail(target.error());
  auto [op_ctx, cancel_op] = base::WithTimeout(Context(), kPreviewTimeout);
  PointInTimePreview preview;
  sqlserver::RestoreRequest restore;
  PointInTimeWork work;
  base::Error err = buildPointInTimeRequest(op_ctx, req, *target, preview, restore, work);
  // Cancel and clean-up come before the error test, so a failed plan leaves no files either. The
  // staged copies go too, and a later execution downloads and stages again. A blocked plan is
  // returned as a normal preview with its reason.
  cancel_op();
  work.Cleanup(false);
  if (err) return base::Fail(err);
  return preview;
}

std::pair<PointInTimeResult, base::Error> App::ExecutePointInTimeRestore(
    const PointInTimeRequest& req) {
  // Tested first, so an unconfirmed call touches neither storage nor disk.
  if (!req.Confirm) {
    return {PointInTimeResult{}, base::Error::New("按时间点恢复会覆盖目标数据库，需要先确认")};
  }
  auto target = resolvePointInTimeTarget(req.RestoreTargetID);
  if (!target) return {PointInTimeResult{}, target.error()};

  auto [op_ctx, cancel_op] = base::WithTimeout(Context(), kExecuteTimeout);
  PointInTimePreview preview;
  sqlserver::RestoreRequest restore;
  PointInTimeWork work;
  // The plan is made afresh from the request, not taken from an earlier preview, so backups added
  // since then can change the choice.
  base::Error err = buildPointInTimeRequest(op_ctx, req, *target, preview, restore, work);
  // Here a blocked plan counts as a failure, and its reason becomes the error text. Nothing has
  // run yet, so the staged copies are removed as well.
  if (err || preview.Blocking) {
    cancel_op();
    work.Cleanup(false);
    if (err) return {PointInTimeResult{}, err};
    return {
        PointInTimeResult{},
        base::Error::New(preview.BlockingReason.empty() ? "预检未通过" : preview.BlockingReason)};
  }

  // Taken after the planning, so Elapsed measures the restore without the downloads and copies.
  const base::Time started = localClock().Now();
  auto run = sqlserver::ExecutePointInTimeRestore(op_ctx, restore);
  cancel_op();

  PointInTimeResult result;
  result.Database = req.Database;
  result.StopAt = preview.StopAt;
  result.Steps = preview.Steps;
  result.Remote = preview.Remote;
  result.StagingDir = preview.StagingDir;
  // The outcome is read before the error is examined, so a run that broke off halfway still
  // reports its completed steps and output. Without an outcome the counts stay 0.
  if (run.outcome) {
    result.ExecutedSteps = run.outcome->ExecutedSteps;
    result.TotalSteps = run.outcome->TotalSteps;
    result.Output = run.outcome->Output;
  }
  result.Elapsed = base::FormatDuration(
      base::RoundDuration(localClock().Now() - started, std::chrono::seconds(1)));

  const bool failed = static_cast<bool>(run.err);
  // Both clean-ups must follow the run: a local instance reads straight from the "pitr-" folders,
  // a remote one from the staged copies. Passing false to Cleanup would delete copies that the
  // user or a failed run wants kept.
  cleanupStagingFiles(preview.StagingDir, preview.Remote, req.KeepStaging, failed, restore);
  work.Cleanup(/*keep_staged=*/true);  // the staged copies are cleanupStagingFiles' to handle

  // A failure is logged, audited with the steps done, and raised as an alert; the partial result
  // goes back together with the error. A success is logged and audited without an alert.
  if (failed) {
    logger::Error("按时间点恢复失败（%s → %s）: %v", req.Database, preview.StopAt, run.err);
    RecordOperation("restore", req.Database,
                    fmt::format("按时间点恢复到 {} 失败（已完成 {}/{} 步）: {}", preview.StopAt,
                                result.ExecutedSteps, result.TotalSteps, run.err.message()),
                    "failed");
    reportAlert("restore_failed", "critical", "按时间点恢复失败",
                fmt::format("数据库: {}\n目标时间点: {}\n错误: {}", req.Database, preview.StopAt,
                            run.err.message()));
    return {std::move(result), run.err};
  }
  logger::Info("按时间点恢复完成（%s → %s，共 %d 步）", req.Database, preview.StopAt,
               result.ExecutedSteps);
  RecordOperation(
      "restore", req.Database,
      fmt::format("按时间点恢复到 {} 成功，共应用 {} 步{}", preview.StopAt, result.ExecutedSteps,
                  preview.Remote ? pointInTimeRemoteSuffix(preview.StagingDir) : ""),
      "success");
  return {std::move(result), base::Error()};
}

}  // namespace brennix::app
