// Scheduled, queued and manual backup runs, and the paused state that stops them.
//
// Scheduled jobs only check the backup window and queue work; the queue runs one task at a time
// with up to three attempts. Synchronous manual runs go through the sources on the caller's
// task, outside the queue. Every run, whichever road started it, goes into the run history and
// the audit.
#include <algorithm>
#include <any>
#include <chrono>
#include <utility>

#include "internal/app/app.h"
#include "internal/base/error_cause.h"
#include "internal/base/strings.h"
#include "internal/config/schedule.h"
#include "internal/logger/logger.h"

namespace brennix::app {

namespace {

// Used with the source's name wherever a pause catches a queued run: before it is queued, when its
// task starts and after a retry wait. One log search therefore finds all three.
constexpr const char* kPausedLog = "备份已暂停（可能检测到安全威胁），跳过: %s";
// Shown to people as the skip reason of a synchronous run and in the status message of a queued
// one. The tests compare the whole sentence, so both have to change together.
constexpr const char* kPausedReason = "检测到安全风险，备份已暂停。请先确认文件安全后再恢复备份。";
constexpr const char* kFileIncrementalReason = "文件目录暂不支持增量备份，请使用完整目录备份。";
// Counts the first try as well, so the messages print kAttempts - 1, which is 2, as the number of
// retries. Raising it needs a further entry in kRetryWaits, because attempt n reads kRetryWaits[n
// - 2].
constexpr int kAttempts = 3;
// The trigger word of every run a person starts.
constexpr const char* kManualTrigger = "manual";

// The waits before the second and the third attempt of a queued run.
constexpr base::Duration kRetryWaits[] = {std::chrono::seconds(30), std::chrono::seconds(60)};

// Only the address of this tag matters, never its value: as a context key it cannot collide with a
// key that another part of the program defines.
const int kBackupReportContextKeyTag = 0;

// The word used for a backup type in texts.
std::string TypeLabel(const std::string& backup_type) {
  // Normalizing comes first because the comparisons below are exact. Whatever is then neither log
  // nor incremental reads as a full backup.
  const std::string t = config::NormalizeBackupType(backup_type);
  if (t == config::kBackupTypeLog) return "事务日志";
  if (t == config::kBackupTypeIncremental) return "差异";
  return "全量";
}

// The distinct storage types of the result's files, in order of first use.
std::vector<std::string> StorageTypesOf(const backup::BackupResult& r) {
  // A linear search keeps the order of first use, which a set would lose. Files on local, an empty
  // type, ftp and local again give local, ftp.
  std::vector<std::string> types;
  for (const auto& f : r.Files) {
    if (f.StorageType.empty()) continue;
    if (std::find(types.begin(), types.end(), f.StorageType) == types.end()) {
      types.push_back(f.StorageType);
    }
  }
  return types;
}

// The pointer form of any_cast gives null for a missing value or another type instead of throwing.
// Only a stored bool that is true suppresses the report, so a context without the key reports as
// usual.
bool ReportSuppressed(const base::Context& ctx) {
  std::any v = ctx.Value(backupReportContextKey);
  const bool* b = std::any_cast<bool>(&v);
  return b != nullptr && *b;
}

// Whether a run's context was ended by a stop of the program (the queue's shutdown or the
// caller's cancellation), rather than by its deadline.
bool StoppedByShutdown(const base::Context& ctx) { return base::Is(ctx.Err(), base::Canceled); }

// Folds the results of a synchronous run into one error: the last non-empty text wins, so failures
// of gone1 and gone2 return the one of gone2. Skipped results carry no error text, so a run that
// was only skipped returns an empty error, while a stopped one carries kRunStoppedText.
base::Error LastRunError(const std::vector<BackupRunResult>& results) {
  std::string text;
  for (const auto& r : results) {
    if (!r.Error.empty()) text = r.Error;
  }
  if (text.empty()) return {};
  return base::Error::New(text);
}

}  // namespace

// Whoever sets the value and ReportSuppressed have to use this same pointer, since the key is
// compared by address.
const void* const backupReportContextKey = &kBackupReportContextKeyTag;

// Reduces the many trigger words to the two that the catalogue and the audit rules work with. Case
// and outer blanks do not count, so "MANUAL " is manual; an unknown or empty word becomes auto.
std::string backupSourceFromResult(const std::string& trigger) {
  const std::string word = base::ToLower(base::TrimSpace(trigger));
  if (word == "hand" || word == "manual" || word == "manualtask" || word == "manual_backup") {
    return "manual";
  }
  return "auto";
}

// Builds the sentence in parts: the file count comes first, then skipped files and a failed
// primary storage are appended only if they occurred. A null result leaves just the name and the
// word for done.
std::string backupDoneMessage(const std::string& name, const backup::BackupResult* result) {
  if (result == nullptr) return name + " 备份完成";
  std::string msg =
      fmt::format("{} 备份完成（{} 个文件）", name, static_cast<int>(result->Files.size()));
  if (result->SkippedFiles > 0) {
    msg += fmt::format("，另有 {} 个文件未纳入备份（{}）", result->SkippedFiles,
                       result->SkippedReason);
  }
  if (result->PrimaryStorageFailed) {
    msg += fmt::format("；主存储写入失败，已切换到 {}，请尽快检查主存储",
                       result->FailoverStorage.empty() ? "其他存储" : result->FailoverStorage);
  }
  return msg;
}

// The empty string also serves as the answer "no failover": callers test it to decide on the
// warning, the extra toast and the audit entry.
std::string backupFailoverMessage(const backup::BackupResult* result) {
  if (result == nullptr || !result->PrimaryStorageFailed) return "";
  return fmt::format("主存储写入失败，已使用备用存储 {}；主存储错误: {}",
                     result->FailoverStorage.empty() ? "无可用备用存储" : result->FailoverStorage,
                     result->PrimaryError);
}

// ---- Tray and waiting ---------------------------------------------------------------------------

void App::setTrayStatus(const std::string& status) {
  // The hooks are optional, and an empty one must not be called. A hook runs on the calling
  // thread, often the queue's worker, so a slow hook holds up the backup.
  if (hooks_.trayStatusHook) hooks_.trayStatusHook(status);
}

void App::notifyTray(const std::string& title, const std::string& message) {
  if (hooks_.notifyHook) hooks_.notifyHook(title, message);
}

// Waits for windows and retries go through this one place, which lets an injected sleeper replace
// real time. The hook is a bare pointer, so its owner has to keep it alive as long as the App.
base::Sleeper& App::sleeper() const {
  return hooks_.sleeper != nullptr ? *hooks_.sleeper : base::SystemSleeper();
}

// Keeps a replaced scheduler alive while its jobs may still run, since each job holds a bare
// pointer to it. Every call first sweeps out those that have become idle and then parks the new
// one, which therefore stays at least until the next call. A null argument only sweeps.
void App::retireScheduler(std::shared_ptr<backup::Scheduler> s) {
  std::vector<std::shared_ptr<backup::Scheduler>> done;
  {
    std::lock_guard lock(queues_mu_);
    for (auto it = retired_scheds_.begin(); it != retired_scheds_.end();) {
      if (!(*it)->Busy()) {
        // Moving the pointer into done before the erase keeps the last reference, so no destructor
        // runs while queues_mu_ is held.
        done.push_back(std::move(*it));
        it = retired_scheds_.erase(it);
      } else {
        ++it;
      }
    }
    if (s) retired_scheds_.push_back(std::move(s));
  }
  // Destroyed outside the lock; their jobs have returned, so nothing waits here.
  done.clear();
}

// Takes the whole list out under the lock and stops the schedulers after releasing it, so that a
// slow Stop does not block retireScheduler. A second call finds an empty list.
void App::stopRetiredSchedulers() {
  std::vector<std::shared_ptr<backup::Scheduler>> all;
  {
    std::lock_guard lock(queues_mu_);
    all.swap(retired_scheds_);
  }
  for (auto& s : all) s->Stop();
}

// Sleeps until the window opens, but ends early if either the scheduler stops or the job's context
// is done. The caller treats false as an ended wait and drops the run.
bool App::waitForWindow(const base::Context& job_ctx, std::stop_token sched_stop,
                        base::Duration delay) {
  // Joins the two signals into the single token that the sleeper takes. It is declared before the
  // callbacks because they refer to it and locals are destroyed in reverse order.
  std::stop_source ended;
  // If the stop was already requested, the constructor runs the callback at once, so the sleep
  // below starts with an ended token.
  std::stop_callback on_stop(sched_stop, [&ended] { ended.request_stop(); });
  auto on_done = job_ctx.OnDone([&ended] { ended.request_stop(); });
  return sleeper().SleepUntil(localClock().Now() + delay, ended.get_token());
}

// ---- Scheduler ----------------------------------------------------------------------------------

std::vector<config::ScheduleItem> App::sourceSchedulePlan(const std::string& name) const {
  // The source's own plan wins. Without one, the break leads to the common full schedule, and if
  // that is blank too, the plan is empty.
  std::shared_lock lock(mu);
  for (const auto& item : cfg.Source.Items) {
    if (item.Name != name) continue;
    auto plan = item.SchedulePlan();
    if (!plan.empty()) return plan;
    break;
  }
  std::string full = base::TrimSpace(cfg.Backup.FullSchedule);
  if (full.empty()) return {};
  return {config::ScheduleItem{full, std::string(config::kBackupTypeFull)}};
}

// Gives each source up to three jobs, named after it with /full, /incr and /log, and then adds the
// restore drill. A job does no backup work itself; it calls executeBackup, which checks the window
// and queues.
void App::initScheduler() {
  // Runs in New and in a reload under mu held for writing: reads the record directly.
  sched = backup::NewScheduler(backup::Location::Local(), hooks_.clock, hooks_.sleeper);
  // The jobs hold the scheduler that runs them, which outlives them.
  backup::Scheduler* runner = sched.get();
  const std::string default_full = base::TrimSpace(cfg.Backup.FullSchedule);
  for (const auto& source : sources) {
    const std::string name = source->Name();
    // sourceSchedulePlan takes the read lock, which this thread may hold for writing.
    std::vector<config::ScheduleItem> plan;
    for (const auto& item : cfg.Source.Items) {
      if (item.Name == name) {
        plan = item.SchedulePlan();
        break;
      }
    }
    if (plan.empty() && !default_full.empty()) {
      plan.push_back({default_full, std::string(config::kBackupTypeFull)});
    }
    std::vector<std::string> full, incr, log;
    for (const auto& item : plan) {
      std::string t = base::TrimSpace(item.Time);
      // A blank time is dropped here, before the join, so it cannot leave an empty part in the
      // expression.
      if (t.empty()) continue;
      if (item.Type == config::kBackupTypeLog) {
        log.push_back(t);
      } else if (item.Type == config::kBackupTypeIncremental) {
        incr.push_back(t);
      } else {
        full.push_back(t);
      }
    }
    // A plan with only log or incremental times still gets a full job from the common schedule,
    // because those backups need a full one to build on.
    std::string full_expr = base::Join(full, ";");
    if (full_expr.empty()) full_expr = default_full;
    // The job's lambda copies the source's shared pointer, so the source outlives a reload that
    // replaces the list. The type is kept as a bare pointer, which is valid because the callers
    // below pass string literals.
    auto add = [&](const char* suffix, const std::string& expr, const char* type) {
      if (expr.empty()) return;
      (void)sched->Add(name + suffix, expr,
                       [this, runner, source, type](const base::Context& job_ctx) {
                         executeBackup(job_ctx, runner->StopToken(), source, type);
                       });
    };
    add("/full", full_expr, "full");
    // Incremental and log times of a file source make no job, in line with kFileIncrementalReason
    // for manual runs.
    if (source->Type() != "file") {
      add("/incr", base::Join(incr, ";"), "incremental");
      add("/log", base::Join(log, ";"), "log");
    }
  }
  startRestoreDrillScheduler();
}

// The pair has three meanings: zero and true run now, a positive delay and true wait that long,
// zero and false skip. At 12:00 a window of 22:00 to 06:00 gives ten hours and true, or zero and
// false if it is enforced.
std::pair<base::Duration, bool> App::backupWindowDelay() const {
  config::BackupWindow w;
  base::Time now;
  {
    // The window and the time are copied under the lock, and the decision is made after releasing
    // it.
    std::shared_lock lock(mu);
    w = cfg.Backup.EffectiveWindow();
    now = trustedNowLocked();
  }
  if (!w.Enabled || w.AllDay) return {base::Duration{0}, true};
  if (w.Allows(now)) return {base::Duration{0}, true};
  if (w.Enforced) return {base::Duration{0}, false};
  base::Time next = w.NextOpen(now);
  // The check keeps the delay from being negative: an opening that is not in the future means run
  // now.
  if (next.After(now)) return {next - now, true};
  return {base::Duration{0}, true};
}

// Runs inside the scheduler's job, which stays occupied for the whole window wait. That is why a
// replaced scheduler is retired and not simply dropped.
void App::executeBackup(const base::Context& job_ctx, std::stop_token sched_stop,
                        const std::shared_ptr<datasource::DataSource>& source,
                        const std::string& backup_type) {
  const std::string name = source->Name();
  auto [delay, allowed] = backupWindowDelay();
  if (!allowed) {
    logger::Info("当前不在备份时间窗口内，本次定时备份跳过: %s (%s)", name, backup_type);
    return;
  }
  if (delay > base::Duration{0}) {
    // Rounding to minutes is for the log only; the wait itself uses the exact delay.
    logger::Info("当前不在备份时间窗口内，%s 后执行: %s (%s)",
                 base::FormatDuration(base::RoundDuration(delay, std::chrono::minutes(1))), name,
                 backup_type);
    // A wait ended by a reload or a stop returns without queueing anything, so the old plan cannot
    // start a run later.
    if (!waitForWindow(job_ctx, std::move(sched_stop), delay)) return;
  }
  executeBackupWithOptions(job_ctx, source, backup_type, false, "auto");
}

// ---- Queued runs --------------------------------------------------------------------------------

void App::executeBackupWithOptions(const base::Context& /*caller*/,
                                   const std::shared_ptr<datasource::DataSource>& source,
                                   const std::string& backup_type, bool force,
                                   const std::string& trigger) {
  const std::string name = source->Name();
  // A run asked for during a pause is dropped, not kept for later; Resume does not bring it back.
  if (paused.load()) {
    logger::Warn(kPausedLog, name);
    return;
  }
  std::shared_ptr<backup::Engine> engine;
  std::shared_ptr<backup::Queue> q;
  {
    // Holding shared pointers lets the lock go at once, while a reload that swaps the members
    // cannot destroy the engine this task will use.
    std::shared_lock lock(mu);
    engine = eng;
    q = queue;
  }
  if (!engine || !q) return;
  // A count above zero replaces the retention for this source through an engine derived for it;
  // otherwise the common engine serves with its own settings.
  if (int retain = sourceRetainCount(name); retain > 0) {
    engine = engine->WithRetentionForSource(retain, retain);
  }
  const base::Time now = localClock().Now();
  backup::Task task;
  // For docs at noon UTC on 16 December 2026 this gives docs_full_1797422400000.
  task.ID = fmt::format("{}_{}_{}", name, backup_type, now.UnixMilli());
  task.SourceName = name;
  task.BackupType = backup_type;
  task.CreatedAt = now;
  // The task owns copies of all it needs except the App, which it reaches through this; the App
  // has to outlive the queue's tasks.
  task.Execute = [this, engine, source, backup_type, force,
                  trigger](const base::Context& task_ctx) {
    return runQueuedBackup(task_ctx, engine, source, backup_type, force, trigger);
  };
  q->Push(std::move(task));
}

// Makes up to three attempts and then takes one ending: stopped, failed, skipped or done. Each
// ending sets the tray and writes the history once, however many attempts there were. A pause or a
// skip returns an empty error, so the queue does not see it as a failure.
base::Error App::runQueuedBackup(const base::Context& task_ctx,
                                 const std::shared_ptr<backup::Engine>& engine,
                                 const std::shared_ptr<datasource::DataSource>& source,
                                 const std::string& backup_type, bool force,
                                 const std::string& trigger) {
  const std::string name = source->Name();
  const std::string label = TypeLabel(backup_type);
  const bool manual = backupSourceFromResult(trigger) == "manual";
  // A pause (a suspected ransomware attack among its causes) must also hold back work that was
  // queued before it: such a run could upload encrypted files and prune good backups.
  if (paused.load()) {
    logger::Warn(kPausedLog, name);
    return {};
  }
  setTrayStatus("running");
  // Told once before the loop, so retries do not show up as new runs.
  emitBackupStatus("running", fmt::format("{} {}备份进行中...", name, label));

  backup::ExecuteOptions opts;
  opts.Force = force;
  backup::RunOutcome outcome;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      const base::Duration wait = kRetryWaits[attempt - 2];
      logger::Info("备份重试 %d/%d（等待 %v）: %s", attempt - 1, kAttempts - 1,
                   base::FormatDuration(wait), name);
      // Sleeping on the task's context lets a shutdown cut the wait short. At this point outcome
      // still holds the failed attempt before, which gives the stopped run its source and times.
      if (auto err = sleeper().Sleep(task_ctx, wait)) {
        if (StoppedByShutdown(task_ctx)) recordStoppedRun(outcome.result, label, trigger);
        return err;
      }
      // The pause may have come during the wait. Unlike the check at the start, this one has to
      // set the tray and send a status, since "running" was already told.
      if (paused.load()) {
        logger::Warn(kPausedLog, name);
        setTrayStatus("idle");
        emitBackupStatus("skipped", fmt::format("{} 备份已跳过: {}", name, kPausedReason));
        return {};
      }
    }
    // Each attempt replaces the whole outcome, so the reports below describe only the last one.
    outcome = engine->ExecuteBackupWithOptions(task_ctx, *source, backup_type, opts);
    if (!outcome.err) break;
    if (StoppedByShutdown(task_ctx)) break;
    logger::Warn("备份失败（第%d次）: %v", attempt, outcome.err);
  }

  const backup::BackupResult& result = outcome.result;
  // Has to come before the general failure branch, or a shutdown would raise an alert. It also
  // asks for an error, so a backup that finished just as the stop came still counts as done.
  if (outcome.err && StoppedByShutdown(task_ctx)) {
    recordStoppedRun(outcome.result, label, trigger);
    return task_ctx.Err();
  }
  if (outcome.err) {
    const base::Error& err = outcome.err;
    setTrayStatus("error");
    // The toast and the page say the cause in one sentence; the chain is in the log above.
    const std::string cause = base::ExplainError(err).text;
    notifyTray("备份失败",
               fmt::format("{} 备份出错（已重试{}次）: {}", name, kAttempts - 1, cause));
    emitBackupStatus("error", fmt::format("{} 备份失败: {}", name, cause));
    // The report and the audit get the full error chain, unlike the toast and the status above.
    reportBackupResult(&result, err.message(), trigger);
    reportBackupFailureAlert(name, backup_type, err);
    RecordOperation(
        "backup", name,
        fmt::format("{}备份失败（已重试{}次）: {}", label, kAttempts - 1, err.message()) +
            notLockedAuditText(result),
        "failed");
    RecordBackupRun(&result, trigger);
    return err;
  }

  if (result.Status == "skipped") {
    logger::Info("跳过备份: %s", result.SkipReason);
    setTrayStatus("idle");
    emitBackupStatus("skipped", fmt::format("{} 备份已跳过: {}", name, result.SkipReason));
    // An automatic skip goes only to the log and the history; one that a person started is audited
    // as well, so that the person finds an answer there.
    if (manual) {
      RecordOperation("backup", name, fmt::format("{}备份已跳过: {}", label, result.SkipReason),
                      "skipped");
    }
    RecordBackupRun(&result, trigger);
    return {};
  }

  setTrayStatus("idle");
  const std::string failover = backupFailoverMessage(&result);
  if (!failover.empty()) {
    logger::Warn("%s: %s", name, failover);
    notifyTray("主存储写入失败", fmt::format("{}：{}", name, failover));
  }
  const int files = static_cast<int>(result.Files.size());
  notifyTray("备份完成", fmt::format("{} 备份成功，共 {} 个文件", name, files));
  emitBackupStatus("done", backupDoneMessage(name, &result));
  updateLocalStorageUsage(task_ctx);
  reportBackupResult(&result, "", trigger);
  std::string detail = fmt::format("{}备份成功，共 {} 个文件", label, files);
  if (!failover.empty()) detail += "；" + failover;
  // A backup left unlocked on a locked target is never only in the log.
  const std::string not_locked = notLockedAuditText(result);
  detail += not_locked;
  // A plain automatic success stays out of the audit. A manual start, a failover or a copy left
  // unlocked puts it in.
  if (manual || !failover.empty() || !not_locked.empty()) {
    RecordOperation("backup", name, detail, "success");
  }
  RecordBackupRun(&result, trigger);
  return {};
}

