// The deep restore drill: it really restores. Production databases and folders are never
// touched: the database goes into a temporary database of its own name, which is dropped
// whatever happened, and the archive into a folder below the cache directory, which is removed.
#include "internal/app/deep_drill.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/app/app.h"
#include "internal/app/restore_advanced.h"
#include "internal/backup/drill.h"
#include "internal/backup/names.h"
#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/datasource/sqlserver/statements.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::app {

namespace {

namespace sqlserver = datasource::sqlserver;

// One deadline for the whole run: both samples draw on it, so a slow database restore leaves less
// time for the archive.
constexpr auto kDeepDrillTimeout = std::chrono::minutes(90);
// The drop has a deadline of its own: after a restore cut short by the drill's deadline, a drop
// under that same deadline could never run, and the temporary database would stay.
constexpr auto kDropTimeout = std::chrono::minutes(10);
// Limits only the part taken from the database's name. With the 13-character prefix, an underscore
// and the 15-character time, the longest name is 69 characters, well within SQL Server's 128.
constexpr size_t kDrillNameMax = 40;
constexpr const char* kNoCandidateError = "暂无可用于深度恢复的全量数据库备份或文件备份";

// Removes a sample's folder with its contents when the sample ends; errors are of no interest.
class SampleDir {
 public:
  // Made only after MkdirAll has succeeded; from then on every return path removes the folder.
  explicit SampleDir(std::string path) : path_(std::move(path)) {}
  ~SampleDir() { (void)platform::RemoveAll(path_); }
  // A copy would remove the folder when it went out of scope, while the original was still in use.
  SampleDir(const SampleDir&) = delete;
  SampleDir& operator=(const SampleDir&) = delete;

 private:
  std::string path_;
};

// ASCII only, which is what makes the cast to char in drillDatabaseName exact.
bool IsDrillNameChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
}

// Begins as passed but not verified. Failures go through FailSample, and the verified flag is set
// only at the successful end.
RestoreDrillSampleEntry StartSample(const drillDeepCandidate& c) {
  return RestoreDrillSampleEntry{.Key = c.Key,
                                 .Size = c.Size,
                                 .Status = backup::RestoreDrillPassed,
                                 .ChecksumVerified = false,
                                 .Error = ""};
}

void FailSample(RestoreDrillSampleEntry& s, std::string text) {
  s.Status = backup::RestoreDrillFailed;
  s.ChecksumVerified = false;
  s.Error = std::move(text);
}

}  // namespace

// ---- Free functions -----------------------------------------------------------------------------

std::optional<drillDeepCandidate> classifyDeepDrillObject(const storage::StorageFile& file,
                                                          const std::string& storage_type) {
  // The suffix tests use the lower-case form, but the candidate keeps the key's own case because
  // the restore fetches the object by it.
  const std::string key = base::TrimSpace(file.Key);
  const std::string lower = base::ToLower(key);
  // Checksum files are stored objects too, but there is nothing in them to restore.
  if (lower.empty() || base::HasSuffix(lower, ".sha256")) return std::nullopt;
  drillDeepCandidate c{.Key = key,
                       .StorageType = storage_type,
                       .DatabaseName = "",
                       .Size = file.Size,
                       .ModifiedAt = file.ModTime,
                       .IsSQL = false};
  // Only full backups qualify, as other .bak files fall through to nullopt. "_full_" is looked for
  // in the whole key, so a folder name can match as well.
  if ((base::HasSuffix(lower, ".bak") || base::HasSuffix(lower, ".bak.enc")) &&
      base::Contains(lower, "_full_")) {
    c.IsSQL = true;
    // Serves only to make the temporary database's name recognisable.
    c.DatabaseName = extractDBName(restoredBackupName(backup::KeyBaseName(key)));
    return c;
  }
  if (base::HasSuffix(lower, ".zip") || base::HasSuffix(lower, ".zip.enc")) return c;
  return std::nullopt;
}

// Equal times are settled by the larger key, so the choice does not depend on listing order. With
// time and key both equal, as for one backup held in two storages, the one seen first stays.
drillDeepCandidate newerDeepCandidate(const std::optional<drillDeepCandidate>& held,
                                      const drillDeepCandidate& candidate) {
  if (!held) return candidate;
  if (candidate.ModifiedAt.After(held->ModifiedAt)) return candidate;
  if (candidate.ModifiedAt == held->ModifiedAt && candidate.Key > held->Key) return candidate;
  return *held;
}

