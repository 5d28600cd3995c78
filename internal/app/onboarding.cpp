// The first-run wizard in the backend: its state in the configuration, skipping it, the preflight
// (service, cache directory, storage targets, with every configured secret hidden), and the
// first-backup verification, which runs a real full backup and accepts it only once the file is
// stored, listed with its checksum sidecar and recorded by the platform service.
#include "internal/app/onboarding.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/app/app.h"
#include "internal/base/error_cause.h"
#include "internal/base/saturate.h"
#include "internal/base/strings.h"
#include "internal/fsutil/fsutil.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/storage/metadata.h"

namespace brennix::app {

namespace {

using onboarding::PreflightCheck;

constexpr int64_t kMiB = 1048576;
// Takes effect when the configured minimum is below 1, so zero or a negative value can't switch
// the check off.
constexpr int64_t kDefaultCacheMinFreeMB = 1024;

// Ignores case and outer spaces. Mode "both" counts, because it uses platform storage too.
bool PlatformMode(const std::string& mode) {
  const std::string m = base::ToLower(base::TrimSpace(mode));
  return m == "platform" || m == "both";
}

PreflightCheck Check(const char* code, const char* name, std::string_view status,
                     std::string summary, std::string detail = "", std::string action = "") {
  return PreflightCheck{
      code, name, std::string(status), std::move(summary), std::move(detail), std::move(action)};
}

// The storage's metadata, or nothing when it carries none.
const storage::MetadataCarrier* MetadataOf(const storage::Storage& s) {
  return dynamic_cast<const storage::MetadataCarrier*>(&s);
}

}  // namespace

nlohmann::ordered_json ToJSON(const OnboardingState& s) {
  return nlohmann::ordered_json{{"status", s.Status},
                                {"firstBackupVerifiedAt", s.FirstBackupVerifiedAt},
                                {"completed", s.Completed}};
}

// ---- Helpers of the verification ----------------------------------------------------------------

bool firstBackupReadyForReport(bool backup_succeeded, int64_t total_bytes, bool uploaded,
                               bool object_listed, bool checksum_found) {
  // The evidence for telling the platform service about a backup. One missing piece blocks the
  // report, and so does a successful run of zero bytes.
  return backup_succeeded && total_bytes > 0 && uploaded && object_listed && checksum_found;
}

std::vector<backup::BackupStorageResult> firstBackupStorageResults(
    const std::string& storage_mode, const std::vector<backup::BackupStorageResult>& results) {
  // Where platform storage is in use, a copy in the local fallback or in a configured target must
  // not complete the wizard.
  const bool platform_only = storage_mode == "platform" || storage_mode == "both";
  std::vector<backup::BackupStorageResult> kept;
  for (const auto& r : results) {
    // A copy without an object key couldn't be looked up in a listing later, so it isn't kept as
    // evidence.
    if (r.Status != "success" || r.FileSize <= 0 || base::TrimSpace(r.ObjectKey).empty()) continue;
    if (platform_only && r.Role != storage::kRolePlatformManaged) continue;
    kept.push_back(r);
  }
  return kept;
}

std::string firstBackupStorageTargetKey(const std::string& role, const std::string& pool_key,
                                        const std::string& storage_type, const std::string& bucket,
                                        const std::string& region, const std::string& endpoint,
                                        const std::string& prefix) {
  // A NUL between the fields keeps them apart: without it, bucket "ab" with region "c" would equal
  // bucket "a" with region "bc". The string is built by count because the literal "\0" would come
  // out empty.
  const std::string sep(1, '\0');
  const std::string pool = base::TrimSpace(pool_key);
  // A pool key identifies the target by itself, so differences in endpoint or prefix between a
  // listing and a backup result don't break the match. Both sides must go through this function.
  if (!pool.empty()) return role + sep + "pool:" + pool;
  return base::Join({base::TrimSpace(role), base::TrimSpace(pool_key),
                     base::TrimSpace(storage_type), base::TrimSpace(bucket),
                     base::TrimSpace(region), base::TrimSpace(endpoint), base::TrimSpace(prefix)},
                    sep);
}

base::Context withBackupReportSuppressed(const base::Context& ctx) {
  // RunFirstBackupVerification sends the report itself once the stored copies are confirmed, so
  // the backup it starts carries this mark.
  return base::WithValue(ctx, backupReportContextKey, true);
}

std::vector<backup::BackupStorageResult> resultStorageResults(const BackupRunResult& r) {
  // A run that ended without an engine result has no copies, which the verification then treats as
  // not uploaded.
  if (!r.raw) return {};
  return r.raw->StorageResults;
}

// ---- Preflight ----------------------------------------------------------------------------------

std::vector<std::string> preflightSecrets(const config::Config& c) {
  // A new secret in the configuration has to be added here, or an error text that quotes it would
  // reach the wizard unmasked. Unset values go in as empty strings.
  std::vector<std::string> out = {c.License.DeviceToken, c.Backup.EncryptionKey,
                                  c.Backup.EncryptionKeyPrevious};
  for (const auto& s : c.Source.Items) out.push_back(s.Password);
  for (const auto& t : c.Storage.Targets) {
    out.push_back(t.AccessKey);
    out.push_back(t.SecretKey);
  }
  // Channel addresses count as secrets, since a webhook URL often carries its token in the path or
  // query.
  for (const auto& ch : c.Alert.Channels) out.push_back(ch.URL);
  return out;
}

std::string normalizeOnboardingPath(const std::string& path) {
  // A path that can't be made absolute is used as given, so the error comes from the later
  // operation on it.
  return platform::AbsPath(path).value_or(path);
}

base::Result<int64_t> availableOnboardingBytes(const std::string& path) {
  return fsutil::AvailableBytes(normalizeOnboardingPath(path));
}

// Goes from cheap to specific and stops at the first failure: configured, creatable, writable,
// enough space. Later steps rely on the earlier ones, as the probe needs the directory to exist.
PreflightCheck onboardingCacheCheck(const config::BackupConfig& backup,
                                    const FreeSpaceFunc& free_space) {
  constexpr const char* kCode = "cache";
  constexpr const char* kName = "缓存目录";
  const std::string dir = base::TrimSpace(backup.CacheDir);
  if (dir.empty()) {
    return Check(kCode, kName, onboarding::PreflightFail, "未配置缓存目录", "",
                 "请配置可写的本地缓存目录。");
  }
  if (auto err = platform::MkdirAll(dir, 0755)) {
    return Check(kCode, kName, onboarding::PreflightFail, "缓存目录无法创建", err.message(),
                 "检查路径和当前用户权限。");
  }
  {
    // Creating a real file tests what a backup needs. Permission bits alone wouldn't show a
    // Windows access list or a read-only volume.
    auto probe = platform::CreateTempFile(dir, ".brennix-preflight-", "", 0600);
    if (!probe) {
      return Check(kCode, kName, onboarding::PreflightFail, "缓存目录不可写",
                   probe.error().message(), "授予客户端和 SYSTEM 写入权限。");
    }
    // The probe is closed and removed when it goes out of scope here.
  }
  // The injected function takes precedence when set; otherwise the disk is asked.
  auto free = free_space ? free_space(dir) : availableOnboardingBytes(dir);
  // An unreadable figure is no proof of a full disk, so it warns and leaves the decision to the
  // user.
  if (!free) {
    return Check(kCode, kName, onboarding::PreflightWarning, "缓存目录可写，但无法读取剩余空间",
                 free.error().message(), "首次备份前人工确认磁盘空间。");
  }
  const int64_t min_mb = backup.CacheMinFreeMB < 1 ? kDefaultCacheMinFreeMB : backup.CacheMinFreeMB;
  // Rounded down and used for the texts alone; the comparison below is in bytes. With a minimum of
  // 1024 MB, one byte too few fails and is shown as 1023 MB.
  const int64_t free_mb = *free / kMiB;
  // Compared in megabytes: the minimum times 1 MiB could overflow for an absurd setting.
  if (*free < kMiB * std::min<int64_t>(min_mb, INT64_MAX / kMiB)) {
    return Check(kCode, kName, onboarding::PreflightFail,
                 fmt::format("缓存空间不足：可用 {} MB，至少需要 {} MB", free_mb, min_mb), "",
                 "清理磁盘空间或更换缓存目录。");
  }
  return Check(kCode, kName, onboarding::PreflightPass,
               fmt::format("目录可写，可用空间 {} MB", free_mb));
}

PreflightCheck onboardingStorageCheck(
    const base::Context& ctx, const std::vector<std::shared_ptr<storage::Storage>>& storages,
    const std::string& storage_mode) {
  constexpr const char* kCode = "storage";
  constexpr const char* kName = "备份存储";
  const bool platform_mode = PlatformMode(storage_mode);
  std::vector<std::string> failures;
  int reachable = 0;
  int platform = 0;
  int fallback = 0;
  for (const auto& s : storages) {
    // The timeout starts afresh for each storage, so one that hangs doesn't use up the time of the
    // next. Cancelling the caller's context still reaches the pings.
    auto [ping_ctx, cancel] = base::WithTimeout(ctx, kPreflightPingTimeout);
    base::Error err = s->Ping(ping_ctx);
    cancel();
    if (err) {
      // A failure is noted and the loop goes on, so the result can tell a partial outage from a
      // total one.
      failures.push_back(fmt::format("{}: {}", s->Type(), err.message()));
      continue;
    }
    ++reachable;
    if (const auto* carrier = MetadataOf(*s)) {
      const std::string role = carrier->StorageMeta().Role;
      if (role == storage::kRolePlatformManaged) ++platform;
      if (role == storage::kRoleLocalFallback) ++fallback;
    } else if (platform_mode) {
      // A storage without metadata can't state its role. In a platform mode it is taken for
      // platform storage, which keeps it from causing the fallback warning below.
      ++platform;
    }
  }
  const int failed = static_cast<int>(failures.size());
  // Has to come before the test for zero reachable storages, which an empty list would also meet,
  // with the wrong advice.
  if (storages.empty()) {
    return Check(kCode, kName, onboarding::PreflightFail, "没有可用存储目标", "",
                 "请先配置至少一个存储目标。");
  }
  if (reachable == 0) {
    return Check(kCode, kName, onboarding::PreflightFail, "所有存储目标连接失败",
                 base::Join(failures, "; "), "检查网络、地址和存储凭据后重试。");
  }
  // One failure among three gives a warning with the counts 2 and 1, not a failed check, because a
  // backup could still be stored.
  if (failed > 0) {
    return Check(kCode, kName, onboarding::PreflightWarning,
                 fmt::format("{} 个存储可用，{} 个连接失败", reachable, failed),
                 base::Join(failures, "; "), "建议修复失败目标后再执行首次备份。");
  }
  // Reached when every ping succeeded. A working fallback alone would look healthy, yet
  // firstBackupStorageResults wouldn't accept its copies in these modes.
  if (platform_mode && platform == 0 && fallback > 0) {
    return Check(kCode, kName, onboarding::PreflightWarning, "本地兜底存储可用，但平台存储尚未连接",
                 "", "请检查平台存储配置，确认云端存储目标可用后再执行首次备份。");
  }
  return Check(kCode, kName, onboarding::PreflightPass,
               fmt::format("{} 个存储目标连接正常", reachable));
}

PreflightCheck App::onboardingServiceCheck() {
  constexpr const char* kCode = "service";
  constexpr const char* kName = "Windows 服务";
  const std::string name = kOnboardingServiceName;
  // Without a hook the service counts as not installed. Both service findings are warnings, since
  // the wizard can go on without it.
  if (!hooks_.preflightServiceInstalledHook || !hooks_.preflightServiceInstalledHook(name)) {
    return Check(kCode, kName, onboarding::PreflightWarning, "备份服务尚未安装", "",
                 "完成向导后安装 Windows 服务，GUI 配置仍可继续。");
  }
  if (!hooks_.preflightServiceRunningHook || !hooks_.preflightServiceRunningHook(name)) {
    return Check(kCode, kName, onboarding::PreflightWarning, "备份服务已安装但未运行", "",
                 "首次配置完成后启动服务。");
  }
  return Check(kCode, kName, onboarding::PreflightPass, "备份服务已安装并运行");
}

onboarding::PreflightSummary App::RunOnboardingPreflight(const base::Context& op_ctx) {
  config::Config c;
  StorageList list;
  {
    // Configuration and storages are copied under one lock, so they belong together. The lock is
    // gone before the pings and disk access, which may take long and would hold up writers.
    std::shared_lock lock(mu);
    c = cfg;
    list = storages;
  }
  const std::vector<std::string> secrets = preflightSecrets(c);
  std::vector<PreflightCheck> checks = {
      onboardingServiceCheck(),
      onboardingCacheCheck(c.Backup, hooks_.preflightFreeSpaceHook),
      onboardingStorageCheck(op_ctx, list, c.Storage.Mode),
  };
  // Masked here, after the checks have run, because the error text of a backend may quote an
  // address or a credential that the check itself can't recognise.
  for (auto& check : checks) {
    check.Summary = onboarding::RedactPreflightText(check.Summary, secrets);
    check.Detail = onboarding::RedactPreflightText(check.Detail, secrets);
    check.Action = onboarding::RedactPreflightText(check.Action, secrets);
  }
  return onboarding::SummarizePreflight(checks);
}

// ---- State, skipping, discovery and the recommendation ------------------------------------------

OnboardingState App::GetOnboardingState() const {
  const config::Config c = Cfg();
  return OnboardingState{c.Onboarding.Status, c.Onboarding.FirstBackupVerifiedAt,
                         c.Onboarding.Completed()};
}

// The setter is applied to the configuration as it is on disk at that moment, not to the copy in
// memory. The order is configOpMu, then the file, then mu, so mu isn't held during file access.
base::Error App::saveOnboardingSection(const std::function<void(config::OnboardingConfig&)>& set) {
  // Serialised with the other configuration changes, so that a reload running beside it cannot
  // put back the section as it was before.
  std::lock_guard op(configOpMu);
  auto saved = config::Update(cfgPath, [&](config::Config latest) -> base::Result<config::Config> {
    set(latest.Onboarding);
    return latest;
  });
  // A failed save returns before memory is touched, so the wizard can't appear finished on the
  // strength of a state that a restart would lose.
  if (!saved) return saved.error();
  std::unique_lock lock(mu);
  // Only this section is taken over. Other edits found in the file are not brought into the
  // running app by this path.
  cfg.Onboarding = saved->Onboarding;
  return {};
}

base::Error App::SkipOnboarding() {
  // The time of an earlier verification is left as it is.
  return saveOnboardingSection([](config::OnboardingConfig& o) { o.Status = "skipped"; });
}

base::Result<std::vector<onboarding::SQLInstanceCandidate>> App::DiscoverSQLInstances() {
  if (hooks_.instanceSources) return onboarding::DiscoverLocalSQLInstances(*hooks_.instanceSources);
  return onboarding::DiscoverLocalSQLInstances();
}

onboarding::BackupPolicyRecommendation App::RecommendBackupPolicy(int64_t size_bytes,
                                                                  int64_t full_duration_ms,
                                                                  int64_t remaining_quota_mb) {
  // The duration arrives as a bare int64 count; the conversion saturates so that a huge value
  // can't overflow.
  return onboarding::RecommendPolicy(
      size_bytes, base::SaturatedDuration(std::chrono::milliseconds(full_duration_ms)),
      remaining_quota_mb);
}

// ---- First-backup verification ------------------------------------------------------------------

std::pair<bool, bool> App::verifyFirstBackupObjects(
    const base::Context& op_ctx, const backup::BackupResult* result,
    const std::vector<backup::BackupStorageResult>& kept, FirstBackupListings& listings) {
  // The pair is listed, then checksum found. Without a result or a kept copy there is nothing to
  // look up, so the storages aren't listed.
  if (result == nullptr || kept.empty()) return {false, false};
  // The backups have finished before the first call, so one set of listings serves the later runs
  // too. The caller passes the same object each time.
  if (!listings.listed) {
    StorageList list;
    std::string prefix;
    {
      std::shared_lock lock(mu);
      list = storages;
      prefix = cfg.Storage.Prefix;
    }
    for (const auto& s : list) {
      storage::StorageMeta meta;
      if (const auto* carrier = MetadataOf(*s)) meta = carrier->StorageMeta();
      // Named as the engine names the copies it stores there.
      const std::string type = meta.StorageType.empty() ? s->Type() : meta.StorageType;
      storage::ListResult got = s->List(op_ctx, prefix);
      // A storage that can't be listed adds no keys, so copies stored there remain unconfirmed
      // instead of being assumed present.
      if (got.err) continue;
      auto& keys = listings.keys[firstBackupStorageTargetKey(
          meta.Role, meta.PoolKey, type, meta.Bucket, meta.Region, meta.Endpoint, meta.Prefix)];
      for (const auto& f : got.files) keys.insert(f.Key);
    }
    // Set even when a listing failed, so the storages aren't asked again for the next run.
    listings.listed = true;
  }
  bool listed = false;
  for (const auto& r : kept) {
    auto it = listings.keys.find(firstBackupStorageTargetKey(
        r.Role, r.PoolKey, r.StorageType, r.Bucket, r.Region, r.Endpoint, r.Prefix));
    // The key is looked up in the listing of the target that reported it. The same name in another
    // storage is no proof.
    if (it == listings.keys.end() || !it->second.contains(r.ObjectKey)) continue;
    listed = true;
    // Backup and sidecar must be in the same storage. A copy that lacks its sidecar is remembered
    // as listed while the search goes on for a complete one.
    if (it->second.contains(r.ObjectKey + ".sha256")) return {true, true};
  }
  return {listed, false};
}

std::pair<onboarding::VerificationResult, base::Error> App::RunFirstBackupVerification(
    const base::Context& op_ctx) {
  // The data sources are all backed up before the first one is verified, so a failed source
  // doesn't keep a later one from completing the wizard.
  const std::vector<BackupRunResult> runs = BackupNowDetailed(withBackupReportSuppressed(op_ctx));
  if (runs.empty()) {
    return {{false, std::string(onboarding::kStageBackup), "尚未配置可执行的数据源"},
            base::Error::New("未配置数据源")};
  }
  std::string mode;
  {
    std::shared_lock lock(mu);
    mode = effectiveStorageMode();
  }
  FirstBackupListings listings;
  onboarding::VerificationResult last;
  for (const auto& run : runs) {
    const auto kept = firstBackupStorageResults(mode, resultStorageResults(run));
    // Points into runs, which is const and outlives the loop.
    const backup::BackupResult* engine_result = run.raw ? &*run.raw : nullptr;
    const auto [listed, checksum] = verifyFirstBackupObjects(op_ctx, engine_result, kept, listings);
    const bool uploaded = !kept.empty();
    const bool succeeded = run.Status == "success";

    // Starts as an error, so a run whose evidence is incomplete counts as unreported without a
    // request being made.
    base::Error report_err = base::Error::New("备份文件尚未通过存储验证，未上报服务端");
    if (engine_result != nullptr &&
        firstBackupReadyForReport(succeeded, run.TotalBytes, uploaded, listed, checksum)) {
      report_err = reportBackupResultSync(engine_result, "", "manual");
    }
    last = onboarding::VerifyFirstBackup(succeeded, run.TotalBytes, uploaded, listed, checksum,
                                         !report_err);
    // At other stages the message already names the real cause. The prepared error above would
    // only hide it.
    if (last.Stage == onboarding::kStageReport && report_err) {
      // One sentence for the wizard; the chain goes to the log.
      logger::Warn("服务端备份记录确认失败: %v", report_err);
      last.Message = "服务端未能确认备份记录，" + base::ExplainError(report_err).text;
    }
    // The first run that passes ends the loop; otherwise last keeps the outcome of the final run
    // for the error below.
    if (!last.Success) continue;

    const std::string verified_at = localClock().Now().UTC().Format("2006-01-02T15:04:05Z07:00");
    if (auto err = saveOnboardingSection([&](config::OnboardingConfig& o) {
          o.Status = "completed";
          o.FirstBackupVerifiedAt = verified_at;
        })) {
      // The backup is good, but the wizard would start again after a restart, so this is returned
      // as a failure at the last stage.
      return {{false, std::string(onboarding::kStageReport), "首次备份成功，但向导状态保存失败"},
              err};
    }
    // Comes after the state is saved, so a suggestion follows only a completed verification.
    maybeSuggestPolicyAfterFullBackup(engine_result);
    return {last, {}};
  }
  // Gives the user a sentence even when the failed stage supplied no text.
  if (base::TrimSpace(last.Message).empty()) {
    last = {false, std::string(onboarding::kStageBackup), "首次备份未通过验证"};
  }
  return {last, base::Error::New("首次备份验证失败: " + last.Message)};
}

}  // namespace brennix::app
