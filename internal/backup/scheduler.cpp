/*
 * Keeps named jobs on a cron runner, where one name can own several schedules written as a
 * semicolon-separated list. Adding a job creates the runner on first use and records the IDs it
 * returns, which later drive replacement, removal and the listing of next run times. Starting and
 * stopping act on that runner and on a stop source whose tokens let other code notice a stop. One
 * mutex guards the runner pointer, the ID map and the stop source.
 */
#include "internal/backup/scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/strings.h"
#include "internal/logger/logger.h"

namespace brennix::backup {

namespace {
constexpr auto kJobTimeout = std::chrono::hours(24);
}  // namespace

// Null clock or sleeper falls back to the system one. Passed-in objects are not owned, so they
// must outlive the scheduler.
Scheduler::Scheduler(Location location, const base::Clock* clock, base::Sleeper* sleeper)
    : location_(location),
      clock_(clock != nullptr ? clock : &base::SystemClock()),
      sleeper_(sleeper != nullptr ? sleeper : &base::SystemSleeper()) {}

Scheduler::~Scheduler() {
  std::shared_ptr<CronRunner> runner;
  {
    std::lock_guard lock(mu_);
    // Copying the pointer keeps the runner alive while Stop() runs without mu_, leaving the lock
    // free for other callers.
    runner = runner_;
  }
  if (runner) runner->Stop();
}

std::unique_ptr<Scheduler> NewScheduler(Location location, const base::Clock* clock,
                                        base::Sleeper* sleeper) {
  return std::make_unique<Scheduler>(location, clock, sleeper);
}

base::Error Scheduler::Add(const std::string& name, const std::string& expression, JobFunc job) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) {
    // An entry exists only after runner_ was created, so no null check is needed here.
    for (CronRunner::EntryID id : it->second) runner_->Remove(id);
    entries_.erase(it);
  }
  if (!runner_) runner_ = std::make_shared<CronRunner>(location_, clock_, sleeper_);

  // All parts of the expression share this one job object: "A;B" makes two runner entries that
  // call the same function.
  auto shared_job = std::make_shared<const JobFunc>(std::move(job));
  std::vector<CronRunner::EntryID> ids;
  for (const std::string& raw : base::Split(expression, ";")) {
    std::string part = base::TrimSpace(raw);
    if (part.empty()) continue;
    auto id = runner_->AddFunc(part, [name, shared_job] {
      logger::Info("定时任务触发: %s", name);
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kJobTimeout);
      if (*shared_job) (*shared_job)(ctx);
      cancel();
    });
    if (!id) {
      logger::Error("注册定时任务失败: %s [%s]: %v", name, part, id.error());
      // A rejected part does not block the others: with "A;bad", A stays registered.
      continue;
    }
    ids.push_back(*id);
  }
  if (!ids.empty()) {
    entries_[name] = std::move(ids);
    logger::Info("已注册定时任务: %s [%s]", name, expression);
  }
  return {};
}

void Scheduler::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  for (CronRunner::EntryID id : it->second) runner_->Remove(id);
  entries_.erase(it);
}

void Scheduler::Start() {
  std::shared_ptr<CronRunner> runner;
  {
    std::lock_guard lock(mu_);
    // A stop source cannot be reset once triggered, so a restart needs a new one. Tokens taken
    // before the stop remain stopped and must be fetched again.
    if (stop_.stop_requested()) stop_ = std::stop_source();
    runner = runner_;
  }
  if (!runner) return;
  runner->Start();
  logger::Info("定时调度器已启动");
}

void Scheduler::Stop() {
  std::shared_ptr<CronRunner> runner;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    runner = runner_;
  }
  if (!runner) return;
  runner->Stop();
  logger::Info("定时调度器已停止");
}

void Scheduler::Halt() {
  std::shared_ptr<CronRunner> runner;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    runner = runner_;
  }
  if (!runner) return;
  runner->Halt();
  logger::Info("定时调度器已停止");
}

std::stop_token Scheduler::StopToken() const {
  std::lock_guard lock(mu_);
  return stop_.get_token();
}

bool Scheduler::Busy() const {
  std::shared_ptr<CronRunner> runner;
  {
    std::lock_guard lock(mu_);
    runner = runner_;
  }
  return runner && runner->Busy();
}

std::map<std::string, std::string> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  if (entries_.empty()) return out;
  base::Time now = clock_->Now();
  std::vector<CronRunner::Entry> listed = runner_->Entries();
  for (const auto& [name, ids] : entries_) {
    base::Time best;
    bool found = false;
    for (const CronRunner::Entry& e : listed) {
      if (std::find(ids.begin(), ids.end(), e.ID) == ids.end()) continue;
      // Keeps the earliest future run across the name's schedules: at 10:00, candidates 12:00 and
      // 11:00 yield 11:00.
      if (e.Next.After(now) && (!found || e.Next < best)) {
        best = e.Next;
        found = true;
      }
    }
    out[name] = found ? location_.In(best).Format(base::kLayoutDateTime) : "never";
  }
  return out;
}

// Stricter than Add: one unparsable part rejects the whole expression. Blank parts between
// semicolons are ignored in both.
bool IsValidScheduleExpression(std::string_view expression) {
  if (base::TrimSpace(expression).empty()) return false;
  for (const std::string& raw : base::Split(expression, ";")) {
    std::string part = base::TrimSpace(raw);
    if (part.empty()) continue;
    if (!ParseCronExpression(part, Location::Local())) return false;
  }
  return true;
}

}  // namespace brennix::backup
