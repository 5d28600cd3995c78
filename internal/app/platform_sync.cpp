// Platform-managed storage and the configuration sync: the platform client the backend keeps,
// the platform's pools built as storages (with the upload credential merged in and a local
// fallback after them), and the loop that writes a changed platform configuration into the
// file, reloads, and takes the file back field by field when the reload fails.
#include <chrono>
#include <utility>

#include "internal/app/app.h"
#include "internal/app/deletion.h"
#include "internal/app/key_archive.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "internal/storage/cos/cos.h"
#include "internal/storage/kodo/kodo.h"
#include "internal/storage/local/local.h"
#include "internal/storage/oss/oss.h"
#include "internal/storage/s3/s3.h"
#include "pkg/crypto/crypto.h"

namespace brennix::app {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kConfigSyncInterval = 10min;
constexpr const char* kMachinePrefixBase = "tenants/default/machines/";
// Only this many leading characters of the device id go into a generated prefix.
constexpr size_t kMachinePrefixIDLength = 16;

// Both halves must be present and not blank; a pool with just one of them counts as having none
// and goes through the credential request.
bool HasCredentials(const client::PlatformStorage& p) {
  return !base::TrimSpace(p.access_key).empty() && !base::TrimSpace(p.secret_key).empty();
}

// The local mode after the platform's word; a platform that names none leaves the stored text
// exactly as it is (an untrimmed mode keeps the sync loop off).
std::string MergedMode(const std::string& local, const std::string& platform) {
  if (base::TrimSpace(platform).empty()) return local;
  return applyEntitlementStorageMode(local, platform);
}

}  // namespace

// ---- Plain functions
// ------------------------------------------------------------------------------

std::string machineStoragePrefix(const client::PlatformStorage& first_pool,
                                 const std::string& device_id) {
  // The platform's own prefix wins. Otherwise one is built from the device id, and an id shorter
  // than the limit is used whole, since substr clips the length.
  if (!first_pool.prefix.empty()) return first_pool.prefix;
  return kMachinePrefixBase + device_id.substr(0, kMachinePrefixIDLength);
}

// Pools with keys keep their order and come first. All pools without keys collapse into one at the
// end, built from the credential: keyless A, keyed B, keyless C gives B, then A with the
// credential's keys. Without a credential the keyless pools are dropped.
std::vector<client::PlatformStorage> mergeStorageCredentials(
    const std::vector<client::PlatformStorage>& pools, const client::UploadCredential* credential) {
  std::vector<client::PlatformStorage> out;
  const client::PlatformStorage* keyless = nullptr;
  for (const auto& p : pools) {
    if (HasCredentials(p)) {
      out.push_back(p);
    } else if (keyless == nullptr) {
      // Points into the caller's vector, which stays unchanged for the whole call. Only the first
      // keyless pool is remembered, as one credential makes one storage.
      keyless = &p;
    }
  }
  if (keyless != nullptr && credential != nullptr) {
    // Only the pool's key and name survive, so the storage is still recognised as that pool. Type,
    // place, keys and prefix come from the credential, because keys are valid only for the bucket
    // they were issued for.
    client::PlatformStorage merged;
    merged.pool_key = keyless->pool_key;
    merged.pool_name = keyless->pool_name;
    merged.type = credential->type;
    merged.storage_type = credential->type;
    merged.bucket = credential->bucket;
    merged.region = credential->region;
    merged.endpoint = credential->endpoint;
    merged.access_key = credential->access_key;
    merged.secret_key = credential->secret_key;
    merged.prefix = credential->prefix;
    out.push_back(std::move(merged));
  }
  return out;
}

std::string platformStorageSyncedLog(size_t count, const std::string& /*prefix*/,
                                     int64_t /*version*/, const std::string& plan) {
  std::string line = "平台存储配置已同步: " + std::to_string(count) + " 个后端";
  // The plan is added only when there is one: two pools with plan "pro" end in "2 个后端, plan=pro".
  if (!base::TrimSpace(plan).empty()) line += ", plan=" + plan;
  return line;
}

// ---- The platform client and the platform's storages -----------------------------------------

base::Result<std::string> App::deviceIdentity() const {
  // Without the hook there is no other source for an identity, so callers have to expect a
  // failure; the sync, for one, then skips its round.
  if (!hooks_.machineFingerprintHook) return base::Fail("no device identity source");
  return hooks_.machineFingerprintHook();
}