// Shared by queued and synchronous runs. The result is taken by value because its status, error
// and end time are overwritten here while the caller keeps its own.
void App::recordStoppedRun(backup::BackupResult result, const std::string& label,
                           const std::string& trigger) {
  // A stop is no failure of the backup: no alert, no failure report; the history says what
  // happened, and the next start runs the source again.
  logger::Warn("程序停止，备份已中止: %s", result.SourceName);
  setTrayStatus("idle");
  result.Status = kRunStopped;
  result.Error = kRunStoppedText;
  // An attempt cut short may have no end time, and the history entry needs one.
  if (result.CompletedAt.IsZero()) result.CompletedAt = localClock().Now();
  RecordOperation("backup", result.SourceName,
                  fmt::format("{}备份已中止：{}", label, kRunStoppedText), kRunStopped);
  RecordBackupRun(&result, trigger);
}

backup::QueueSnapshot App::QueueSnapshot() const {
  // The lock keeps a reload from replacing the queue while the snapshot reads it through a bare
  // pointer.
  std::shared_lock lock(mu);
  return backup::NewQueueSnapshotFromQueue(localClock().Now(), queue.get());
}

// ---- Manual runs --------------------------------------------------------------------------------

void App::BackupNow() {
  // The list is copied and the lock released before the loop, because executeBackupWithOptions
  // takes mu itself and one thread must not lock a shared mutex twice.
  SourceList list;
  {
    std::shared_lock lock(mu);
    list = sources;
  }
  for (const auto& s : list) executeBackupWithOptions(ctx, s, "full", true, "manual");
}

