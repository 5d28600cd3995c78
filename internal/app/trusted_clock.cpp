#include "internal/app/trusted_clock.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/logger/logger.h"

namespace brennix::app {

using base::Result;
using base::Time;

Result<Time> parseServerTime(std::string_view text) { return base::ParseRFC3339(text); }

namespace {

std::optional<Time> StoredSyncTime(std::string_view synced_at) {
  auto t = base::ParseRFC3339(base::TrimSpace(synced_at));
  if (!t) return std::nullopt;
  return *t;
}

// A server's text for the log: quoted with escapes and kept short.
std::string Quoted(std::string_view text) {
  return nlohmann::json(base::TruncateUTF8(text, 64))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Time TrustedTimeOf(const config::LicenseConfig& license, Time local_now) {
  Time t = local_now + std::chrono::seconds(license.ServerTimeOffsetSeconds);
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
  const int64_t offset =
      std::chrono::duration_cast<std::chrono::seconds>(server->Sub(local_now)).count();
  if (offset > kMaxServerClockOffsetSeconds || offset < -kMaxServerClockOffsetSeconds) {
    logger::Warn("服务端时间与本机时间偏差过大（%d 秒），已忽略本次对时", offset);
    return std::nullopt;
  }
  ServerClockUpdate update;
  update.offset_seconds = offset;
  const std::optional<Time> stored = StoredSyncTime(stored_synced_at);
  update.rollback = stored && local_now.Before(*stored - kClockRollbackTolerance);
  // The synchronisation time only ever moves forward.
  update.synced_at = (stored && stored->After(*server) ? *stored : server->UTC()).FormatRFC3339();
  return update;
}

Result<config::LicenseConfig> SaveServerClock(const std::string& cfg_path,
                                              const ServerClockUpdate& update) {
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