base::Result<config::Config> App::configUpdate(const config::ChangeFunc& change) {
  if (hooks_.configUpdateHook) return hooks_.configUpdateHook(cfgPath, change);
  return config::Update(cfgPath, change);
}

// Runs in New before any task, or in a reload with mu held for writing.
void App::initPlatformClient() {
  // The storage address wins over the licence server. With both empty the function returns early
  // and sets no client, and the code below tests for that before any platform work.
  const std::string address =
      !cfg.Storage.PlatformURL.empty() ? cfg.Storage.PlatformURL : cfg.License.ServerURL;
  if (address.empty()) return;
  auto c = std::make_shared<client::Client>(client::Client::New(address));
  if (!cfg.License.DeviceToken.empty()) c->SetDeviceToken(cfg.License.DeviceToken);
  // A missing identity does not stop the client from being made; it merely goes without a
  // fingerprint.
  if (auto id = deviceIdentity()) c->SetFingerprint(*id);
  // Assigned last, so the member never points to a client without its token and fingerprint.
  platformClient = std::move(c);
  logger::Info("平台连接已初始化");
}

std::vector<client::PlatformStorage> App::platformStoragesWithCredentials(
    const std::string& device_id, std::vector<client::PlatformStorage> pools) {
  // With no pools or no client there is nothing to ask for, and the pools pass through as they
  // are.
  if (pools.empty() || !platformClient) return pools;
  for (const auto& p : pools) {
    if (HasCredentials(p)) continue;
    // One request serves every pool without keys.
    auto credential = platformClient->GetUploadCredential(ctx, device_id);
    // A failed request is not an error for the caller: the pools go back unmerged and in their
    // original order.
    if (!credential) {
      logger::Warn("获取存储凭证失败");
      return pools;
    }
    return mergeStorageCredentials(pools, &*credential);
  }
  return pools;
}

std::shared_ptr<storage::Storage> App::buildPlatformStorage(const client::PlatformStorage& pool) {
  // The platform may name the type in either field; the first one wins when filled.
  const std::string type = pool.type.empty() ? pool.storage_type : pool.type;
  // All three must hold: the pool asks for a lock, gives a positive number of days, and its type
  // supports locking. Otherwise days is 0, and the metadata below reports the storage as unlocked
  // too.
  const bool locked = pool.object_lock && pool.lock_days > 0 && objectLockSupported(type);
  const int days = locked ? pool.lock_days : 0;
  std::shared_ptr<storage::Storage> backend;
  // Generic because each backend's New returns its own type. The lock is set on that type before
  // the pointer is turned into the common Storage.
  auto lock_and_keep = [&](auto b) {
    if (days > 0) b->SetObjectLock(days);
    backend = std::move(b);
  };
  if (type == "s3") {
    lock_and_keep(storage::s3::New(pool.access_key, pool.secret_key, pool.bucket, pool.region,
                                   pool.endpoint));
  } else if (type == "cos") {
    lock_and_keep(storage::cos::New(pool.access_key, pool.secret_key, pool.bucket, pool.region));
  } else if (type == "oss") {
    lock_and_keep(storage::oss::New(pool.access_key, pool.secret_key, pool.bucket, pool.endpoint));
  } else if (type == "kodo") {
    lock_and_keep(storage::kodo::New(pool.access_key, pool.secret_key, pool.bucket, pool.region,
                                     pool.endpoint));
  } else {
    logger::Warn("平台下发了未知存储类型: %s", type);
    // The caller skips a null, so one pool of an unknown type does not keep the others from being
    // used.
    return nullptr;
  }
  // Runs before the metadata wrapper is put on, so the hook gets the bare backend.
  if (hooks_.storageBuiltHook) hooks_.storageBuiltHook(*backend);
  logger::Info("%s", storageBackendLog("平台存储", type, locked, days));
  storage::StorageMeta meta;
  meta.PoolKey = pool.pool_key;
  meta.PoolName = pool.pool_name;
  meta.StorageType = type;
  meta.Role = storage::kRolePlatformManaged;
  meta.Bucket = pool.bucket;
  meta.Region = pool.region;
  meta.Endpoint = pool.endpoint;
  meta.Prefix = pool.prefix;
  meta.ObjectLock = locked;
  meta.LockDays = days;
  return storage::WithStorageMetadata(std::move(backend), std::move(meta));
}