// Unlike BackupNow it does not force the run, and file sources get a log line instead of a task.
void App::BackupIncremental() {
  SourceList list;
  {
    std::shared_lock lock(mu);
    list = sources;
  }
  for (const auto& s : list) {
    if (s->Type() == "file") {
      logger::Info("文件目录数据源不参与增量备份: %s", s->Name());
      continue;
    }
    executeBackupWithOptions(ctx, s, "incremental", false, "manual");
  }
}

// Goes through the sources one after another without retries and returns exactly one result for
// each, in the order of the configuration. A failure or a stop is put into its result and does not
// end the loop.
std::vector<BackupRunResult> App::runSourcesNow(const base::Context& run_ctx, bool incremental) {
  SourceList list;
  std::shared_ptr<backup::Engine> engine;
  {
    std::shared_lock lock(mu);
    list = sources;
    engine = eng;
  }
  const std::string type = incremental ? "incremental" : "full";
  const std::string label = TypeLabel(type);
  std::vector<BackupRunResult> results;
  // Builds a result that never ran, with equal start and end times. The stop case below reuses it
  // and then overwrites the status.
  auto skipped = [&](const datasource::DataSource& s, const char* reason) {
    BackupRunResult r;
    r.SourceName = s.Name();
    r.SourceType = s.Type();
    r.BackupType = type;
    r.Status = "skipped";
    r.SkipReason = reason;
    r.StartedAt = r.CompletedAt = localClock().Now();
    return r;
  };
  if (paused.load()) {
    for (const auto& s : list) results.push_back(skipped(*s, kPausedReason));
    return results;
  }
  // The onboarding's first full backup reports its result itself.
  const bool report = incremental || !ReportSuppressed(run_ctx);
  backup::ExecuteOptions opts;
  opts.Force = !incremental;
  for (const auto& s : list) {
    if (incremental && s->Type() == "file") {
      results.push_back(skipped(*s, kFileIncrementalReason));
      continue;
    }
    // After a stop no further source starts.
    if (StoppedByShutdown(run_ctx)) {
      BackupRunResult r = skipped(*s, kRunStoppedText);
      r.Status = kRunStopped;
      r.Error = kRunStoppedText;
      results.push_back(std::move(r));
      continue;
    }
    BackupRunResult r;
    r.SourceName = s->Name();
    r.SourceType = s->Type();
    r.BackupType = type;
    r.Status = "running";
    r.StartedAt = localClock().Now();
    setTrayStatus("running");
    backup::RunOutcome outcome;
    // A missing engine is turned into an ordinary error, so it takes the same failure path with
    // tray, audit and history.
    if (engine) {
      outcome = engine->ExecuteBackupWithOptions(run_ctx, *s, type, opts);
    } else {
      outcome.err = base::Error::New("备份引擎未初始化");
    }
    r.CompletedAt = localClock().Now();
    r.DurationMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(r.CompletedAt - r.StartedAt).count();
    if (outcome.result.SourceName.empty()) {
      // No engine ran: the history still names the source and the run.
      outcome.result.SourceName = s->Name();
      outcome.result.SourceType = s->Type();
      outcome.result.Type = type;
      outcome.result.StartedAt = r.StartedAt;
      outcome.result.CompletedAt = r.CompletedAt;
    }
    if (outcome.err && StoppedByShutdown(run_ctx)) {
      recordStoppedRun(outcome.result, label, kManualTrigger);
      r.Status = kRunStopped;
      r.Error = kRunStoppedText;
      results.push_back(std::move(r));
      continue;
    }
    if (outcome.err) {
      logger::Error("备份失败: %v", outcome.err);
      setTrayStatus("error");
      r.Status = "failed";
      r.Error = outcome.err.message();
      // Keeps the error object beside its text, so a caller can still examine the cause.
      r.cause = outcome.err;
      // The report and the history read the engine's result, not r, so the failure has to be
      // written there too.
      outcome.result.Status = "failed";
      outcome.result.Error = r.Error;
      // The catalogue knows who made whatever the run stored, reported or not.
      if (report) {
        reportBackupResult(&outcome.result, r.Error, kManualTrigger);
      } else {
        recordBackupSource(&outcome.result, kManualTrigger);
      }
      RecordOperation(
          "backup", s->Name(),
          fmt::format("{}备份失败: {}", label, r.Error) + notLockedAuditText(outcome.result),
          "failed");
      RecordBackupRun(&outcome.result, kManualTrigger);
      results.push_back(std::move(r));
      continue;
    }
    const backup::BackupResult& res = outcome.result;
    r.raw = res;
    r.Status = res.Status;
    r.SkipReason = res.SkipReason;
    r.TotalBytes = res.TotalBytes;
    // Counts stored files, not source files: one archive of a whole folder counts as one.
    r.FileCopies = static_cast<int>(res.Files.size());
    r.SkippedFiles = res.SkippedFiles;
    r.SkippedReason = res.SkippedReason;
    r.SkippedSamples = res.SkippedSamples;
    r.StorageTypes = StorageTypesOf(res);
    if (res.Status == "skipped") {
      logger::Info("跳过备份: %s", res.SkipReason);
      RecordOperation("backup", s->Name(), fmt::format("{}备份已跳过: {}", label, res.SkipReason),
                      "skipped");
    } else {
      if (report) {
        reportBackupResult(&res, "", kManualTrigger);
      } else {
        recordBackupSource(&res, kManualTrigger);
      }
      std::string detail = fmt::format("{}备份成功，共 {} 个文件", label, r.FileCopies);
      if (const std::string failover = backupFailoverMessage(&res); !failover.empty()) {
        detail += "；" + failover;
      }
      detail += notLockedAuditText(res);
      RecordOperation("backup", s->Name(), detail, "success");
    }
    RecordBackupRun(&res, kManualTrigger);
    setTrayStatus("idle");
    results.push_back(std::move(r));
  }
  // The tray now shows only the outcome of the last source. If gone fails and docs then succeeds
  // it says idle, so the results are looked through once more.
  const bool any_failed = std::any_of(results.begin(), results.end(), [](const BackupRunResult& r) {
    return r.Status == "failed";
  });
  if (any_failed || (incremental && list.empty())) setTrayStatus("error");
  updateLocalStorageUsage(run_ctx);
  return results;
}