// Turns "ERP 库-1" into "ERP___1": the space, the Chinese character and the hyphen become one
// underscore each. The time at the end keeps drills started in different seconds apart.
std::string drillDatabaseName(std::string_view name, base::Time now) {
  const std::string trimmed = base::TrimSpace(name);
  std::string cleaned;
  // Rune by rune, so that a character of several bytes becomes one "_".
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    cleaned.push_back(IsDrillNameChar(r.rune) ? static_cast<char>(r.rune) : '_');
    // Moves on by at least one byte, so the loop ends even if a rune reports size 0.
    rest.remove_prefix(r.size > 0 ? r.size : 1);
  }
  // A name made up of replaced characters only is now empty and becomes "db".
  cleaned = base::Trim(cleaned, "_");
  if (cleaned.empty()) cleaned = "db";
  // Cutting by bytes cannot split a character, because everything left is ASCII.
  if (cleaned.size() > kDrillNameMax) cleaned.resize(kDrillNameMax);
  return fmt::format("BrennixDrill_{}_{}", cleaned, base::FormatLocal(now, "20060102_150405"));
}

// ---- The App's deep drill
// -------------------------------------------------------------------------

std::string App::drillWorkDir() const {
  std::string base_dir;
  {
    std::shared_lock lock(mu);
    base_dir = base::TrimSpace(cfg.Backup.CacheDir);
  }
  // A blank setting falls back to the system's temporary directory.
  if (base_dir.empty()) base_dir = platform::TempDir();
  return platform::JoinPath(base_dir, "restore-drills");
}