// Called by initStorages, in New or in a reload with mu held for writing: changes the record
// directly. What the platform answers is kept in memory only, except a key it hands over.
base::Error App::initPlatformStorage() {
  // With a purely local mode, or without a client, this succeeds and adds nothing, the fallback
  // included.
  const std::string mode = effectiveStorageMode();
  if (!platformClient || (mode != "platform" && mode != "both")) return {};
  auto id = deviceIdentity();
  // A missing identity is returned as an error, whereas a failed fetch just below counts as
  // success, so a platform that cannot be reached does not keep the App from starting on its local
  // configuration.
  if (!id) return base::Wrap("get fingerprint", id.error());

  auto fetched = platformClient->FetchStorageConfig(ctx, *id);
  if (!fetched) {
    logger::Warn("获取存储配置失败，使用本地配置");
    logger::Debug("获取存储配置失败: %v", fetched.error());
    return {};
  }
  const client::PlatformConfig& pc = *fetched;
  cfg.Storage.ConfigVersion = pc.config_version;
  const std::vector<client::PlatformStorage> pools =
      platformStoragesWithCredentials(*id, pc.EffectiveStorages());
  // With no pools the prefix already configured stays.
  if (!pools.empty()) cfg.Storage.Prefix = machineStoragePrefix(pools.front(), *id);
  cfg.Storage.StoragePlan = pc.storage_plan;
  cfg.Storage.StorageUsedMB = pc.storage_used_mb;
  cfg.Storage.StorageExpires = pc.storage_expires;
  cfg.Storage.Mode = MergedMode(cfg.Storage.Mode, pc.storage_mode);
  // A quota of 0 or less leaves the local value alone.
  if (pc.storage_quota_mb > 0) cfg.Storage.QuotaMB = pc.storage_quota_mb;

  for (const auto& pool : pools) {
    if (auto s = buildPlatformStorage(pool)) storages.push_back(std::move(s));
  }
  logger::Info("%s", platformStorageSyncedLog(pools.size(), cfg.Storage.Prefix, pc.config_version,
                                              pc.storage_plan));

  // Added after the platform's own storages and independent of how many were built, so it exists
  // even when the platform sent no usable pool.
  const std::string fallback = platform::JoinPath(cfg.App.DataDir, "local_backup");
  storage::StorageMeta meta;
  meta.PoolKey = "local:fallback";
  meta.PoolName = "本地兜底存储";
  meta.StorageType = "local";
  meta.Role = storage::kRoleLocalFallback;
  meta.Prefix = fallback;
  storages.push_back(storage::WithStorageMetadata(storage::local::New(fallback), std::move(meta)));
  logger::Info("平台模式: 已追加本地兜底存储 → %s", fallback);

  // A key is taken over only when none is set locally. Replacing an existing key here would leave
  // out the archiving that the sync does.
  if (!pc.encrypt_key.empty() && base::TrimSpace(cfg.Backup.EncryptionKey).empty()) {
    adoptPlatformKey(pc.encrypt_key);
  }
  return {};
}

void App::adoptPlatformKey(const std::string& key) {
  // Checked before anything is written, so a malformed key reaches neither the file nor the
  // memory.
  if (auto decoded = crypto::KeyFromHex(key); !decoded) {
    logger::Warn("平台下发的加密密钥无效，已忽略: %v", decoded.error());
    return;
  }
  // Saved before the engine encrypts with it: a key only in memory would be gone at the next
  // start, and with it every backup made under it. A key another process saved meanwhile wins.
  auto saved = config::Update(cfgPath, [&](config::Config c) -> base::Result<config::Config> {
    // Looked at again inside the update, because the file may have gained a key since the
    // configuration in memory was read.
    if (base::TrimSpace(c.Backup.EncryptionKey).empty()) c.Backup.EncryptionKey = key;
    return c;
  });
  if (!saved) {
    logger::Warn("保存平台加密密钥失败: %v", saved.error());
    return;
  }
  // Takes what the file now holds, not the argument. If another key got there first, that one is
  // used and the message below is not logged.
  cfg.Backup.EncryptionKey = saved->Backup.EncryptionKey;
  if (cfg.Backup.EncryptionKey == key) logger::Info("已从平台同步加密密钥");
}

// ---- The configuration sync ---------------------------------------------------------------------

