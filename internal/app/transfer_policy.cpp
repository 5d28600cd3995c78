// The transfer policy: the bandwidth limit and the backup window as one record with a summary,
// and their validated save.
#include "internal/app/transfer_policy.h"

#include <fmt/format.h>

#include "internal/app/app.h"
#include "internal/base/strings.h"
#include "internal/config/window.h"

namespace brennix::app {

// ordered_json keeps the keys in the order written here; a plain json object would sort them by
// name.
nlohmann::ordered_json ToJSON(const TransferPolicy& p) {
  return nlohmann::ordered_json{
      {"bandwidthLimitMbps", p.BandwidthLimitMbps},
      {"windowStart", p.WindowStart},
      {"windowEnd", p.WindowEnd},
      {"windowEnforced", p.WindowEnforced},
      {"inWindow", p.InWindow},
      {"nextWindowAt", p.NextWindowAt},
      {"summary", p.Summary},
  };
}

// Reads the configuration once into c, so the limit, the window and the summary describe the same
// state even if a save happens meanwhile.
TransferPolicy App::GetTransferPolicy() const {
  const config::Config c = Cfg();
  const config::BackupWindow w = c.Backup.EffectiveWindow();
  // The window is a wall-clock range of the local day.
  const base::Time now = trustedNow().Local();

  TransferPolicy p;
  // The limit is normalised on reading as well as on saving, because the file can hold a value
  // that never passed through SetTransferPolicy.
  p.BandwidthLimitMbps = config::NormalizeBandwidthLimitMbps(c.Backup.BandwidthLimitMbps);
  p.WindowStart = c.Backup.BackupWindowStart;
  p.WindowEnd = c.Backup.BackupWindowEnd;
  p.WindowEnforced = c.Backup.BackupWindowEnforced;
  p.InWindow = w.Allows(now);

  p.Summary = p.BandwidthLimitMbps > 0
                  ? fmt::format("备份传输限制为 {} Mbps。", p.BandwidthLimitMbps)
                  : std::string("未限制备份带宽，备份会使用可用带宽。");
  // Without a window, or with an all-day one, the summary ends after the bandwidth sentence and
  // NextWindowAt stays empty.
  if (!w.Enabled || w.AllDay) return p;
  p.Summary += fmt::format(" 定时备份只在 {}-{} 内执行", p.WindowStart, p.WindowEnd);
  if (p.InWindow) {
    p.Summary += "（当前在窗口内）。";
  } else if (p.WindowEnforced) {
    p.Summary += "（窗口外直接跳过，不补跑）。";
  } else {
    // The layout is written as a reference time: 2006 stands for the year, 01 the month, 02 the
    // day, 15:04 the hour and minute.
    p.NextWindowAt = base::FormatLocal(w.NextOpen(now), "2006-01-02 15:04");
    p.Summary += fmt::format("（窗口外，下次 {} 执行）。", p.NextWindowAt);
  }
  return p;
}

// Checks everything before it builds the edited copy, so a refused call changes nothing.
base::Error App::SetTransferPolicy(int64_t limit_mbps, const std::string& window_start,
                                   const std::string& window_end, bool enforced) {
  const std::string start = base::TrimSpace(window_start);
  const std::string end = base::TrimSpace(window_end);
  // True when exactly one of the two is blank after trimming.
  if (start.empty() != end.empty()) {
    return base::Error::New("备份时间窗口需要同时填写开始和结束时间，或都留空表示不限制");
  }
  if (!start.empty()) {
    if (!config::ParseClockMinutes(start).ok) {
      return base::Error::New("备份窗口开始时间格式不正确，请使用 HH:MM，例如 22:00");
    }
    if (!config::ParseClockMinutes(end).ok) {
      return base::Error::New("备份窗口结束时间格式不正确，请使用 HH:MM，例如 06:00");
    }
  }
  const config::Config before = Cfg();
  config::Config edited = before;
  edited.Backup.BandwidthLimitMbps = config::NormalizeBandwidthLimitMbps(limit_mbps);
  // The trimmed text is stored as typed, so "9:05" is not padded to "09:05".
  edited.Backup.BackupWindowStart = start;
  edited.Backup.BackupWindowEnd = end;
  edited.Backup.BackupWindowEnforced = enforced;
  return ApplyConfigEdit(&before, &edited);
}

}  // namespace brennix::app