std::vector<BackupRunResult> App::BackupNowDetailed(const base::Context& run_ctx) {
  return runSourcesNow(run_ctx, false);
}

std::vector<BackupRunResult> App::BackupIncrementalDetailed(const base::Context& run_ctx) {
  return runSourcesNow(run_ctx, true);
}

base::Error App::BackupNowSync(const base::Context& run_ctx) {
  return LastRunError(BackupNowDetailed(run_ctx));
}

base::Error App::BackupIncrementalSync(const base::Context& run_ctx) {
  return LastRunError(BackupIncrementalDetailed(run_ctx));
}

// ---- Pause --------------------------------------------------------------------------------------

// A change of the pause is told like a run's state, so that a window shows it at once whoever
// made it (the tray, the page, the guard).
void App::Pause() {
  // The exchange reads and sets in one step, so of two simultaneous calls only one sees the change
  // and tells it. A run already in progress goes on, while queued tasks are skipped when they
  // start.
  const bool was = paused.exchange(true);
  logger::Info("备份已暂停");
  if (!was) emitBackupStatus(kStatusPaused, "备份已暂停");
}

void App::Resume() {
  // Told only when there was a pause to end; the log line is written on every call.
  const bool was = paused.exchange(false);
  logger::Info("备份已恢复");
  if (was) emitBackupStatus(kStatusResumed, "备份已恢复");
}

bool App::IsPaused() const { return paused.load(); }

}  // namespace brennix::app