void App::startConfigSync() {
  {
    // The lock covers only the look at client and mode and is released before the task is started.
    std::shared_lock lock(mu);
    // The stored word exactly: a mode with stray blanks does not sync.
    const std::string& mode = cfg.Storage.Mode;
    if (!platformClient || (mode != "platform" && mode != "both")) return;
  }
  wg.Go([this] { configSyncLoop(); });
  logger::Info("平台配置同步已启动 (每10分钟)");
}

void App::configSyncLoop() {
  // Connects the App's context to the sleeper, which understands stop tokens: when the context
  // ends, the sleep is cut short and the loop finishes. on_done must live as long as the loop to
  // keep that link.
  std::stop_source ended;
  auto on_done = ctx.OnDone([&ended] { ended.request_stop(); });
  // The first sync comes one full interval after the start, not at once.
  base::Time next = localClock().Now() + kConfigSyncInterval;
  while (sleeper().SleepUntil(next, ended.get_token())) {
    syncPlatformConfig();
    // Ticks that fell while the sync ran count as one, due at once.
    const base::Time now = localClock().Now();
    // Example: the tick of 10:00 runs until 10:35. The next tick moves to 10:10 and then on to
    // 10:30, since 10:40 is still ahead. It is overdue and fires at once, and the one after it is
    // 10:40, so the original rhythm is kept.
    next = next + kConfigSyncInterval;
    while (!(next + kConfigSyncInterval).After(now)) next = next + kConfigSyncInterval;
  }
}

void App::syncPlatformConfig() {
  auto id = deviceIdentity();
  if (!id) return;
  // Client and version are copied under the lock and used after it, so the network call does not
  // block others on mu, and the shared pointer keeps the client alive if a reload replaces it
  // meanwhile.
  std::shared_ptr<client::Client> pc;
  int64_t version = 0;
  {
    std::shared_lock lock(mu);
    pc = platformClient;
    version = cfg.Storage.ConfigVersion;
  }
  if (!pc) return;
  auto synced = pc->SyncConfig(ctx, *id, version);
  if (!synced) {
    logger::Debug("后台同步平台配置失败: %v", synced.error());
    return;
  }
  // The platform compares with the version sent; an unchanged answer must cause no write and no
  // reload.
  if (!synced->changed) return;
  logger::Info("检测到存储配置更新");
  // A change may be reported without a configuration. The null is passed on and comes back as an
  // error from the snapshot step, before anything is written.
  const client::PlatformConfig* answer = synced->config ? &*synced->config : nullptr;
  std::string prefix;
  if (answer != nullptr) {
    const auto pools = answer->EffectiveStorages();
    if (!pools.empty()) prefix = machineStoragePrefix(pools.front(), *id);
  }
  // Writes, reloads and undoes as one operation. On an error the version in the file is the old
  // one again if the undo worked, so a later round can see the change afresh.
  if (auto err = applySyncedPlatformConfig(answer, prefix)) {
    logger::Warn("保存平台配置更新失败: %v", err);
    return;
  }
  if (answer != nullptr && !answer->encrypt_key.empty()) {
    logger::Info("平台加密密钥已更新，新备份将使用新密钥");
  }
}

base::Error App::applySyncedPlatformConfig(const client::PlatformConfig* pc,
                                           const std::string& prefix) {
  // Held from the write through the reload to a possible rollback, so other operations under this
  // mutex do not fall in between. mu must not be held here, as the reload takes it for writing.
  std::lock_guard op(configOpMu);
  PlatformSnapshot snap = persistPlatformConfigSnapshot(pc, prefix);
  if (snap.err) return snap.err;
  base::Error reload_err = Reload();
  if (!reload_err) return {};
  const config::Config* before = snap.before ? &*snap.before : nullptr;
  const config::Config* after = snap.after ? &*snap.after : nullptr;
  // If the undo fails too, both causes go into the error, since the file may then still hold the
  // synced values.
  if (auto rollback_err = rollbackPlatformConfig(before, after)) {
    return base::Wrap("平台配置运行态刷新失败: " + reload_err.message() + "；回滚持久化配置失败",
                      rollback_err);
  }
  // A successful rollback is still an error for the caller, because the platform's change did not
  // take effect.
  return base::Wrap("平台配置运行态刷新失败，已回滚持久化配置", reload_err);
}

