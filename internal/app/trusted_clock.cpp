/*
 * Turns server time texts into a correction of the local clock and answers what time it is from
 * that. A text is parsed and checked against the stored synchronisation time, the outcome is saved
 * to the configuration file, and the saved values are then copied into the App's memory under mu.
 * Reading the time uses only that copy and the local clock. The free functions take the local
 * instant as an argument, so they need no App and no lock.
 */
#include "internal/app/trusted_clock.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/app/app.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/logger/logger.h"

namespace brennix::app {

using base::Result;
using base::Time;

Result<Time> parseServerTime(std::string_view text) { return base::ParseRFC3339(text); }

namespace {

// Blank or unparsable text counts as no synchronisation at all, so a damaged value neither holds
// the clock nor reports a rollback.
std::optional<Time> StoredSyncTime(std::string_view synced_at) {
  auto t = base::ParseRFC3339(base::TrimSpace(synced_at));
  if (!t) return std::nullopt;
  return *t;
}

// A server's text for the log: quoted with escapes and kept short.
std::string Quoted(std::string_view text) {
  // The replace handler puts a substitute character for invalid UTF-8; the default handler would
  // throw while a warning is being written.
  return nlohmann::json(base::TruncateUTF8(text, 64))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Time TrustedTimeOf(const config::LicenseConfig& license, Time local_now) {
  // No accepted server time gives an offset beyond the limit: a larger stored one is damage, and
  // shifting the clock by it would be as wrong as overflowing.
  const int64_t offset = license.ServerTimeOffsetSeconds;
  // Both bounds are compared directly because the smallest int64_t has no positive counterpart,
  // and the check must come before the offset becomes a duration.
  const bool believable =
      offset >= -kMaxServerClockOffsetSeconds && offset <= kMaxServerClockOffsetSeconds;
  Time t = believable ? local_now + std::chrono::seconds(offset) : local_now;
  // With an offset of 3 hours and a stored time of 13:00, a local clock reading 09:00 gives 13:00,
  // not 12:00. The answer stays there until local time plus offset passes it.
  if (auto stored = StoredSyncTime(license.ServerTimeSyncedAt); stored && stored->After(t)) {
    return *stored;
  }
  return t;
}

std::optional<ServerClockUpdate> ServerClockFromReply(std::string_view text, Time local_now,
                                                      std::string_view stored_synced_at) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  auto server = parseServerTime(trimmed);
  if (!server) {
    logger::Warn("服务端时间格式无法识别（%s），已忽略本次对时", Quoted(trimmed));
    return std::nullopt;
  }
  // The cast cuts toward zero, so a server 1.9 seconds ahead gives 1 and one 1.9 seconds behind
  // gives -1.
  const int64_t offset =
      std::chrono::duration_cast<std::chrono::seconds>(server->Sub(local_now)).count();
  if (offset > kMaxServerClockOffsetSeconds || offset < -kMaxServerClockOffsetSeconds) {
    logger::Warn("服务端时间与本机时间偏差过大（%d 秒），已忽略本次对时", offset);
    return std::nullopt;
  }
  ServerClockUpdate update;
  update.offset_seconds = offset;
  const std::optional<Time> stored = StoredSyncTime(stored_synced_at);
  // Compared with the stored time, not the new server time. With 10:11 stored, a local 10:00 is
  // before 10:01 and counts as set back; with 10:10 stored it does not.
  update.rollback = stored && local_now.Before(*stored - kClockRollbackTolerance);
  // The synchronisation time only ever moves forward.
  update.synced_at = (stored && stored->After(*server) ? *stored : server->UTC()).FormatRFC3339();
  return update;
}

Result<config::LicenseConfig> SaveServerClock(const std::string& cfg_path,
                                              const ServerClockUpdate& update) {
  // The edit starts from the configuration that Update hands in and changes only the clock keys,
  // so other settings in it are kept.
  auto saved = config::Update(cfg_path, [&](config::Config c) -> Result<config::Config> {
    c.License.ServerTimeOffsetSeconds = update.offset_seconds;
    c.License.ServerTimeSyncedAt = update.synced_at;
    if (update.rollback) c.License.ClockRollbackDetected = true;
    return c;
  });
  if (!saved) return base::Fail(saved.error());
  return saved->License;
}

}  // namespace brennix::app

// ---- The App's trusted clock ------------------------------------------------------------------

namespace brennix::app {

const base::Clock& App::localClock() const {
  return hooks_.clock ? *hooks_.clock : base::SystemClock();
}

Time App::trustedNow() const {
  std::shared_lock lock(mu);
  return trustedNowLocked();
}

// The caller must already hold mu. Calling trustedNow there instead would lock mu twice in one
// thread, which std::shared_mutex does not allow.
Time App::trustedNowLocked() const { return TrustedTimeOf(cfg.License, localClock().Now()); }

void App::RecordServerTime(const std::string& server_time) { recordServerTime(server_time); }

void App::recordServerTime(const std::string& server_time) {
  // Taken before the lock, so time spent waiting for mu does not enter the offset.
  const Time local_now = localClock().Now();
  std::string stored;
  {
    // Held only for the copy: persistServerClock locks mu exclusively later and would block on a
    // shared lock still held here.
    std::shared_lock lock(mu);
    stored = cfg.License.ServerTimeSyncedAt;
  }
  auto update = ServerClockFromReply(server_time, local_now, stored);
  if (!update) return;
  if (auto err = persistServerClock(update->offset_seconds, update->synced_at, update->rollback);
      err) {
    logger::Warn("保存对时信息失败: %v", err);
  }
  // Reported even when the save failed, since the finding itself does not depend on the file.
  if (update->rollback) logger::Warn("检测到本机时钟被回拨，继续使用上次对时后的可信时间");
}

base::Error App::persistServerClock(int64_t offset_seconds, const std::string& synced_at,
                                    bool rollback) {
  // The file first, under the store's locks only; then the copy in memory under ours.
  auto saved = SaveServerClock(
      cfgPath, {.offset_seconds = offset_seconds, .synced_at = synced_at, .rollback = rollback});
  if (!saved) return saved.error();
  std::unique_lock lock(mu);
  // Copied from the saved section and not from the arguments, so a rollback flag already set in
  // the file also reaches memory when this call passes false.
  cfg.License.ServerTimeOffsetSeconds = saved->ServerTimeOffsetSeconds;
  cfg.License.ServerTimeSyncedAt = saved->ServerTimeSyncedAt;
  cfg.License.ClockRollbackDetected = saved->ClockRollbackDetected;
  return {};
}

}  // namespace brennix::app
