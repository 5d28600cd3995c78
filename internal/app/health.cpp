// The health overview and report: computed on request from the stored backups, the run history,
// the drill summary, the alert centre and a few settings; nothing of them is stored.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/app/app.h"
#include "internal/app/run_history.h"
#include "internal/backup/cache.h"
#include "internal/backup/names.h"
#include "internal/backup/sidecar.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"

namespace brennix::app {

using base::Error;
using base::Result;

namespace {

// One deadline for a whole pass of listAllBackupFiles, not per storage: a target that takes 25
// seconds leaves 5 for those after it.
constexpr auto kListingTimeout = std::chrono::seconds(30);
// Inclusive bound: a newest backup exactly 26 hours old still scores as fresh, so a daily backup
// may run up to two hours late without losing points.
constexpr auto kFreshAge = std::chrono::hours(26);
// Inclusive as well: exactly 72 hours is still a warning, one second more is a risk with score 0.
constexpr auto kStaleAge = std::chrono::hours(72);
// The detail text in ScoreHealthFactors spells out 45 days by hand, so a change here needs the
// same change there.
constexpr auto kDrillStaleAge = std::chrono::hours(45 * 24);
// The overview and the report both pass this limit to ListAlerts, so their alert figures rest on
// the same request.
constexpr size_t kReportAlerts = 300;
constexpr size_t kReportFailedRuns = 5;
constexpr platform::FileMode kReportMode = 0600;

constexpr const char* kCapacityFactor = "存储容量";
constexpr const char* kCapacityEnough = "存储容量充足";

// Tally of a list of runs by status word. A run with another word lands in none of the three
// fields, so their sum can be lower than the length of the list.
struct RunCounts {
  int succeeded = 0;
  int failed = 0;
  int skipped = 0;
  int attempted() const { return succeeded + failed; }
};

// Compares the stored words exactly, case included. For the runs success, failed, failed, skipped
// it gives 1 succeeded, 2 failed and 1 skipped.
RunCounts CountRuns(const std::vector<BackupRunRecord>& runs) {
  RunCounts c;
  for (const auto& r : runs) {
    if (r.Status == "success") {
      ++c.succeeded;
    } else if (r.Status == "skipped") {
      ++c.skipped;
    } else if (r.Status == "failed") {
      ++c.failed;
    }
  }
  return c;
}

// Attempted runs are those not skipped, whatever their status word; a run cut short by a stop
// of the program was no attempt that could fail.
int AttemptedRuns(const std::vector<BackupRunRecord>& runs) {
  // A status word that CountRuns does not know still counts here, so this number can exceed
  // succeeded plus failed. It is the denominator of both success rates and may be 0, which the
  // callers must test before dividing.
  return static_cast<int>(std::count_if(runs.begin(), runs.end(), [](const BackupRunRecord& r) {
    return r.Status != "skipped" && r.Status != kRunStopped;
  }));
}

// Alerts still open. Other severities, such as info, count in unacknowledged alone, so that field
// can exceed critical plus warning.
struct AlertCounts {
  int unacknowledged = 0;
  int critical = 0;
  int warning = 0;
};

AlertCounts CountAlerts(const std::vector<ClientAlert>& alerts) {
  AlertCounts c;
  for (const auto& a : alerts) {
    // Acknowledged alerts leave before any counter moves; three acknowledged criticals therefore
    // cost no points.
    if (a.Acknowledged) continue;
    ++c.unacknowledged;
    if (a.Severity == "critical") ++c.critical;
    if (a.Severity == "warning") ++c.warning;
  }
  return c;
}

// A stored time as the report and the pages show times: local, to the second; a text that is no
// time stays as stored.
std::string ReportTime(const std::string& stored) {
  auto t = base::ParseRFC3339(stored);
  if (!t) return stored;
  return t->Local().Format("2006-01-02 15:04:05");
}

// Builds one factor. An empty advice is allowed and makes the report leave out the advice line.
// The designated initialisers must keep the order in which HealthFactor declares its fields.
HealthFactor Factor(const char* name, int max, const char* status, int score, std::string detail,
                    std::string advice = "") {
  return HealthFactor{.Name = name,
                      .Score = score,
                      .Max = max,
                      .Status = status,
                      .Detail = std::move(detail),
                      .Advice = std::move(advice)};
}

}  // namespace

// Lists the managed backups of all storages, newest first, each key once. An error does not empty
// the list: the caller gets what was found together with the first error. without_sidecar may be
// null; otherwise it is only added to, so the caller must set it to zero first.
std::pair<std::vector<backupFileRef>, Error> App::listAllBackupFiles(int* without_sidecar) {
  const StorageList list = Storages();
  std::string prefix;
  {
    // The prefix is copied in a short scope so that the lock is released before the slow storage
    // listings begin.
    std::shared_lock lock(mu);
    prefix = cfg.Storage.Prefix;
  }
  auto [list_ctx, cancel] = base::WithTimeout(Context(), kListingTimeout);
  std::vector<backupFileRef> files;
  // Shared by all storages: a backup held by two targets is counted once, with the size and time
  // reported by the first target that lists it.
  std::set<std::string> seen;
  Error first_err;
  for (const auto& s : list) {
    auto listed = s->List(list_ctx, prefix);
    // Later errors are dropped, and the loop goes on to the next storage, so one failing target
    // does not hide the backups of the others.
    if (listed.err && !first_err) first_err = listed.err;
    // Whatever a listing cut short returned still counts.
    std::set<std::string> keys;
    // All keys are gathered before the files are looked at, because a sidecar may be listed after
    // its backup. The set belongs to this storage alone; a sidecar held elsewhere is not found
    // here.
    for (const auto& f : listed.files) keys.insert(f.Key);
    for (const auto& f : listed.files) {
      if (!backup::IsManagedBackupFile(prefix, f.Key)) continue;
      // A repeated key stops here, before the sidecar test, so a backup can add at most one to the
      // count of missing sidecars.
      if (!seen.insert(f.Key).second) continue;
      files.push_back({f.Key, f.Size, f.ModTime});
      // A listing that ended in an error may have lost the sidecar's key, so absence is counted
      // only after a complete listing.
      if (without_sidecar != nullptr && !listed.err &&
          !keys.contains(f.Key + std::string(backup::kSidecarSuffix))) {
        ++*without_sidecar;
      }
    }
  }
  cancel();
  // healthOverviewAt relies on this order to take the first dated file as the latest backup. The
  // stable sort keeps files of equal time in storage order.
  std::stable_sort(files.begin(), files.end(), [](const backupFileRef& a, const backupFileRef& b) {
    return a.ModTime > b.ModTime;
  });
  return {std::move(files), first_err};
}

// Turns the inputs into six factors, in a fixed order, whose maxima 30+20+20+10+10+10 add up to
// 100. It reads no clock, storage or setting itself, so equal inputs give equal scores. Each block
// must push exactly one factor, or the total no longer runs to 100.
std::vector<HealthFactor> ScoreHealthFactors(const HealthInputs& in) {
  std::vector<HealthFactor> out;
  const base::Time now = in.now;
  base::Time newest;
  // Files without a time are passed over. If newest stays zero although files exist, none of them
  // has a usable date. The search does not depend on the order of the files.
  for (const auto& f : in.files) {
    if (!f.ModTime.IsZero() && (newest.IsZero() || f.ModTime > newest)) newest = f.ModTime;
  }

  // Freshness. Files in the storage alone do not show that this machine's backups work: without
  // a successful run in the week the factor cannot score well, and says why.
  const bool no_recent_success = in.recent_successes && *in.recent_successes == 0;
  // Shared by the branch for undated files and the one for dated files, so both give the same 10
  // points and the same advice.
  const auto no_success = [] {
    return Factor("备份新鲜度", 30, "warning", 10, "近 7 天没有成功的备份执行记录",
                  "请立即执行一次全量备份，并确认备份计划正常执行。");
  };
  if (in.files.empty()) {
    out.push_back(Factor("备份新鲜度", 30, "risk", 0, "尚未找到任何备份文件",
                         "请先执行一次全量备份，确认备份可以正常生成。"));
  } else if (newest.IsZero()) {
    out.push_back(no_recent_success
                      ? no_success()
                      : Factor("备份新鲜度", 30, "warning", 15, "备份文件缺少时间信息",
                               "请检查存储目标的时间设置是否正常。"));
  } else {
    const base::Duration age = now - newest;
    const std::string ago = humanizeAge(age);
    // Must come before the test for freshness: with no success in the week, a file one hour old
    // would otherwise score 30. Files older than 72 hours pass by this branch, because they
    // deserve the lower score of 0.
    if (no_recent_success && age <= kStaleAge) {
      out.push_back(no_success());
    } else if (age <= kFreshAge) {
      out.push_back(Factor("备份新鲜度", 30, "ok", 30, "最近备份在 " + ago + "，备份新鲜"));
    } else if (age > kStaleAge) {
      out.push_back(Factor("备份新鲜度", 30, "risk", 0, "最近备份在 " + ago + "，已明显超期",
                           "请立即检查备份计划、存储连接和客户端运行状态。"));
    } else {
      // Left for ages above 26 hours and up to 72 hours.
      out.push_back(Factor("备份新鲜度", 30, "warning", 20, "最近备份在 " + ago,
                           "备份间隔偏长，建议确认备份计划是否正常执行。"));
    }
  }

  // Restore drills.
  if (!in.last_drill) {
    out.push_back(Factor("恢复演练", 20, "warning", 5, "尚未执行过恢复演练",
                         "建议开启定时恢复演练，或先手动演练一次。"));
  } else if (in.last_drill->Status == "failed") {
    out.push_back(Factor("恢复演练", 20, "risk", 0, "最近一次恢复演练未通过",
                         "请检查备份完整性和存储可用性后重新演练。"));
  } else if (in.last_drill->Status == "skipped") {
    // A drill that checked nothing proves nothing restorable.
    const std::string why = base::TrimSpace(in.last_drill->Message);
    // The stored reason is appended when there is one; a blank message gives the short sentence
    // without a dangling colon.
    out.push_back(Factor("恢复演练", 20, "warning", 5,
                         why.empty() ? "最近一次恢复演练已跳过" : "最近一次恢复演练已跳过：" + why,
                         "请在备份完成后重新执行一次恢复演练。"));
  } else {
    auto completed = base::ParseRFC3339(in.last_drill->CompletedAt);
    // Reached by any status other than failed and skipped, the empty one included. An unreadable
    // completion time is treated as too old, and testing it first keeps the dereference valid here
    // and in the else branch.
    if (!completed || now - *completed > kDrillStaleAge) {
      out.push_back(Factor("恢复演练", 20, "warning", 10, "恢复演练结果已超过 45 天",
                           "建议确认演练计划是否正常执行。"));
    } else {
      out.push_back(Factor("恢复演练", 20, "ok", 20,
                           "最近演练在 " + humanizeAge(now - *completed) + " 通过"));
    }
  }

  // Alerts.
  const AlertCounts alert_counts = CountAlerts(in.alerts);
  // A single open critical decides the factor, and the open warnings then go unmentioned in it.
  if (alert_counts.critical > 0) {
    out.push_back(Factor("告警处理", 20, "risk", 0,
                         fmt::format("{} 条严重告警未处理", alert_counts.critical),
                         "请先在告警中心处理严重告警。"));
  } else if (alert_counts.warning > 0) {
    out.push_back(Factor("告警处理", 20, "warning", 10,
                         fmt::format("{} 条警告告警未处理", alert_counts.warning)));
  } else {
    out.push_back(Factor("告警处理", 20, "ok", 20, "没有未处理的告警"));
  }

  // Storage availability.
  if (in.storages == 0) {
    // Tested before the listing error, because with no storage there is nothing to list and so no
    // error either.
    out.push_back(
        Factor("存储可用性", 10, "risk", 0, "没有可用的存储目标", "请配置至少一个存储目标。"));
  } else if (in.listing_failed) {
    // One failed listing is enough for the 5 points, even if all other storages answered.
    out.push_back(Factor("存储可用性", 10, "warning", 5, "部分存储目标列举失败",
                         "请检查存储权限和网络连通性。"));
  } else {
    out.push_back(
        Factor("存储可用性", 10, "ok", 10, fmt::format("{} 个存储目标均可访问", in.storages)));
  }

  // Storage capacity.
  const int64_t percent = in.quota_mb < 1 ? 0 : in.used_mb * 100 / in.quota_mb;
  // The percentage is cut to a whole number: 899 MB of 1000 gives 89 and stays ok, 900 gives 90
  // and warns. A quota below 1 means no quota and yields 0, which also avoids a division by zero.
  if (percent < 90) {
    out.push_back(Factor(kCapacityFactor, 10, "ok", 10, kCapacityEnough));
  } else {
    out.push_back(Factor(kCapacityFactor, 10, "warning", 5,
                         fmt::format("存储用量已达 {}%", percent), "建议扩容或清理历史备份。"));
  }

  // Ransomware protection and the key.
  if (in.guard && in.encrypt && base::TrimSpace(in.key).empty()) {
    // A key of blanks counts as no key. The key matters only while the guard is on; with the guard
    // off the factor has 5 points anyway and its text speaks of the guard.
    out.push_back(Factor("勒索防护", 10, "warning", 5, "已开启加密备份但未固定密钥",
                         "请生成并导出加密密钥，否则密钥丢失后备份无法恢复。"));
  } else if (in.guard) {
    out.push_back(Factor("勒索防护", 10, "ok", 10, "勒索防护已开启"));
  } else {
    out.push_back(Factor("勒索防护", 10, "warning", 5, "勒索防护监控未开启",
                         "建议开启安全监控，异常加密时会自动暂停备份。"));
  }
  return out;
}

// Does the work for both the overview and the report. The caller hands in the time, alerts and
// drills, so the report can print the very data that was scored.
HealthOverview App::healthOverviewAt(base::Time now, const std::vector<ClientAlert>& alerts,
                                     const RestoreDrillSummary& drills) {
  HealthOverview o;
  o.GeneratedAt = now.Local().FormatRFC3339();
  int without_sidecar = 0;
  auto [files, list_err] = listAllBackupFiles(&without_sidecar);
  o.BackupTotal = static_cast<int>(files.size());
  // The files come newest first, so the first one with a time supplies LastBackupAt; later ones
  // only add to the size.
  for (const auto& f : files) {
    o.TotalSize += f.Size;
    if (o.LastBackupAt.empty() && !f.ModTime.IsZero()) o.LastBackupAt = f.ModTime.FormatRFC3339();
  }

  // Seven days whatever the period of a report; it feeds both the freshness factor and the
  // overview's success rate.
  const std::vector<BackupRunRecord> week = recentBackupRuns(std::chrono::hours(7 * 24));
  const config::Config c = Cfg();
  HealthInputs in;
  in.now = now;
  // Moved out only after the totals are taken; files must not be read below this line.
  in.files = std::move(files);
  in.listing_failed = static_cast<bool>(list_err);
  in.storages = Storages().size();
  in.last_drill = drills.LastRun;
  in.alerts = alerts;
  in.quota_mb = c.Storage.QuotaMB;
  in.used_mb = c.Storage.StorageUsedMB;
  in.guard = c.Guard.Enable;
  in.encrypt = c.Backup.Encrypt;
  in.key = c.Backup.EncryptionKey;
  // Without a history path the field stays unset, since a zero would read as a week without
  // success and cost 20 points on fresh backups.
  if (!backupRunHistoryPath().empty()) in.recent_successes = CountRuns(week).succeeded;
  o.Factors = ScoreHealthFactors(in);

  // Only factors with status risk become risk lines; a warning lowers the score and no more. The
  // risks appended further down come after the grade is set and leave score and grade untouched.
  for (const auto& f : o.Factors) {
    o.Score += f.Score;
    if (f.Status == "risk") o.Risks.push_back(f.Name + "：" + f.Detail);
  }
  std::tie(o.Grade, o.Summary) = healthGrade(o.Score);
  // A stored backup without its digest cannot be checked by a restore or a drill.
  if (without_sidecar > 0) {
    o.Risks.push_back(
        fmt::format("校验文件缺失：{} 个备份缺少 SHA256 校验文件，恢复和演练时无法校验完整性",
                    without_sidecar));
  }
  // Backups that no storage took wait in the cache for the next run: not stored anywhere yet.
  if (const std::string cache = base::TrimSpace(c.Backup.CacheDir); !cache.empty()) {
    const auto kept = backup::ListKeptBackups(cache);
    if (!kept.empty()) {
      int64_t bytes = 0;
      for (const auto& k : kept) bytes += k.Size;
      // 1048576 bytes are one MB here, so a single kept file of that size reads as 1.00 MB.
      o.Risks.push_back(fmt::format(
          "未上传备份：缓存目录中保留了 {} 个未能上传的备份文件（{:.2f} MB），下次备份时补传",
          kept.size(), static_cast<double>(bytes) / 1048576.0));
    }
  }

  const int attempted = AttemptedRuns(week);
  o.BackupSucceeded = CountRuns(week).succeeded;
  // Whole percent, rounded down: 1 success in 3 attempts gives 33. With no attempt the rate is -1,
  // which tells it apart from a true 0.
  o.SuccessRate = attempted > 0 ? o.BackupSucceeded * 100 / attempted : -1;
  return o;
}

HealthOverview App::GetHealthOverview() {
  return healthOverviewAt(trustedNow(), ListAlerts("", kReportAlerts), GetRestoreDrillSummary());
}

// Case and surrounding blanks of the period are ignored, and any word other than weekly gives the
// daily report.
HealthReport App::GenerateHealthReport(const std::string& period) {
  const bool weekly = base::ToLower(base::TrimSpace(period)) == "weekly";
  HealthReport report;
  report.Period = weekly ? "weekly" : "daily";
  report.Title = weekly ? "数据保护周报" : "数据保护日报";
  // Taken once, so the heading, GeneratedAt and the ages in the factors agree.
  const base::Time now = trustedNow().Local();
  const std::vector<ClientAlert> alerts = ListAlerts("", kReportAlerts);
  const RestoreDrillSummary drills = GetRestoreDrillSummary();
  const HealthOverview o = healthOverviewAt(now, alerts, drills);
  // The period bounds the runs alone. A daily report can thus show 50% for 1 of 2 runs while the
  // overview, over seven days, says 33% for 1 of 3.
  const std::vector<BackupRunRecord> runs =
      recentBackupRuns(std::chrono::hours(weekly ? 7 * 24 : 24));
  const RunCounts counts = CountRuns(runs);
  const int attempted = AttemptedRuns(runs);

  std::string md;
  md += fmt::format("# {}\n\n", report.Title);
  md += fmt::format("生成时间: {}\n\n", now.Format("2006-01-02 15:04:05"));
  md += "## 健康评分\n\n";
  md += fmt::format("- 当前评分: {}/100（{}）\n", o.Score, o.Grade);
  md += fmt::format("- 结论: {}\n", o.Summary);
  md += o.LastBackupAt.empty() ? std::string("- 最近备份: 暂无\n")
                               : fmt::format("- 最近备份: {}\n", ReportTime(o.LastBackupAt));
  md += fmt::format("- 备份副本: {} 个，合计 {:.2f} MB\n", o.BackupTotal,
                    static_cast<double>(o.TotalSize) / 1048576.0);
  if (attempted > 0) {
    md += fmt::format("- 备份成功率: {}%（{}/{} 次成功）\n", counts.succeeded * 100 / attempted,
                      counts.succeeded, attempted);
  } else {
    md += "- 备份成功率: 本周期暂无备份执行记录\n";
  }
  md += "\n## 评分明细\n\n";
  for (const auto& f : o.Factors) {
    md += fmt::format("- {}: {}/{}（{}）— {}\n", f.Name, f.Score, f.Max,
                      healthStatusLabel(f.Status), f.Detail);
    if (!f.Advice.empty()) md += fmt::format("  - 建议: {}\n", f.Advice);
  }
  md += "\n## 备份执行\n\n";
  md += fmt::format("- 成功: {} 次\n- 失败: {} 次\n- 跳过: {} 次\n", counts.succeeded,
                    counts.failed, counts.skipped);
  if (counts.failed > 0) {
    md += "\n失败记录:\n";
    size_t shown = 0;
    // Takes the first five failures in the order recentBackupRuns gives and does not sort. Other
    // runs are skipped before the counter moves, so they use up none of the five places.
    for (const auto& r : runs) {
      if (r.Status != "failed") continue;
      if (shown++ == kReportFailedRuns) break;
      std::string err = base::TrimSpace(r.Error);
      if (err.empty()) err = "未设置";
      md += fmt::format("- {} {}（{}）: {}\n", ReportTime(r.Time), r.SourceName, r.BackupType, err);
    }
  }
  md += "\n## 恢复演练\n\n";
  if (drills.LastRun) {
    md += fmt::format("- 最近演练: {}，{}\n", ReportTime(drills.LastRun->CompletedAt),
                      RestoreDrillStatusLabel(drills.LastRun->Status));
    md += fmt::format("- 结果: {}\n", drills.LastRun->Message);
  } else {
    md += "- 本周期没有恢复演练记录。\n";
  }
  md += fmt::format("- {}\n", drills.RecommendedMsg);
  md += "\n## 告警与风险\n\n";
  const AlertCounts alert_counts = CountAlerts(alerts);
  md += fmt::format("- 未处理告警: {} 条（严重 {}，警告 {}）\n", alert_counts.unacknowledged,
                    alert_counts.critical, alert_counts.warning);
  if (o.Risks.empty()) {
    md += "- 风险项: 无\n";
  } else {
    md += "- 风险项:\n";
    for (const auto& r : o.Risks) md += fmt::format("  - {}\n", r);
  }

  report.Content = std::move(md);
  report.GeneratedAt = now.FormatRFC3339();
  report.Score = o.Score;
  report.Grade = o.Grade;
  return report;
}

// Generates, resolves the target, writes, and only then logs and records the operation, so an
// export that fails on the way leaves no success entry.
Result<AuditExportResult> App::ExportHealthReport(const std::string& period,
                                                  const std::string& path) {
  const HealthReport report = GenerateHealthReport(period);
  // The name carries the time to the second, so exports of the same kind made at different seconds
  // get different default names.
  const std::string default_name = "Brennix-" + report.Title + "-" +
                                   localClock().Now().Local().Format("20060102-150405") + ".md";
  auto resolved = ResolveExportPath(path, default_name, "创建报告目录失败");
  if (!resolved) return base::Fail(resolved.error());
  const std::string& target = *resolved;
  // Written whole or not at all, owner-only.
  if (auto err = platform::WriteFileAtomic(target, report.Content, kReportMode); err) {
    return base::Fail(base::Wrap("写入报告失败", err));
  }
  logger::Info("已导出%s到 %s", report.Title, target);
  RecordOperation(
      "maintenance", "health-report",
      fmt::format("导出{}，健康评分 {}（{}）", report.Title, report.Score, report.Grade),
      "success");
  return AuditExportResult{
      .Path = target,
      .Count = 1,
      .Format = "markdown",
      .Message = fmt::format("已导出{}，健康评分 {}", report.Title, report.Score)};
}

}  // namespace brennix::app