App::PlatformSnapshot App::persistPlatformConfigSnapshot(const client::PlatformConfig* pc,
                                                         const std::string& prefix) {
  PlatformSnapshot snap;
  if (pc == nullptr) {
    snap.err = base::Error::New("平台配置为空");
    return snap;
  }
  auto saved = configUpdate([&](config::Config c) -> base::Result<config::Config> {
    // Copied inside the update, so it is exactly the content the change is applied to and not an
    // older state from memory.
    snap.before = config::Clone(c);
    c.Storage.ConfigVersion = pc->config_version;
    // A blank prefix means the answer named no pools; the one in the file then stays.
    if (!base::TrimSpace(prefix).empty()) c.Storage.Prefix = prefix;
    c.Storage.StoragePlan = pc->storage_plan;
    c.Storage.StorageUsedMB = pc->storage_used_mb;
    c.Storage.StorageExpires = pc->storage_expires;
    c.Storage.Mode = MergedMode(c.Storage.Mode, pc->storage_mode);
    if (pc->storage_quota_mb > 0) c.Storage.QuotaMB = pc->storage_quota_mb;
    if (!pc->encrypt_key.empty()) {
      const std::string current = c.Backup.EncryptionKey;
      // Rotation is needed only when a different key is already there. With none set, or the same
      // one sent again, nothing moves to the previous slot.
      if (!current.empty() && current != pc->encrypt_key) {
        // Example: the file holds key B with A as previous, and the platform sends C. C becomes
        // the key, B the previous one, and A is archived. A has to be read before the next line
        // overwrites it.
        const std::string dropped = c.Backup.EncryptionKeyPrevious;
        c.Backup.EncryptionKeyPrevious = current;
        c.Backup.EncryptionKey = pc->encrypt_key;
        // The file keeps one previous key: the one it held before is archived first, so that
        // the backups still retained under it stay restorable.
        if (auto err = ArchiveKeys(c.App.DataDir, {dropped}, KeysHeld(c))) {
          // A failed archive fails the whole change, so the old key is not pushed out of the file
          // without a copy.
          return base::Fail(base::Wrap("归档旧加密密钥失败", err));
        }
      }
      c.Backup.EncryptionKey = pc->encrypt_key;
    }
    return c;
  });
  if (!saved) {
    // The change may have set this copy before the save failed. Clearing it leaves no half-filled
    // snapshot beside the error.
    snap.before.reset();
    snap.err = saved.error();
    return snap;
  }
  snap.after = std::move(*saved);
  return snap;
}

base::Error App::rollbackPlatformConfig(const config::Config* before, const config::Config* after) {
  // Both states are needed: one says what to put back, the other which fields still carry the
  // synced value.
  if (before == nullptr || after == nullptr) return base::Error::New("平台配置回滚快照为空");
  auto saved = configUpdate([&](config::Config c) -> base::Result<config::Config> {
    // Only what still holds the synced value goes back; a field changed since stays.
    auto back = [](auto& field, const auto& was, const auto& synced) {
      // Example: the sync moved the version from 4 to 5 and the file still says 5, so 4 returns.
      // If someone set another quota meanwhile, it no longer equals the synced one and is kept.
      if (field == synced) field = was;
    };
    back(c.Storage.ConfigVersion, before->Storage.ConfigVersion, after->Storage.ConfigVersion);
    back(c.Storage.Prefix, before->Storage.Prefix, after->Storage.Prefix);
    back(c.Storage.StoragePlan, before->Storage.StoragePlan, after->Storage.StoragePlan);
    back(c.Storage.StorageUsedMB, before->Storage.StorageUsedMB, after->Storage.StorageUsedMB);
    back(c.Storage.StorageExpires, before->Storage.StorageExpires, after->Storage.StorageExpires);
    back(c.Storage.Mode, before->Storage.Mode, after->Storage.Mode);
    back(c.Storage.QuotaMB, before->Storage.QuotaMB, after->Storage.QuotaMB);
    // The key and the previous key are compared separately, each against its own synced value.
    back(c.Backup.EncryptionKey, before->Backup.EncryptionKey, after->Backup.EncryptionKey);
    back(c.Backup.EncryptionKeyPrevious, before->Backup.EncryptionKeyPrevious,
         after->Backup.EncryptionKeyPrevious);
    return c;
  });
  return saved ? base::Error() : saved.error();
}

}  // namespace brennix::app
