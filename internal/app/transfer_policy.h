// The transfer policy: the upload bandwidth limit and the daily backup window, shown to the user
// interface as one record with a readable summary and saved together.
#pragma once

#include <cstdint>
#include <string>

#include "nlohmann/json.hpp"

namespace brennix::app {

struct TransferPolicy {
  int64_t BandwidthLimitMbps = 0;  // brought into 0..10000
  std::string WindowStart;         // as stored
  std::string WindowEnd;
  bool WindowEnforced = false;
  bool InWindow = true;  // true without a window or with one spanning the whole day
  // The next opening, local "YYYY-MM-DD HH:MM"; only outside a window that is not enforced.
  std::string NextWindowAt;
  std::string Summary;
};

nlohmann::ordered_json ToJSON(const TransferPolicy& p);

}  // namespace brennix::app
