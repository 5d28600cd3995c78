#include "internal/config/store.h"

#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/config/brand.h"
#include "internal/config/fields.h"
#include "internal/config/secrets.h"
#include "internal/config/yaml.h"
#include "internal/platform/dataprotect.h"
#include "internal/platform/dirs.h"
#include "internal/platform/env.h"
#include "internal/platform/filelock.h"
#include "internal/platform/files.h"

namespace brennix::config {
namespace {

using base::Error;
using base::Result;

// Serialises Save and Update within the process; the lock file does it across processes.
std::mutex g_store_mu;

// ---- paths (the configuration path is a path of this machine) ----

bool IsAbsPath(std::string_view p) { return platform::IsAbsPath(p); }

// Go's filepath.Dir: everything before the last separator, cleaned.
std::string DirPath(const std::string& p) { return platform::CleanPath(platform::DirOf(p)); }

std::string BaseName(const std::string& p) { return platform::BaseOf(p); }

// The configuration path made absolute against the working directory. Paths resolved against
// its directory are then absolute too, so resolving them again after a save changes nothing,
// and a relative path behaves like the absolute one it names. The path is not cleaned: "a/.."
// must mean what the file system says when "a" is a link.
Result<std::string> AbsoluteConfigPath(const std::string& path) {
  if (base::TrimSpace(path).empty()) return base::Fail("config path is required");
  if (IsAbsPath(path)) return path;
#ifdef _WIN32
  // "\x" (the current drive) and "C:x" (that drive's current directory) are relative too: the
  // system says what they name, and it removes ".." by the text alone, links or not.
  return platform::AbsPath(path);
#else
  auto wd = platform::WorkingDir();
  if (!wd) return base::Fail(wd.error());
  return platform::JoinPath(*wd, path);
#endif
}

void ResolveOne(std::string& value, const std::string& dir) {
  if (value.empty() || IsAbsPath(value)) return;
#ifdef _WIN32
  // Rooted without a drive ("\Backups"): the root of the drive the configuration is on, as the
  // system reads it from that directory.
  if (platform::IsPathSeparator(value.front())) {
    value = platform::CleanPath(dir.substr(0, base::winpath::VolumeNameLen(dir)) + value);
    return;
  }
#endif
  value = platform::CleanPath(platform::JoinPath(dir, value));
}

// Data, cache and local target paths relative to the configuration file's directory.
void ResolvePaths(Config& cfg, const std::string& path) {
  const std::string dir = DirPath(path);
  if (dir.empty() || dir == ".") return;
  ResolveOne(cfg.App.DataDir, dir);
  ResolveOne(cfg.Backup.CacheDir, dir);
  for (auto& t : cfg.Storage.Targets) {
    if (t.Type == "local") ResolveOne(t.Path, dir);
  }
}

// ---- migrations of files written by earlier versions ----

// Earlier versions generated an empty SQL Server source on first start.
bool RemoveLegacyGeneratedSource(Config& cfg) {
  auto& items = cfg.Source.Items;
  auto legacy = [](const SourceItem& s) {
    return s.Type == "sqlserver" && s.Name == "默认SQL Server" && s.Server.empty() &&
           s.Instance.empty() && s.Auth.empty() && s.User.empty() && s.Password.empty() &&
           s.IncrSchedule.empty() && s.Databases.empty() && s.Paths.empty() &&
           s.Filters.Include.empty() && s.Filters.Exclude.empty();
  };
  auto before = items.size();
  std::erase_if(items, legacy);
  return items.size() != before;
}

// Installations from before the guided first use already have sources: do not guide them.
bool SkipOnboardingOfExistingInstallation(Config& cfg, bool file_has_onboarding) {
  if (file_has_onboarding || cfg.Source.Items.empty()) return false;
  cfg.Onboarding.Status = "skipped";
  cfg.Onboarding.FirstBackupVerifiedAt.clear();
  return true;
}

// The single incr_schedule of older files moves into incr_schedules, and incr_schedule stays
// equal to the first entry for readers of the old key.
bool SyncDifferentialSchedules(Config& cfg) {
  bool changed = false;
  for (auto& s : cfg.Source.Items) {
    if (s.Type == "file") continue;
    if (s.IncrSchedules.empty() && !base::TrimSpace(s.IncrSchedule).empty()) {
      s.IncrSchedules = {s.IncrSchedule};
      changed = true;
    }
    if (!s.IncrSchedules.empty() && s.IncrSchedule != s.IncrSchedules.front()) {
      s.IncrSchedule = s.IncrSchedules.front();
      changed = true;
    }
  }
  return changed;
}

// Directory sources have no differential backups.
bool ClearFileSourceDifferentials(Config& cfg) {
  bool changed = false;
  for (auto& s : cfg.Source.Items) {
    if (s.Type != "file") continue;
    if (!base::TrimSpace(s.IncrSchedule).empty() || !s.IncrSchedules.empty()) {
      s.IncrSchedule.clear();
      s.IncrSchedules.clear();
      changed = true;
    }
  }
  return changed;
}

bool UpdatePlatformAddresses(Config& cfg) {
  bool changed = false;
  if (isMissingOrLegacyURL(cfg.License.ServerURL, LegacyPlatformURLs())) {
    cfg.License.ServerURL = std::string(DefaultPlatformURL());
    changed = true;
  }
  if (isMissingOrLegacyURL(cfg.Updater.UpdateURL, LegacyUpdateURLs())) {
    cfg.Updater.UpdateURL = DefaultUpdateURL();
    changed = true;
  }
  if (cfg.Updater.Channel.empty()) {
    cfg.Updater.Channel = "stable";
    changed = true;
  }
  return changed;
}

// A failure to make sense of the file's contents (it does not decode, or its secrets cannot be
// opened here), as against a failure to read or write it. Only the former justifies moving the
// file aside; the text is the cause's own.
class UnreadableError : public base::ErrorNode {
 public:
  explicit UnreadableError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};

Error Unreadable(Error cause) { return Error::Make<UnreadableError>(std::move(cause)); }

// Decodes text over the defaults and applies every migration; the flag tells whether the
// contents changed (the file then needs writing again): a secret found in clear, or a migration
// whose result encodes differently. A step that sets a value to what it already was changes
// nothing, so an ordinary start leaves the file alone.
Result<std::pair<Config, bool>> DecodeAndMigrate(const std::string& text) {
  Config cfg = Default();
  if (auto err = DecodeYAMLInto(text, cfg); err) return base::Fail(Unreadable(err));
  auto plain = unprotectSecrets(cfg);
  if (!plain) {
    // A machine key that is damaged, or that this user may not read, is this machine's fault,
    // not the file's: the file stays good for whoever can open it.
    if (base::Is(plain.error(), platform::ErrMachineKeyInvalid) ||
        base::Is(plain.error(), base::ErrPermission)) {
      return base::Fail(plain.error());
    }
    return base::Fail(Unreadable(plain.error()));
  }
  const std::string before = EncodeYAML(cfg);
  RemoveLegacyGeneratedSource(cfg);
  SkipOnboardingOfExistingInstallation(cfg, HasTopLevelKey(text, "onboarding"));
  SyncDifferentialSchedules(cfg);
  ClearFileSourceDifferentials(cfg);
  UpdatePlatformAddresses(cfg);
  BrandConfig brand = LoadBrand();
  applyBrandDefaults(&cfg, &brand);
  const bool changed = *plain || EncodeYAML(cfg) != before;
  return std::pair<Config, bool>(std::move(cfg), changed);
}

// ---- the inner steps ----

// Reads and migrates without saving; a missing file gives the defaults. Paths come resolved,
// so every save through Update writes them resolved.
Result<Config> loadLatestUnlocked(const std::string& path) {
  Config cfg;
  auto text = platform::ReadFile(path);
  if (!text) {
    if (!base::Is(text.error(), base::ErrNotExist)) return base::Fail(text.error());
    cfg = Default();
  } else {
    auto decoded = DecodeAndMigrate(*text);
    if (!decoded) return base::Fail(decoded.error());
    cfg = std::move(decoded->first);
  }
  ResolvePaths(cfg, path);
  return cfg;
}

Error writeUnlocked(const std::string& path, std::string_view bytes, platform::Env& env) {
  const std::string dir = DirPath(path);
  if (auto err = platform::MkdirAll(dir, 0755); err) return err;
  // The access list (owner only) is in place from creation, before any content: on this
  // platform that is the file's mode, set exactly whatever the umask. The temporary name is
  // removed on every way out until the move succeeds.
  auto temp = platform::CreateTempFile(dir, "." + BaseName(path) + ".", ".tmp", 0600);
  if (!temp) return temp.error();
  // The service (root) and the desktop (the signed-in user) share the file: a save by the
  // service must not take it away from the user who owns it.
  if (auto err = temp->TakeOwnerOf(path); err) return err;
  if (auto err = temp->Write(bytes); err) return err;
  return platform::CommitTempFile(*temp, path, env);
}

Error saveUnlocked(const std::string& path, const Config& cfg, platform::Env& env) {
  Config copy = cfg;
  SyncDifferentialSchedules(copy);
  auto protected_copy = protectSecrets(copy);
  if (!protected_copy) return protected_copy.error();
  return writeUnlocked(path, EncodeYAML(*protected_copy), env);
}

// An error as the result type R of a locked function (Error or Result<T>).
template <typename R>
R AsResult(Error err) {
  if constexpr (std::is_same_v<R, Error>) {
    return err;
  } else {
    return base::Fail(std::move(err));
  }
}

template <typename Fn>
auto withConfigFileLock(const std::string& path, Fn&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  // The lock file lives beside the configuration: its directory must exist before the first
  // save can take the lock.
  if (auto err = platform::MkdirAll(DirPath(path), 0755); err) return AsResult<R>(err);
  auto lock = platform::FileLock::Acquire(path + ".lock");
  if (!lock) return AsResult<R>(lock.error());
  auto result = fn();
  (void)lock->Unlock();
  return result;
}

template <typename R>
void MergeRecord(const R& base, const R& edited, R& out) {
  ForEachField<R>([&](const auto& f) {
    using T = FieldType<decltype(f)>;
    if constexpr (IsRecord<T>) {
      MergeRecord(f.Get(base), f.Get(edited), f.Get(out));
    } else if (!ValuesEqual(f.Get(base), f.Get(edited))) {
      f.Get(out) = f.Get(edited);
    }
  });
}

}  // namespace

Result<Config> Load(const std::string& config_path, platform::Env& env) {
  auto abs = AbsoluteConfigPath(config_path);
  if (!abs) return base::Fail(abs.error());
  const std::string& path = *abs;
  auto text = platform::ReadFile(path);
  if (!text) {
    if (!base::Is(text.error(), base::ErrNotExist)) return base::Fail(text.error());
    Config cfg = Default();
    ResolvePaths(cfg, path);
    if (auto err = Save(path, cfg, env); err) return base::Fail(err);
    return cfg;
  }
  auto decoded = DecodeAndMigrate(*text);
  if (!decoded) return base::Fail(decoded.error());
  Config cfg = std::move(decoded->first);
  if (decoded->second) {
    // Under the locks the latest file is read and migrated again, and written back only when
    // that one still needs it. A failed write leaves the file as it was and fails the load.
    std::lock_guard<std::mutex> lock(g_store_mu);
    auto saved = withConfigFileLock(path, [&]() -> Result<Config> {
      auto latest = platform::ReadFile(path);
      if (!latest) return base::Fail(latest.error());
      auto again = DecodeAndMigrate(*latest);
      if (!again) return base::Fail(again.error());
      Config c = std::move(again->first);
      ResolvePaths(c, path);
      if (again->second) {
        if (auto err = saveUnlocked(path, c, env); err) return base::Fail(err);
      }
      return c;
    });
    if (!saved) return base::Fail(saved.error());
    cfg = std::move(*saved);
  }
  ResolvePaths(cfg, path);
  return cfg;
}

bool IsUnreadable(const Error& err) { return base::As<UnreadableError>(err) != nullptr; }

Error Save(const std::string& config_path, const Config& cfg, platform::Env& env) {
  std::lock_guard<std::mutex> lock(g_store_mu);
  auto abs = AbsoluteConfigPath(config_path);
  if (!abs) return abs.error();
  const std::string& path = *abs;
  return withConfigFileLock(path, [&] { return saveUnlocked(path, cfg, env); });
}

Result<Config> Update(const std::string& config_path, const ChangeFunc& change,
                      platform::Env& env) {
  std::lock_guard<std::mutex> lock(g_store_mu);
  auto abs = AbsoluteConfigPath(config_path);
  if (!abs) return base::Fail(abs.error());
  const std::string& path = *abs;
  if (!change) return base::Fail("config update is required");
  return withConfigFileLock(path, [&]() -> Result<Config> {
    auto latest = loadLatestUnlocked(path);
    if (!latest) return base::Fail(latest.error());
    auto next = change(Clone(*latest));
    if (!next) return base::Fail(next.error());
    if (auto err = saveUnlocked(path, *next, env); err) return base::Fail(err);
    return Clone(*next);
  });
}

Error ReplaceFileBytes(const std::string& config_path, std::string_view bytes, bool keep_bak,
                       Error* bak_err, platform::Env& env) {
  std::lock_guard<std::mutex> lock(g_store_mu);
  auto abs = AbsoluteConfigPath(config_path);
  if (!abs) return abs.error();
  const std::string& path = *abs;
  return withConfigFileLock(path, [&]() -> Error {
    // The copy and the move share one hold of the locks: no save can slip in between, so the
    // ".bak" is exactly the file that was replaced.
    if (keep_bak && platform::FileExists(path)) {
      Error err = platform::CopyFileAtomic(path, path + ".bak", 0600);
      if (bak_err != nullptr) *bak_err = err;
    }
    return writeUnlocked(path, bytes, env);
  });
}

Config Clone(const Config& cfg) {
  // Every list is a std::vector held by value: a copy shares nothing.
  return cfg;
}

std::optional<Config> MergeEdited(const Config* base, const Config* edited, const Config* latest) {
  if (base == nullptr || edited == nullptr || latest == nullptr) {
    if (edited != nullptr) return Clone(*edited);
    if (latest != nullptr) return Clone(*latest);
    return std::nullopt;
  }
  Config out = Clone(*latest);
  MergeRecord(*base, *edited, out);
  return out;
}

}  // namespace brennix::config
