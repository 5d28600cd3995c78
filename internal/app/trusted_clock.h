// The trusted clock: the local clock corrected by the offset learned from the platform's server
// times, and never earlier than the latest server time accepted, so that windows, deadlines and
// time stamps do not move when somebody sets the machine's clock back. Its state is three keys of
// the configuration's license section; the App keeps the in-memory copy and the file in step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"

namespace brennix::app {

// Server times further from the local clock than this are not believed.
inline constexpr int64_t kMaxServerClockOffsetSeconds = 48 * 3600;
// The local clock counts as set back once it is this far behind the last accepted server time.
inline constexpr base::Duration kClockRollbackTolerance = std::chrono::minutes(10);

// A server time as the platform sends it. Only a full RFC 3339 time with a time of day and a zone
// is accepted (a fraction is allowed): a date alone or a time without a zone would count as
// midnight or as UTC and shift every time stamp by up to a day.
base::Result<base::Time> parseServerTime(std::string_view text);

// The trusted time for the clock state in license at the local instant local_now: local_now plus
// the offset, or the last accepted server time when that is later. A stored offset beyond
// kMaxServerClockOffsetSeconds (never saved by this program) counts as none.
base::Time TrustedTimeOf(const config::LicenseConfig& license, base::Time local_now);

// What one accepted server time changes in the clock state.
struct ServerClockUpdate {
  int64_t offset_seconds = 0;  // server minus local, whole seconds toward zero
  std::string synced_at;       // the latest accepted server time, RFC 3339 in whole seconds
  bool rollback = false;       // the local clock was found set back
};

// Learns from one server time text received at the local instant local_now, given the stored
// synchronisation time. Empty, unparsable and too distant server times give nothing (the last
// two are logged).
std::optional<ServerClockUpdate> ServerClockFromReply(std::string_view text, base::Time local_now,
                                                      std::string_view stored_synced_at);

// Writes the clock state into the configuration file at cfg_path through the configuration
// store, and gives the license section as saved. The rollback flag is only ever set, never
// cleared.
base::Result<config::LicenseConfig> SaveServerClock(const std::string& cfg_path,
                                                    const ServerClockUpdate& update);

}  // namespace brennix::app