// Picks the first source whose type is sqlserver, ignoring case and outer spaces, and resolves it
// by position: the third item is "source:2".
base::Result<sqlServerConfig> App::firstSQLDrillTarget() const {
  int index = -1;
  {
    std::shared_lock lock(mu);
    for (size_t i = 0; i < cfg.Source.Items.size(); ++i) {
      if (base::EqualFold(base::TrimSpace(cfg.Source.Items[i].Type), "sqlserver")) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  if (index < 0) return base::Fail("未配置 SQL Server 数据源，无法执行数据库深度恢复");
  return resolveSQLServerConfig(fmt::format("source:{}", index));
}

DeepDrillCandidates App::collectDeepDrillCandidates(const base::Context& op_ctx,
                                                    const std::string& prefix) {
  DeepDrillCandidates found;
  for (const auto& s : Storages()) {
    const std::string type = s->Type();
    auto listed = s->List(op_ctx, prefix);
    // One storage that cannot be listed is logged and passed over, so the others can still supply
    // candidates.
    if (listed.err) {
      logger::Warn("深度恢复列取备份失败 [%s]: %v", type, listed.err);
      continue;
    }
    for (const auto& file : listed.files) {
      auto c = classifyDeepDrillObject(file, type);
      if (!c) continue;
      // A reference to the slot for this kind, so the line below replaces the newest candidate in
      // place.
      auto& held = c->IsSQL ? found.sql : found.file;
      held = newerDeepCandidate(held, *c);
    }
  }
  return found;
}

// Restores, verifies and then drops, in that order. Every problem ends up in the sample as a
// failure and not as an error, so the archive sample still gets its turn.
RestoreDrillSampleEntry App::deepRestoreSQLCandidate(const base::Context& op_ctx,
                                                     const drillDeepCandidate& candidate) {
  RestoreDrillSampleEntry sample = StartSample(candidate);
  auto target = firstSQLDrillTarget();
  if (!target) {
    FailSample(sample, target.error().message());
    return sample;
  }
  const std::string database =
      drillDatabaseName(candidate.DatabaseName, localClock().Now().Local());
  const std::string folder = platform::JoinPath(drillWorkDir(), "sql");
  if (auto err = platform::MkdirAll(folder, 0755); err) {
    FailSample(sample, "创建深度恢复临时目录失败: " + err.message());
    return sample;
  }
  // Destroyed on return, so the folder outlasts the restore, the check and the drop.
  SampleDir cleanup(folder);

  RestoreOptions opts;
  opts.Key = candidate.Key;
  opts.DestDir = folder;
  opts.Mode = "database";
  // The temporary name is what keeps the restore away from the production database on the same
  // server.
  opts.DBName = database;
  opts.RestoreTargetID = target->ID;
  base::Error failure = RestoreBackupAdvanced(op_ctx, opts);
  std::string summary;
  // Verification runs only on a finished restore. A report that is not usable becomes the failure,
  // with its summary as the reason.
  if (!failure) {
    sqlserver::VerifyOptions verify;
    verify.PhysicalOnly = true;
    const sqlserver::VerifyReport report = sqlserver::VerifyRestoredDatabase(
        op_ctx, verify,
        sqlserver::VerifyTarget{target->Server, target->Instance, target->User, target->Password,
                                database});
    summary = summarizeVerifyForAudit(&report);
    if (!report.Usable) failure = base::Error::New("恢复后校验未通过: " + summary);
  }

  // The drop is tried after a failed restore too, since that may leave a partial database behind.
  // Starting from Background also keeps a cancelled op_ctx from stopping it.
  auto [drop_ctx, cancel] = base::WithTimeout(base::Context::Background(), kDropTimeout);
  base::Error drop_err = sqlserver::DropDatabase(drop_ctx, target->Server, target->Instance,
                                                 target->User, target->Password, database);
  cancel();

  // The restore or verification failure is reported ahead of a drop failure. A clean restore whose
  // database could not be dropped still counts as failed, and the text names the database to
  // remove.
  if (failure) {
    FailSample(sample, failure.message());
  } else if (drop_err) {
    FailSample(sample,
               "临时库已恢复但清理失败，请手工删除 " + database + ": " + drop_err.message());
  } else {
    sample.ChecksumVerified = true;
    // Despite its name, Error also carries the description of a success; Status tells the two
    // apart.
    sample.Error = "已恢复到临时库 " + database + " 并通过校验，临时库已删除；" + summary;
  }
  return sample;
}

RestoreDrillSampleEntry App::deepRestoreFileCandidate(const base::Context& op_ctx,
                                                      const drillDeepCandidate& candidate) {
  RestoreDrillSampleEntry sample = StartSample(candidate);
  const std::string folder = platform::JoinPath(drillWorkDir(), "file");
  if (auto err = platform::MkdirAll(folder, 0755); err) {
    FailSample(sample, "创建文件恢复临时目录失败: " + err.message());
    return sample;
  }
  SampleDir cleanup(folder);
  // Unpacks into the drill's own folder, so the folders that were backed up are not written to.
  auto restored = restoreBackupFile(op_ctx, candidate.Key, folder);
  if (!restored) {
    FailSample(sample, restored.error().message());
    return sample;
  }
  sample.ChecksumVerified = true;
  sample.Error =
      fmt::format("已解压到临时目录并校验，共 {} 个文件，临时目录已清理", restored->FileCount);
  return sample;
}

base::Result<RestoreDrillEntry> App::RunDeepRestoreDrillNow() {
  return runDeepRestoreDrill("manual");
}

base::Result<RestoreDrillEntry> App::runDeepRestoreDrill(const std::string& trigger) {
  // Held until the function returns. Each drill uses the same "sql" and "file" folders, and two at
  // once would delete each other's files.
  auto drill_lock = acquireDrillLock();
  const std::string prefix = Cfg().Storage.Prefix;
  const DeepDrillCandidates candidates =
      collectDeepDrillCandidates(base::Context::Background(), prefix);
  // The only error this function returns. It comes before an entry exists, so no history, audit
  // record or alert follows.
  if (!candidates.sql && !candidates.file) return base::Fail(kNoCandidateError);

  const base::Time started = trustedNow().Local();
  RestoreDrillEntry entry;
  entry.ID = "drill-deep-" + started.Format("20060102-150405");
  entry.Mode = "deep";
  entry.Status = backup::RestoreDrillPassed;
  entry.Trigger = trigger;
  entry.StartedAt = started.FormatRFC3339();
  entry.BackupVersion = std::string(base::kProgramVersion);

  // Adds one sample to the totals. A single failure marks the whole run as failed, and a later
  // pass does not undo that. The first sample sets the storage type; a second from another type
  // turns it into "mixed", for example a database from one storage type and an archive from
  // another.
  auto record = [&entry](const drillDeepCandidate& c, RestoreDrillSampleEntry sample) {
    entry.TotalBytes += sample.Size;
    if (sample.Status == backup::RestoreDrillFailed) {
      ++entry.FailedCount;
      entry.Status = backup::RestoreDrillFailed;
    } else {
      ++entry.PassedCount;
    }
    if (entry.StorageType.empty()) {
      entry.StorageType = c.StorageType;
    } else if (entry.StorageType != c.StorageType) {
      entry.StorageType = "mixed";
    }
    entry.Results.push_back(std::move(sample));
  };

  // Derived from the App's own context, so cancelling that ends the drill before the 90 minutes
  // are up.
  auto [drill_ctx, cancel] = base::WithTimeout(Context(), kDeepDrillTimeout);
  if (candidates.sql) record(*candidates.sql, deepRestoreSQLCandidate(drill_ctx, *candidates.sql));
  if (candidates.file) {
    record(*candidates.file, deepRestoreFileCandidate(drill_ctx, *candidates.file));
  }
  cancel();

  entry.SampleCount = static_cast<int>(entry.Results.size());
  entry.CompletedAt = trustedNow().Local().FormatRFC3339();
  const bool failed = entry.Status == backup::RestoreDrillFailed;
  entry.Message = failed
                      ? fmt::format("深度恢复未通过：{} 项失败，请检查恢复权限、磁盘空间和备份链",
                                    entry.FailedCount)
                      : fmt::format("深度恢复通过：{} 项备份已实际恢复到临时库/临时目录并校验通过",
                                    entry.PassedCount);

  // A history that cannot be saved is only logged; the log line, audit record and alert below
  // still follow.
  if (auto err = appendDrillHistory(entry); err) logger::Warn("保存深度恢复演练历史失败: %v", err);
  logger::Info("深度恢复演练完成（%s）: %s", trigger, entry.Message);
  RecordOperation("drill", "deep", entry.Message, failed ? "failed" : "success");
  // A failed drill raises the alert but is still returned as an entry, so callers must look at
  // Status and not only at the Result.
  if (failed) reportRestoreDrillAlert(entry);
  return entry;
}

}  // namespace brennix::app
