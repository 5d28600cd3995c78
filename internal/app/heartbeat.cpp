// The heartbeat: the backend tells the platform it is alive every 5 minutes (backing off to an
// hour while the platform does not answer) and takes from the answer the server's time, a
// reissued device credential, the storage figures and update notices.
#include <chrono>
#include <utility>

#include "internal/app/app.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/base/version.h"
#include "internal/config/store.h"
#include "internal/logger/logger.h"
#include "internal/platform/host.h"

namespace brennix::app {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kHeartbeatInterval = 5min;
constexpr base::Duration kHeartbeatMaxBackoff = 60min;
constexpr std::chrono::milliseconds kPlatformRequestTimeout = 30s;
// What the platform is told about this client.
constexpr const char* kHeartbeatOS = "Windows";
constexpr const char* kHeartbeatClientKind = "win10";

// The address without user information and fragment (a scheme's "//" marks an authority).
std::string StripUserAndFragment(std::string address) {
  if (size_t hash = address.find('#'); hash != std::string::npos) address.resize(hash);
  size_t scheme = address.find("://");
  if (scheme == std::string::npos) return address;
  size_t host = scheme + 3;
  size_t end = address.find_first_of("/?", host);
  size_t at = address.rfind('@', end == std::string::npos ? address.size() : end);
  if (at != std::string::npos && at >= host) address.erase(host, at + 1 - host);
  return address;
}

}  // namespace

base::Duration heartbeatBackoff(int failures) {
  if (failures <= 0) return kHeartbeatInterval;
  // 10, 20, 40 minutes, then the cap however long the platform stays away.
  if (failures >= 4) return kHeartbeatMaxBackoff;
  const base::Duration wait = kHeartbeatInterval * (int64_t{1} << failures);
  return wait < kHeartbeatMaxBackoff ? wait : kHeartbeatMaxBackoff;
}

std::string formatPlatformEndpointError(const std::string& endpoint, const base::Error& err) {
  std::string address = base::TrimSpace(endpoint);
  if (!err) return address;
  const std::string text = base::TrimSpace(err.message());
  if (address.empty()) return text;
  // A parsed address loses its user information and fragment; so does one the parser refuses
  // that still carries them, since the text goes to the log.
  address = StripUserAndFragment(address);
  if (text.empty()) return address;
  return address + " -> " + text;
}

void App::startHeartbeat() {
  {
    std::shared_lock lock(mu);
    if (cfg.License.DeviceToken.empty() || cfg.License.ServerURL.empty()) return;
  }
  base::Context loop_ctx = base::Context::Background();
  {
    std::lock_guard hb(hbMu);
    if (hbCancel) hbCancel();
    auto [child, cancel_child] = base::WithCancel(ctx);
    loop_ctx = child;
    hbCancel = cancel_child;
  }
  wg.Go([this, loop_ctx] { heartbeatLoop(loop_ctx); });
  logger::Info("心跳上报已启动 (基础间隔 5 分钟)");
}

void App::RestartHeartbeat() { startHeartbeat(); }

void App::heartbeatLoop(const base::Context& loop_ctx) {
  if (hooks_.heartbeatStartedHook) hooks_.heartbeatStartedHook();
  {
    std::stop_source ended;
    auto on_done = loop_ctx.OnDone([&ended] { ended.request_stop(); });
    auto beat = [&] {
      return hooks_.heartbeatSender ? hooks_.heartbeatSender(*this, loop_ctx)
                                    : sendHeartbeat(loop_ctx);
    };
    int failures = beat() ? 0 : 1;
    // Each wait is measured from the end of the beat before, on the injected clock.
    while (
        sleeper().SleepUntil(localClock().Now() + heartbeatBackoff(failures), ended.get_token())) {
      if (beat()) {
        failures = 0;
        continue;
      }
      ++failures;
      logger::Debug("心跳退避，下次间隔: %v", base::FormatDuration(heartbeatBackoff(failures)));
    }
  }
  if (hooks_.heartbeatStoppedHook) hooks_.heartbeatStoppedHook();
}

bool App::sendHeartbeat(const base::Context& op_ctx) {
  std::string server;
  std::string token;
  std::string key;
  {
    std::shared_lock lock(mu);
    server = cfg.License.ServerURL;
    token = cfg.License.DeviceToken;
    key = cfg.Backup.EncryptionKey;
  }
  client::ClientOptions options;
  options.timeout = kPlatformRequestTimeout;
  client::Client c = client::Client::New(server, options);
  c.SetDeviceToken(token);
  c.SetFingerprint(machineID);
  auto host = platform::Hostname();
  const std::string hostname = host ? *host : std::string();
  const std::string endpoint = base::TrimRight(base::TrimSpace(server), "/") + "/v1/heartbeat";

  auto answer = c.HeartbeatWithClientKind(op_ctx, machineID, std::string(base::kProgramVersion),
                                          hostname, kHeartbeatOS, key, kHeartbeatClientKind);
  if (!answer) {
    logger::Debug("后台心跳上报失败: %s", formatPlatformEndpointError(endpoint, answer.error()));
    return false;
  }
  const client::HeartbeatResult& r = *answer;
  recordServerTime(r.server_time);

  const std::string reissued = base::TrimSpace(r.device_token);
  if (!reissued.empty() && reissued != token) {
    if (auto err = persistUpgradedDeviceToken(reissued)) {
      logger::Warn("保存换发的设备凭据失败: %v", err);
    } else {
      logger::Info("设备凭据已换发为带类型标识的新凭据");
    }
  }

  {
    // The order of a configuration change, so that this never lands inside an edit's reload.
    std::lock_guard op(configOpMu);
    std::unique_lock lock(mu);
    auto& s = cfg.Storage;
    if (r.storage_quota_mb > 0) s.QuotaMB = r.storage_quota_mb;
    s.StorageUsedMB = r.storage_used_mb;
    if (!r.storage_plan.empty()) s.StoragePlan = r.storage_plan;
    if (!base::TrimSpace(r.storage_mode).empty()) {
      s.Mode = applyEntitlementStorageMode(s.Mode, r.storage_mode);
    }
    if (!r.storage_expires.empty()) s.StorageExpires = r.storage_expires;
  }

  if (r.update_available && r.update) {
    const client::UpdateInfo& u = *r.update;
    logger::Info("检测到新版本: %s", u.version);
    updater::ReleaseInfo release;
    release.Version = u.version;
    release.URL = u.download_url;
    release.SHA256 = u.checksum_sha256;
    release.Changelog = u.release_notes;
    release.ForceUpdate = u.force;
    release.FileSize = u.file_size;
    release.SignatureURL = u.signature_url;
    notifyPendingUpdate(release);
  }
  return true;
}

base::Error App::persistUpgradedDeviceToken(const std::string& token) {
  const std::string t = base::TrimSpace(token);
  if (t.empty()) return {};
  auto saved = config::Update(cfgPath, [&](config::Config c) -> base::Result<config::Config> {
    c.License.DeviceToken = t;
    return c;
  });
  if (!saved) return saved.error();
  std::unique_lock lock(mu);
  cfg.License.DeviceToken = saved->License.DeviceToken;
  return {};
}

}  // namespace brennix::app
