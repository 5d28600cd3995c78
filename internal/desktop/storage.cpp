// The storage page and the overview's platform box: the configured targets with their secrets
// masked, target and mode edits of the editable configuration, the connection test on a storage
// of its own, and the platform synchronisation on demand, committed at once.
#include "internal/desktop/storage.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "internal/base/error_cause.h"
#include "internal/base/io.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"

namespace brennix::desktop {

namespace {

using namespace std::chrono_literals;

// One budget for the whole test: ping, upload, list, download and delete share these 15 seconds,
// so a slow upload leaves less time for the steps after it.
constexpr auto kConnectionTestTimeout = 15s;

// A failed step of the connection test as the page shows it: the step and one sentence with the
// cause a person can act on; the whole chain goes to the log. The cause stays for Is().
base::Error TestStepFailed(std::string_view step, const base::Error& cause) {
  logger::Warn("存储连接测试失败: %s: %s", step, cause.message());
  return base::WrapText(fmt::format("{}: {}", step, base::ExplainError(cause).text), cause);
}
// What a secret shorter than kSecretTailMinBytes shows: nothing of itself.
constexpr std::string_view kSecretMask = "******";
constexpr size_t kSecretTailMinBytes = 16;
constexpr int kSecretTailChars = 4;

const char kInvalidIndex[] = "无效索引";

// Shared by the input validation and the connection test, so an unknown kind reads the same in
// both places.
base::Error Unsupported(const std::string& type) {
  return base::Error::New(fmt::format("不支持的存储类型: {}", type));
}

// The validation of an added (adding) or changed target; an added local target without a path
// gets the default folder.
base::Error ValidateStorageInput(StorageInput& in, bool adding) {
  // The input is checked and may also be changed, so callers pass their own copy. The kind is
  // compared exactly, and any other spelling ends at Unsupported.
  const std::string& t = in.Type;
  if (t == "s3" || t == "cos" || t == "oss" || t == "kodo") {
    if (in.Bucket.empty()) return base::Error::New("存储桶名称不能为空");
    // Keys are required only for a new target. On a change, a blank secret is accepted because
    // UpdateStorageTarget reads it as "keep the stored one".
    if (adding && (in.AccessKey.empty() || in.SecretKey.empty())) {
      return base::Error::New("AccessKey 和 SecretKey 不能为空");
    }
    return {};
  }
  if (t == "smb") {
    if (in.Path.empty()) return base::Error::New(adding ? "网络路径不能为空" : "SMB 路径不能为空");
    return {};
  }
  if (t == "local") {
    if (in.Path.empty()) {
      if (!adding) return base::Error::New("本地存储路径不能为空");
      // A relative path counts from the folder of the configuration file when targetFolderKey
      // compares it: with the configuration in /data/app, this becomes /data/app/backup.
      in.Path = "./backup";
    }
    return {};
  }
  if (t == "webdav") {
    if (in.Endpoint.empty()) return base::Error::New("WebDAV 地址不能为空");
    return {};
  }
  return Unsupported(t);
}

// Only the fields the kind uses: a value typed for another kind before the kind was changed
// (a WebDAV password on a local folder) is not kept.
config::StorageTarget TargetFromInput(const StorageInput& in) {
  // The target is built from a blank one. An update replaces the stored entry with this result, so
  // whatever is not copied here falls back to its default.
  const std::string& k = in.Type;
  const bool object = k == "s3" || k == "cos" || k == "oss" || k == "kodo";
  const bool logs_in = object || k == "smb" || k == "webdav";
  config::StorageTarget t;
  t.Type = in.Type;
  if (k == "local" || k == "smb") t.Path = in.Path;
  if (object) {
    t.Bucket = in.Bucket;
    t.Region = in.Region;
  }
  if (object || k == "webdav") t.Endpoint = in.Endpoint;
  if (logs_in) {
    t.AccessKey = in.AccessKey;
    t.SecretKey = in.SecretKey;
  }
  t.ObjectLock = in.ObjectLock;
  t.LockDays = in.LockDays;
  t.Priority = config::NormalizeStoragePriority(in.Priority);
  return t;
}

// The index arrives signed from the page. With two targets, 0 and 1 pass while -1 and 2 fail; with
// an empty list every index fails.
bool InList(int64_t index, size_t size) {
  return index >= 0 && static_cast<uint64_t>(index) < size;
}

// A second target on a folder another target (other than number skip) already uses would list,
// count and prune the same backups twice.
base::Error RefuseSameFolder(const config::Config& c, const std::string& config_path,
                             const StorageInput& in, int64_t skip) {
  // An empty key means the kind has no folder to compare, or no path was given; such a target
  // never clashes with another.
  const std::string key = targetFolderKey(in.Type, in.Path, config_path);
  if (key.empty()) return {};
  const auto& targets = c.Storage.Targets;
  for (size_t i = 0; i < targets.size(); ++i) {
    // An update passes its own index so that it is not compared with itself. An addition passes
    // -1, which matches no position, so every target is compared.
    if (static_cast<int64_t>(i) == skip) continue;
    if (targetFolderKey(targets[i].Type, targets[i].Path, config_path) == key) {
      // The message counts from one for the reader: a clash with targets[0] is reported as number
      // 1.
      return base::Error::New(
          fmt::format("该目录已被其他存储后端使用（第 {} 个）：{}", i + 1, targets[i].Path));
    }
  }
  return {};
}

}  // namespace

// ---- Plain functions ----------------------------------------------------------------------------

std::string maskSecret(const std::string& secret) {
  // An unset secret stays empty, so the page can tell "none stored" from "stored but hidden".
  // isMaskedSecret recomputes this same text to recognise an untouched field, so the result must
  // depend on the secret alone.
  if (secret.empty()) return "";
  // Length is measured in bytes: 15 bytes give only the mask, while 16 ASCII bytes give the mask
  // and the last four characters.
  if (secret.size() < kSecretTailMinBytes) return std::string(kSecretMask);
  // The last characters whole, never a code point cut in two.
  std::string_view rest = secret;
  // Each pass drops one whole character from the end, so rest.size() ends as the byte offset where
  // the visible tail begins. For 20 ASCII bytes it is 16, and bytes 16 to 19 are shown.
  for (int i = 0; i < kSecretTailChars && !rest.empty(); ++i) {
    rest.remove_suffix(base::DecodeLastRune(rest).size);
  }
  return std::string(kSecretMask) + secret.substr(rest.size());
}

// Tells whether a submitted secret means "keep what is stored": left blank, or sent back as the
// mask the page was given. With nothing stored the answer is no, and the submitted value is taken
// as typed. A blank field therefore does not clear a stored secret.
bool isMaskedSecret(const std::string& given, const std::string& stored) {
  if (stored.empty()) return false;
  const std::string g = base::TrimSpace(given);
  return g.empty() || g == maskSecret(stored);
}

// Merges the local mode with the one the platform grants. An empty grant leaves the local mode,
// and a grant other than "both" overrides it. Under "both" the local choice counts: "self" stays
// "self", while an empty local mode becomes "platform".
std::string applyEntitlementStorageMode(const std::string& local, const std::string& platform) {
  std::string l = base::TrimSpace(local);
  std::string p = base::TrimSpace(platform);
  if (p.empty()) return l;
  if (p != "both") return p;
  if (l == "self" || l == "platform") return l;
  return "platform";
}

std::string targetFolderKey(const std::string& type, const std::string& path,
                            const std::string& config_path) {
  // The empty key is the signal for "nothing to compare", which RefuseSameFolder tests before it
  // looks at the list.
  if ((type != "local" && type != "smb") || path.empty()) return "";
  std::string folder = path;
  if (type == "local" && !platform::IsAbsPath(folder)) {
    std::string dir = platform::DirOf(config_path);
    // The configuration path may itself be relative, so its folder is made absolute first. If that
    // fails, the relative folder is used as it is and the key is still usable for comparing.
    if (!platform::IsAbsPath(dir)) {
      if (auto abs = platform::AbsPath(dir)) dir = *abs;
    }
    folder = platform::JoinPath(dir, folder);
  }
  // Cleaning comes after joining, so different spellings such as "./backup" and "backup" end in
  // one key.
  folder = platform::CleanPath(folder);
#ifdef _WIN32
  folder = base::ToLower(folder);
#else
  // An SMB share names its server and share the Windows way, whatever the case.
  if (type == "smb") folder = base::ToLower(folder);
#endif
  // The kind is part of the key, so a local target and an SMB target never count as the same
  // folder, whatever their paths.
  return type + "\n" + folder;
}

// ---- Helpers of the App ---------------------------------------------------------------------

std::shared_ptr<client::Client> App::getAPIClient(const config::Config& c) {
  // A configured server address wins over the built-in default. Each call makes a new client, so
  // the token and fingerprint a caller sets on it are not shared with other callers.
  const std::string address = !c.License.ServerURL.empty()
                                  ? c.License.ServerURL
                                  : std::string(config::DefaultPlatformURL());
  // The client's own limit is the 30 seconds of every platform request.
  return std::make_shared<client::Client>(client::Client::New(address));
}

// The page only ever receives the masked secret, so a connection test of a saved target has to get
// the real one back here. An index outside the list, as for a target not saved yet, uses the
// secret as typed.
std::string App::resolveStorageSecret(const StorageInput& input, int64_t index) {
  const config::Config c = cfg();
  if (InList(index, c.Storage.Targets.size())) {
    const std::string& stored = c.Storage.Targets[static_cast<size_t>(index)].SecretKey;
    if (isMaskedSecret(input.SecretKey, stored)) return stored;
  }
  return input.SecretKey;
}

void App::setPlatformSync(PlatformSyncView view) {
  // The view is replaced as a whole under the lock, so a reader never sees the status of one run
  // with the error of another.
  std::lock_guard lock(platformSyncMu);
  platformSync = std::move(view);
}

PlatformSyncView App::currentPlatformSyncView() {
  PlatformSyncView view;
  {
    std::lock_guard lock(platformSyncMu);
    view = platformSync;
  }
  // The lock is already released when the configuration is read. The mode overrides the status
  // only in the returned copy; the stored result of the last run stays and shows again once the
  // mode includes the platform.
  const std::string mode = cfg().Storage.Mode;
  if (mode != "platform" && mode != "both") {
    view.Status = "disabled";
    view.LastError.clear();
  } else if (view.Status.empty()) {
    view.Status = "pending";
  }
  return view;
}

// ---- Bound methods ------------------------------------------------------------------------------

StorageView App::GetStorageConfig() {
  const config::Config c = cfg();
  StorageView view;
  view.Mode = c.Storage.Mode;
  const auto& targets = c.Storage.Targets;
  // The lowest Priority value is the primary, and the strict comparison keeps the earlier target
  // on a tie: priorities 2, 1, 1 mark index 1. With no targets neither loop runs, so index 0 is
  // never read.
  size_t primary = 0;
  for (size_t i = 1; i < targets.size(); ++i) {
    if (targets[i].Priority < targets[primary].Priority) primary = i;
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    TargetView v;
    v.Type = t.Type;
    v.Path = t.Path;
    v.Bucket = t.Bucket;
    v.Region = t.Region;
    v.Endpoint = t.Endpoint;
    v.AccessKey = t.AccessKey;
    v.SecretKey = maskSecret(t.SecretKey);
    v.ObjectLock = t.ObjectLock;
    v.LockDays = t.LockDays;
    v.Priority = t.Priority;
    v.Primary = i == primary;
    view.Targets.push_back(std::move(v));
  }
  // Counted from the storages the backend holds, not from the configured targets, so it need not
  // equal the length of the list above.
  view.BackendCount = static_cast<int64_t>(backend->Storages().size());
  view.StoragePlan = c.Storage.StoragePlan;
  view.StorageQuotaMB = c.Storage.QuotaMB;
  view.StorageUsedMB = c.Storage.StorageUsedMB;
  view.StorageExpires = c.Storage.StorageExpires;
  return view;
}

base::Error App::SetStorageMode(const std::string& mode) {
  return updateEditableConfig([&mode](config::Config& c) {
    c.Storage.Mode = mode;
    return base::Error();
  });
}

void App::SetPlatformStorageURL(const std::string& address) {
  const std::string url = base::TrimRight(address, "/");
  (void)updateEditableConfig([&url](config::Config& c) {
    c.Storage.PlatformURL = url;
    // Filled in only when no server address is set; an existing one stays, and getAPIClient keeps
    // using it after the platform address changes.
    if (c.License.ServerURL.empty()) c.License.ServerURL = url;
    return base::Error();
  });
}

base::Error App::AddStorageTarget(const StorageInput& input) {
  // Copied because the validation may fill in the default folder of a local target.
  StorageInput in = input;
  if (auto err = ValidateStorageInput(in, true)) return err;
  return updateEditableConfig([this, &in](config::Config& c) {
    // Checked inside the edit, against the same list the target is then appended to.
    if (auto err = RefuseSameFolder(c, cfgPath, in, -1)) return err;
    c.Storage.Targets.push_back(TargetFromInput(in));
    return base::Error();
  });
}

base::Error App::UpdateStorageTarget(int64_t index, const StorageInput& input) {
  StorageInput in = input;
  if (auto err = ValidateStorageInput(in, false)) return err;
  return updateEditableConfig([this, &in, index](config::Config& c) {
    auto& targets = c.Storage.Targets;
    // The range is tested inside the edit because only there is the list known that the index
    // refers to.
    if (!InList(index, targets.size())) return base::Error::New(kInvalidIndex);
    auto& stored = targets[static_cast<size_t>(index)];
    // Checked only when the folder changes: two targets already on one folder (written by hand)
    // can still be edited otherwise, or moved apart.
    if (targetFolderKey(in.Type, in.Path, cfgPath) !=
        targetFolderKey(stored.Type, stored.Path, cfgPath)) {
      if (auto err = RefuseSameFolder(c, cfgPath, in, index)) return err;
    }
    config::StorageTarget t = TargetFromInput(in);
    // A local target is left out because TargetFromInput gives it no secret. Without this test,
    // changing a WebDAV target to a local one with a blank secret field would carry the old
    // password along.
    if (in.Type != "local" && isMaskedSecret(in.SecretKey, stored.SecretKey)) {
      t.SecretKey = stored.SecretKey;
    }
    stored = std::move(t);
    return base::Error();
  });
}

base::Error App::DeleteTarget(int64_t index) {
  return updateEditableConfig([index](config::Config& c) {
    auto& targets = c.Storage.Targets;
    if (!InList(index, targets.size())) return base::Error::New(kInvalidIndex);
    // The targets behind the erased one move down by one, so an index taken from an earlier
    // listing may now name a different target.
    targets.erase(targets.begin() + index);
    return base::Error();
  });
}

base::Error App::TestStorageConnection(const StorageInput& input) {
  const std::string secret = resolveStorageSecret(input, input.Index);
  std::shared_ptr<storage::Storage> s =
      app::BuildStorage(input.Type, input.Path, input.Bucket, input.Region, input.Endpoint,
                        input.AccessKey, secret, storageBuiltHook);
  // An empty pointer is how an unknown kind shows up here, since this path does not go through
  // ValidateStorageInput.
  if (!s) return Unsupported(input.Type);

  // Derived from tasksCtx, so the test ends with the application's tasks as well as at the
  // timeout.
  auto [op_ctx, cancel] = base::WithTimeout(tasksCtx, kConnectionTestTimeout);
  if (auto err = s->Ping(op_ctx)) {
    cancel();
    return TestStepFailed("连接失败", err);
  }

  // The nanosecond time gives each run its own object, and the prefix is the one listed below, so
  // the new object can be found there.
  const std::string key =
      fmt::format("{}/{}.txt", kStorageTestPrefix, base::Time::Now().UnixNano());
  // Armed before the upload: an upload that fails half way may still leave the object behind.
  struct CleanUp {
    storage::Storage& s;
    const std::string& key;
    // Uses a background context because the test's own may already have expired or been cancelled.
    // After a full run the object is already gone and this second delete has its result ignored.
    // The guard holds references, so it must stay declared after s and key.
    ~CleanUp() { (void)s.Delete(base::Context::Background(), key); }
  } clean_up{*s, key};

  // The steps sit in a lambda so that each early return still passes through cancel() below.
  auto run = [&]() -> base::Error {
    base::StringReader body{std::string(kStorageTestContent)};
    if (auto err = s->Upload(op_ctx, key, body)) return TestStepFailed("上传测试文件失败", err);

    storage::ListResult listed = s->List(op_ctx, kStorageTestPrefix);
    if (listed.err) return TestStepFailed("列出测试文件失败", listed.err);
    bool found = false;
    for (const auto& f : listed.files) {
      // A storage may list keys with backslashes, so "a\b.txt" is also accepted for "a/b.txt".
      if (f.Key == key || base::ReplaceAll(f.Key, "\\", "/") == key) {
        found = true;
        break;
      }
    }
    if (!found) return base::Error::New("上传后未能在列表中找到测试文件");

    base::StringWriter got;
    if (auto err = s->Download(op_ctx, key, got)) return TestStepFailed("下载测试文件失败", err);
    if (got.str() != kStorageTestContent) return base::Error::New("下载内容与上传内容不一致");

    // Deleting is a tested step of its own: its failure is reported, unlike that of the clean-up
    // guard.
    if (auto err = s->Delete(op_ctx, key)) return TestStepFailed("删除测试文件失败", err);
    return {};
  };
  base::Error err = run();
  cancel();
  return err;
}

base::Result<PlatformSyncView> App::SyncPlatformConfigNow() {
  const config::Config c = cfg();
  if (c.Storage.Mode != "platform" && c.Storage.Mode != "both") {
    PlatformSyncView disabled;
    disabled.Status = "disabled";
    // Stored as well as returned, so it replaces the result of any earlier run.
    setPlatformSync(disabled);
    return disabled;
  }

  const std::string device_id = backend->MachineID();
  auto api = getAPIClient(c);
  api->SetDeviceToken(c.License.DeviceToken);
  api->SetFingerprint(device_id);

  PlatformSyncView view;
  view.Status = "running";
  view.LastSyncTime = base::FormatLocal(base::Time::Now(), kViewTimeLayout);
  // Published before the request, so a page that asks meanwhile sees "running".
  setPlatformSync(view);

  // Common exit for both failures: it keeps the start time already in view, publishes the error,
  // records the operation and hands the error on to the caller.
  auto fail = [&](const base::Error& err, const char* detail) -> base::Result<PlatformSyncView> {
    view.Status = "error";
    view.LastError = err.message();
    setPlatformSync(view);
    backend->RecordOperation("platform_sync", "config",
                             fmt::format("{}: {}", detail, view.LastError), "failed");
    return base::Fail(err);
  };

  // The request runs without the configuration lock.
  auto synced = api->SyncConfig(tasksCtx, device_id, c.Storage.ConfigVersion);
  if (!synced) return fail(synced.error(), "同步平台配置失败");

  view.Status = "success";
  view.Changed = synced->changed;
  view.LastError.clear();
  if (!synced->changed) {
    setPlatformSync(view);
    backend->RecordOperation("platform_sync", "config", "同步平台配置成功，无变更", "success");
    return view;
  }
  const client::PlatformConfig pc = synced->config.value_or(client::PlatformConfig{});

  // view already says "success" but is not published until this commit has worked; on failure,
  // fail() overwrites the status first.
  base::Error err = updateAndCommitEditableConfig([&pc](config::Config& e) {
    e.Storage.ConfigVersion = pc.config_version;
    e.Storage.StoragePlan = pc.storage_plan;
    e.Storage.StorageUsedMB = pc.storage_used_mb;
    e.Storage.StorageExpires = pc.storage_expires;
    e.Storage.Mode = applyEntitlementStorageMode(e.Storage.Mode, pc.storage_mode);
    // A quota of zero or less leaves the local value, unlike the plan, usage and expiry above,
    // which are taken over as received.
    if (pc.storage_quota_mb > 0) e.Storage.QuotaMB = pc.storage_quota_mb;
    const auto pools = pc.EffectiveStorages();
    // Only the first pool's prefix is used; without pools the current prefix stays.
    if (!pools.empty()) e.Storage.Prefix = pools.front().prefix;
    if (!pc.encrypt_key.empty()) {
      // The key pushed out of the file by this is archived by the reload.
      const std::string current = e.Backup.EncryptionKey;
      // The old key moves to "previous" only when it really differs. Going from A to B leaves
      // previous A and current B; receiving B again changes nothing, where an unconditional copy
      // would overwrite A with B. The order matters too, as the next assignment replaces the
      // current key.
      if (!current.empty() && current != pc.encrypt_key) e.Backup.EncryptionKeyPrevious = current;
      e.Backup.EncryptionKey = pc.encrypt_key;
    }
    return base::Error();
  });
  if (err) return fail(err, "应用平台配置失败");

  setPlatformSync(view);
  backend->RecordOperation(
      "platform_sync", "config",
      fmt::format("同步平台配置成功，配置版本 {}，存储套餐 {}", pc.config_version, pc.storage_plan),
      "success");
  return view;
}

// Always answers no, and stays bound below so that the page can still call it.
bool App::NeedSetupWizard() { return false; }

// The strings are the names the methods are bound under, so renaming a C++ method leaves the bound
// name as it is unless its string changes too.
void bindStorage(shell::Binder<App>& b) {
  b.Bind("GetStorageConfig", &App::GetStorageConfig);
  b.Bind("SetStorageMode", &App::SetStorageMode);
  b.Bind("SetPlatformStorageURL", &App::SetPlatformStorageURL);
  b.Bind("AddStorageTarget", &App::AddStorageTarget);
  b.Bind("UpdateStorageTarget", &App::UpdateStorageTarget);
  b.Bind("DeleteTarget", &App::DeleteTarget);
  b.Bind("TestStorageConnection", &App::TestStorageConnection);
  b.Bind("SyncPlatformConfigNow", &App::SyncPlatformConfigNow);
  b.Bind("NeedSetupWizard", &App::NeedSetupWizard);
}

}  // namespace brennix::desktop
