// The backup encryption keys: status, key bundle export and import, rotation, forgetting the
// older keys, and the availability check against the newest encrypted backup.
//
// Every change of a key is an edit saved through ApplyConfigEdit, whose reload archives the key
// the change pushes out of the configuration (see key_archive.h), so no rotation or import loses
// the key of a backup still kept. Only an explicit forget drops keys for good.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/app/app.h"
#include "internal/app/key_archive.h"
#include "internal/app/key_fingerprint.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/host.h"
#include "pkg/crypto/crypto.h"

namespace brennix::app {

using nlohmann::ordered_json;

// probeKey matches this error with base::Is to tell a download cut short on purpose from one that
// failed.
const base::Error errKeyProbeLimitReached = base::Error::New("key probe limit reached");

namespace {

// One deadline covers the listing of the storages and up to two key probes together, because they
// all receive the same context.
constexpr auto kAvailabilityDeadline = std::chrono::seconds(180);
constexpr const char* kBundleNotice =
    "该文件用于恢复加密备份。请离线妥善保管，不要与备份存放在同一位置。";

// Gives key texts one spelling so that they can be compared as plain strings, as importKey and
// forgettingOlderKeys do. It does not check that the text is a key; text of spaces alone becomes
// empty, which callers take as no key configured.
std::string NormalizedKeyText(const std::string& text) {
  return base::ToLower(base::TrimSpace(text));
}

// The last element of a "/"-separated object key.
std::string ObjectBaseName(const std::string& key) {
  // For example "a/b.enc" gives "b.enc", and a key without a slash is returned whole.
  const size_t slash = key.find_last_of('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Removes a file on every way out of a scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // A missing file is no failure here, because the guard is set up before the file is created and
  // creation may not have succeeded. Other failures can only be logged, as a destructor has no
  // result to return.
  ~RemoveOnExit() {
    if (auto err = platform::Remove(path_); err && !base::Is(err, base::ErrNotExist)) {
      logger::Warn("清理密钥检查临时文件失败 %s: %v", path_, err);
    }
  }

 private:
  std::string path_;
};

// A file made empty and owner-only for this process, failing on a planted link.
base::Result<platform::File> CreatePrivateFile(const std::string& path) {
  return platform::File::OpenWith(path,
                                  platform::kOpenWrite | platform::kOpenCreate |
                                      platform::kOpenTruncate | platform::kOpenNoFollow,
                                  0600);
}

// True when the key opens the legacy whole-file backup at path; nothing decrypted is kept.
base::Error VerifyLegacyKey(const std::string& path, const std::string& key) {
  const std::string plain = path + ".plain";
  // Set up before the file exists, so that each return below, a failed decryption included,
  // removes whatever plaintext was written.
  RemoveOnExit remove_plain(plain);
  auto out = CreatePrivateFile(plain);
  if (!out) return out.error();
  if (auto err = out->Close(); err) return err;
  return crypto::DecryptFile(path, plain, key);
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------

ordered_json ToJSON(const KeyExportResult& result) {
  return ordered_json{{"path", result.Path}, {"fingerprint", result.Fingerprint}};
}

ordered_json ToJSON(const KeyAvailability& a) {
  return ordered_json{{"checked", a.Checked},         {"available", a.Available},
                      {"usedKey", a.UsedKey},         {"objectKey", a.ObjectKey},
                      {"storageType", a.StorageType}, {"message", a.Message}};
}

// Carries fingerprints and no key text. The availability object is present even when no check was
// made; its "checked" is then false.
ordered_json ToJSON(const EncryptionKeyStatus& s) {
  return ordered_json{{"encryptEnabled", s.EncryptEnabled},
                      {"configured", s.Configured},
                      {"fingerprint", s.Fingerprint},
                      {"previous", ordered_json{{"configured", s.Previous.Configured},
                                                {"fingerprint", s.Previous.Fingerprint}}},
                      {"availability", ToJSON(s.Availability)}};
}

std::string EncodeKeyBundle(const KeyBundle& b) {
  ordered_json j{
      {"kind", b.Kind}, {"version", b.Version}, {"key", b.Key}, {"fingerprint", b.Fingerprint}};
  if (!b.MachineID.empty()) j["machine_id"] = b.MachineID;
  if (!b.ProductName.empty()) j["product_name"] = b.ProductName;
  j["generated_at"] = b.GeneratedAt;
  if (!b.ApplicationVersion.empty()) j["application_version"] = b.ApplicationVersion;
  j["notice"] = b.Notice;
  // Text outside ASCII, such as the notice, is written as it is instead of as escapes. Invalid
  // UTF-8, which would otherwise make dump throw, is replaced.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Text starting with "{" is read as a bundle; anything else is taken as the bare key, so files and
// pasted text share this one parser. The result is trimmed and lower-cased, the form importKey
// relies on for its comparison.
base::Result<std::string> ParseKeyBundle(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail("密钥文件内容为空");
  std::string candidate = trimmed;
  if (trimmed.front() == '{') {
    // Only kind and key are read; the other fields only inform whoever opens the file.
    std::string kind;
    // Also catches what text_field throws for a field of the wrong type, so that callers get an
    // ordinary error result.
    try {
      auto doc = base::ParseJson<ordered_json>(trimmed);
      if (!doc) return base::Fail(base::Wrap("密钥文件格式无法识别", doc.error()));
      // A missing or null field reads as empty text. An empty key is then refused further down,
      // while an empty kind is let through.
      auto text_field = [&](const char* name) -> std::string {
        if (!doc->contains(name) || (*doc)[name].is_null()) return "";
        if (!(*doc)[name].is_string()) {
          throw std::runtime_error(fmt::format("field \"{}\" is not a string", name));
        }
        return (*doc)[name].get<std::string>();
      };
      kind = text_field("kind");
      candidate = base::TrimSpace(text_field("key"));
    } catch (const std::exception& e) {
      return base::Fail(base::Wrap("密钥文件格式无法识别", base::Error::New(e.what())));
    }
    // Only a kind that is present and different is refused; a bundle that names no kind is judged
    // by its key alone.
    if (!kind.empty() && kind != kKeyBundleKind)
      return base::Fail("该文件不是本产品的密钥导出文件");
  }
  candidate = base::ToLower(candidate);
  auto key = crypto::KeyFromHex(candidate);
  if (!key) return base::Fail(base::Wrap("密钥不是有效的十六进制字符串", key.error()));
  // Valid hexadecimal is not enough: 32 digits decode to 16 bytes and are refused, while 64 digits
  // give the required 32.
  if (key->size() != 32) return base::Fail("密钥长度不正确，应为 64 位十六进制字符串（AES-256）");
  return candidate;
}

base::Result<std::string> keyExportPath(std::string_view path, std::string_view stamp) {
  std::string target = base::TrimSpace(path);
  if (target.empty()) {
    auto home = platform::UserHomeDir();
    if (!home) return base::Fail(base::Wrap("无法定位默认导出目录", home.error()));
    target = platform::JoinPath(*home, "Documents");
  }
  // Tested before the extension, so an existing directory receives a file inside it even when its
  // own name ends in ".key".
  if (auto info = platform::Stat(target); info && info->IsDir()) {
    target = platform::JoinPath(target, fmt::format("Brennix-{}.key", stamp));
  }
  const size_t sep = target.find_last_of("/\\");
  const size_t dot = target.find_last_of('.');
  // The dot must come after the last separator to count. "/a.b/key" therefore has no extension and
  // becomes "/a.b/key.key", "k.txt" becomes "k.txt.key", and "k.KEY" stays as it is. Testing
  // has_ext first also keeps substr from being called with npos, which would throw.
  const bool has_ext = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  if (!has_ext || !base::EqualFold(std::string_view(target).substr(dot), ".key")) {
    target += ".key";
  }
  return target;
}

// With 100 bytes left, a 60-byte buffer is written whole and leaves 40. A second 60-byte buffer
// has its first 40 bytes written and returns 40 together with the limit error. A buffer that fits
// the rest exactly succeeds, and the refusal comes with the next write, so an object of exactly
// the budget's size downloads without that error.
base::IoResult probeLimitWriter::Write(std::span<const char> buf) {
  if (remaining <= 0) return {0, errKeyProbeLimitReached};
  if (static_cast<int64_t>(buf.size()) <= remaining) {
    auto res = file->Write(buf);
    remaining -= static_cast<int64_t>(res.n);
    return res;
  }
  auto res = file->Write(buf.first(static_cast<size_t>(remaining)));
  remaining -= static_cast<int64_t>(res.n);
  // A real write failure takes precedence over the limit, since probeKey would treat the limit as
  // a normal end and go on to verify a damaged file.
  if (res.err) return res;
  return {res.n, errKeyProbeLimitReached};
}

// ---- The App's key operations ----------------------------------------------------------------

EncryptionKeyStatus App::GetEncryptionKeyStatus() const {
  // Both keys come from one copy of the configuration, so the current and previous halves of the
  // status belong together.
  const config::Config c = Cfg();
  const std::string current = NormalizedKeyText(c.Backup.EncryptionKey);
  const std::string previous = NormalizedKeyText(c.Backup.EncryptionKeyPrevious);
  EncryptionKeyStatus s;
  s.EncryptEnabled = c.Backup.Encrypt;
  // Says only that the text is not blank. A malformed key shows as configured with an empty
  // fingerprint.
  s.Configured = !current.empty();
  s.Fingerprint = fingerprintOf(current);
  s.Previous.Configured = !previous.empty();
  s.Previous.Fingerprint = fingerprintOf(previous);
  return s;
}

// Unlike GetEncryptionKeyStatus, this lists the storages and may download from one, so it can take
// long.
EncryptionKeyStatus App::VerifyEncryptionKeyAvailability() {
  EncryptionKeyStatus s = GetEncryptionKeyStatus();
  const config::Config c = Cfg();
  s.Availability = checkKeyAvailability(NormalizedKeyText(c.Backup.EncryptionKey),
                                        NormalizedKeyText(c.Backup.EncryptionKeyPrevious));
  return s;
}

base::Result<KeyExportResult> App::ExportEncryptionKeyBundle(const std::string& path) {
  const std::string key = NormalizedKeyText(Cfg().Backup.EncryptionKey);
  if (key.empty()) return base::Fail("尚未配置加密密钥，请先开启加密备份或导入已有密钥");
  // Checked before a directory or file is made, so that text which does not decode is never
  // exported as a key.
  if (auto bytes = crypto::KeyFromHex(key); !bytes) {
    return base::Fail(base::Wrap("配置中的加密密钥无效", bytes.error()));
  }
  // One instant supplies both the stamp in a generated file name and the bundle's generated_at, so
  // the two agree.
  const base::Time now = localClock().Now().Local();
  auto target = keyExportPath(path, now.Format("20060102-150405"));
  if (!target) return base::Fail(target.error());

  const std::string fingerprint = fingerprintOf(key);
  const std::string body =
      EncodeKeyBundle(KeyBundle{.Kind = kKeyBundleKind,
                                .Version = 1,
                                .Key = key,
                                .Fingerprint = fingerprint,
                                .MachineID = MachineID(),
                                .ProductName = "Brennix",
                                .GeneratedAt = now.FormatRFC3339(),
                                .ApplicationVersion = std::string(base::kProgramVersion),
                                .Notice = kBundleNotice});
  if (auto err = platform::MkdirAll(platform::DirOf(*target), 0700); err) {
    return base::Fail(base::Wrap("创建导出目录失败", err));
  }
  // Written whole through an owner-only file beside the target: no reader ever sees half a key.
  if (auto err = platform::WriteFileAtomic(*target, body, 0600); err) {
    return base::Fail(base::Wrap("写入密钥导出文件失败", err));
  }
  logger::Info("已导出加密密钥，指纹 %s", fingerprint);
  // The record and the log line name the key by its fingerprint, and the record gives the file's
  // base name instead of the full path. Failed exports return earlier and are not recorded here.
  RecordOperation(
      "key", "export",
      fmt::format("导出加密密钥，指纹 {}，文件 {}", fingerprint, platform::BaseOf(*target)),
      "success");
  return KeyExportResult{.Path = *target, .Fingerprint = fingerprint};
}

base::Result<EncryptionKeyStatus> App::ImportEncryptionKeyBundle(const std::string& path) {
  const std::string file = base::TrimSpace(path);
  if (file.empty()) return base::Fail("请选择密钥文件");
  auto text = platform::ReadFile(file);
  if (!text) return base::Fail(base::Wrap("读取密钥文件失败", text.error()));
  auto key = ParseKeyBundle(*text);
  if (!key) return base::Fail(key.error());
  // Nothing in the configuration has changed up to here; importKey makes and saves the change, and
  // the status returned below is read after it.
  if (auto err = importKey(*key); err) return base::Fail(err);
  logger::Info("已从 %s 导入加密密钥，指纹 %s", platform::BaseOf(file), fingerprintOf(*key));
  return GetEncryptionKeyStatus();
}

base::Result<EncryptionKeyStatus> App::ImportEncryptionKeyText(const std::string& text) {
  auto key = ParseKeyBundle(text);
  if (!key) return base::Fail(key.error());
  if (auto err = importKey(*key); err) {
    RecordOperation("key", "import", "导入加密密钥失败: " + err.message(), "failed");
    return base::Fail(err);
  }
  logger::Info("已导入加密密钥，指纹 %s", fingerprintOf(*key));
  return GetEncryptionKeyStatus();
}

base::Result<EncryptionKeyStatus> App::RotateEncryptionKey() {
  const std::string old = NormalizedKeyText(Cfg().Backup.EncryptionKey);
  // Rotation needs an old key to move into the previous slot, so a first key cannot be made this
  // way.
  if (old.empty()) return base::Fail("尚未配置加密密钥，无法轮换；请先开启加密备份");
  auto fresh = crypto::RandomKey();
  if (!fresh) return base::Fail(base::Wrap("生成新密钥失败", fresh.error()));
  const std::string key = base::HexEncode(*fresh);
  // With k2 current and k1 previous, the edit leaves the new key current and k2 previous, and k1
  // is what the reload finds leaving. Encryption is switched on as well, whereas importKey leaves
  // that switch alone.
  if (auto err = applyKeyEdit([&](config::Config& c) -> base::Error {
        c.Backup.EncryptionKeyPrevious = old;
        c.Backup.EncryptionKey = key;
        c.Backup.Encrypt = true;
        return {};
      });
      err) {
    return base::Fail(err);
  }
  logger::Info("已轮换加密密钥，旧密钥保留用于解密历史备份，新指纹 %s", fingerprintOf(key));
  return GetEncryptionKeyStatus();
}

base::Result<EncryptionKeyStatus> App::ForgetPreviousEncryptionKey() {
  const std::string previous = NormalizedKeyText(Cfg().Backup.EncryptionKeyPrevious);
  // Without a previous key this succeeds at once and leaves the archive as it is.
  if (previous.empty()) return GetEncryptionKeyStatus();

  // While the edit is under way, the reload it makes neither archives the previous key nor
  // hands the archived keys to the engine; once it is saved, the archive forgets them too.
  {
    // The mutex is held only to set the marker, not across the edit, because keysToArchive and
    // forgettingOlderKeys lock it themselves.
    std::lock_guard lock(key_forget_mu_);
    key_forgetting_ = previous;
  }
  base::Error err = applyKeyEdit([](config::Config& c) -> base::Error {
    c.Backup.EncryptionKeyPrevious.clear();
    return {};
  });
  // The archive is touched only after the edit has succeeded, so a failed save loses no archived
  // key. The keys now configured are passed as the ones to keep; all other archived keys go, not
  // just the previous one. An error from this step is reported although the configuration no
  // longer holds the previous key.
  if (!err) {
    const config::Config now = Cfg();
    if (auto forgot = ForgetArchivedKeys(now.App.DataDir, {previous}, KeysHeld(now)); forgot) {
      err = base::Wrap("清除已归档的旧加密密钥失败", forgot);
    }
  }
  {
    // Cleared after success and failure alike, and before the error return below. A marker left
    // behind would keep this key out of the archive in later edits too.
    std::lock_guard lock(key_forget_mu_);
    key_forgetting_.clear();
  }
  if (err) return base::Fail(err);
  logger::Warn("已清除保留的上一个加密密钥，轮换前的历史备份将无法再解密");
  return GetEncryptionKeyStatus();
}

// ---- Private steps -----------------------------------------------------------------------------

base::Error App::applyKeyEdit(const std::function<base::Error(config::Config&)>& edit) {
  // The untouched copy goes to ApplyConfigEdit along with the edited one, so the edit must work on
  // the clone. An edit that returns an error ends here with nothing applied.
  const config::Config before = Cfg();
  config::Config edited = config::Clone(before);
  if (auto err = edit(edited); err) return err;
  return ApplyConfigEdit(&before, &edited);
}

base::Error App::importKey(const std::string& key) {
  return applyKeyEdit([&](config::Config& c) -> base::Error {
    const std::string old = NormalizedKeyText(c.Backup.EncryptionKey);
    // Importing the key already in use must not fill the previous slot with that same key and push
    // the older one out. With k2 current and k1 previous, importing k2 changes neither, importing
    // k3 gives k3 and k2, and importing k1 swaps the two.
    if (!old.empty() && old != key) c.Backup.EncryptionKeyPrevious = old;
    c.Backup.EncryptionKey = key;
    return {};
  });
}

std::vector<std::string> App::keysToArchive(const config::Config& before,
                                            const config::Config& after) const {
  std::vector<std::string> leaving = KeysLeaving(before, after);
  // forgettingOlderKeys takes and releases the mutex itself, so it is called before the lock
  // below. Only the key being forgotten is withheld; any other key leaving in the same change is
  // still returned for archiving.
  if (forgettingOlderKeys(after)) {
    std::lock_guard lock(key_forget_mu_);
    std::erase(leaving, key_forgetting_);
  }
  return leaving;
}

// True only while a forget is under way and c has already dropped the key in question. A
// configuration that still holds it is treated as usual, since the forget has not taken effect
// there.
bool App::forgettingOlderKeys(const config::Config& c) const {
  std::lock_guard lock(key_forget_mu_);
  if (key_forgetting_.empty()) return false;
  const auto held = KeysHeld(c);
  return std::find(held.begin(), held.end(), key_forgetting_) == held.end();
}

KeyAvailability App::checkKeyAvailability(const std::string& current, const std::string& previous) {
  KeyAvailability a;
  if (current.empty() && previous.empty()) {
    a.Message = "尚未配置加密密钥";
    return a;
  }
  auto current_key = crypto::KeyFromHex(current);
  // A malformed current key ends the check even if the previous one is sound; Checked stays false
  // because no backup was tried.
  if (!current_key) {
    a.Message = "当前密钥格式无效: " + current_key.error().message();
    return a;
  }
  auto previous_key = crypto::KeyFromHex(previous);
  // A malformed previous key is treated as absent, so it does not prevent the test of the current
  // key and is skipped in the second probe.
  if (!previous_key) previous_key = std::string();

  // Both returns after this point call cancel first; a new return added here needs the same.
  auto [op_ctx, cancel] = base::WithTimeout(Context(), kAvailabilityDeadline);
  const LatestEncryptedBackup latest = latestEncryptedBackup(op_ctx);
  // Also the outcome when listings failed and the other storages held no encrypted backup, so it
  // does not prove that none exists.
  if (!latest.storage) {
    a.Message = "暂无可用于检查的加密备份，密钥已配置但尚未验证";
    cancel();
    return a;
  }
  // Checked means that a backup was found to test against, whatever the verdict; Available carries
  // the verdict.
  a.Checked = true;
  a.ObjectKey = latest.key;
  a.StorageType = latest.storage->Type();
  // probeKey returns an empty error when the key fits, hence the negation. The previous key is
  // probed, with a download of its own, only after the current one has not passed.
  if (!probeKey(op_ctx, latest.storage, latest.key, *current_key)) {
    a.Available = true;
    a.UsedKey = "current";
    a.Message = fmt::format("当前密钥可以解密最近的加密备份（{}）", ObjectBaseName(latest.key));
  } else if (!previous_key->empty() &&
             !probeKey(op_ctx, latest.storage, latest.key, *previous_key)) {
    a.Available = true;
    a.UsedKey = "previous";
    a.Message = "最近的加密备份由上一个密钥生成，请尽快重新加密或确认旧密钥仍在保管";
  } else {
    a.Message = "当前密钥与上一个密钥都无法解密最近的加密备份，请导入正确的密钥";
    logger::Warn("密钥可用性检查未通过：备份 %s（%s）", latest.key,
                 latest.mod_time.Local().Format("2006-01-02 15:04:05"));
  }
  cancel();
  return a;
}

// Searches the storages together for one newest backup. An empty storage pointer in the result
// means none was found, and callers must test it before using the other fields.
App::LatestEncryptedBackup App::latestEncryptedBackup(const base::Context& op_ctx) {
  const std::string prefix = Cfg().Storage.Prefix;
  LatestEncryptedBackup best;
  for (const auto& s : Storages()) {
    if (!s) continue;
    auto listed = s->List(op_ctx, prefix);
    if (listed.err) {
      logger::Warn("列举存储 %s 的备份失败，跳过密钥检查: %v", s->Type(), listed.err);
      // One storage that cannot be listed does not end the search; the result is then the newest
      // among the rest.
      continue;
    }
    for (const auto& f : listed.files) {
      // The suffix is compared in lower case, so "a.ENC" counts, while the original spelling of
      // the key is kept for the download.
      if (!base::HasSuffix(base::ToLower(f.Key), ".enc")) continue;
      // Strictly later only: among equal times the first found stays.
      if (best.storage && !f.ModTime.After(best.mod_time)) continue;
      best = LatestEncryptedBackup{.key = f.Key, .mod_time = f.ModTime, .storage = s};
    }
  }
  return best;
}

// Downloads the start of the object, lets VerifyKeyFile judge it, and fetches the whole object
// only if it turns out to be in the legacy format. An empty error means that the key opens the
// backup.
base::Error App::probeKey(const base::Context& op_ctx, const std::shared_ptr<storage::Storage>& s,
                          const std::string& object_key, const std::string& key) {
  if (!s || key.empty()) return base::Error::New("密钥或存储目标不可用");
  std::string dir = base::TrimSpace(Cfg().Backup.CacheDir);
  if (dir.empty()) dir = platform::TempDir();
  if (auto err = platform::MkdirAll(dir, 0755); err) return err;

  auto part = platform::CreateTempFile(dir, ".keycheck-", ".part", 0600);
  if (!part) return part.error();
  {
    // The writer only borrows the open file, so its scope ends before the file is closed below.
    probeLimitWriter w(part->file(), kKeyProbeLimit);
    // The budget running out ends the download; the file then holds its first 8 MiB.
    if (auto err = s->Download(op_ctx, object_key, w);
        err && !base::Is(err, errKeyProbeLimitReached)) {
      return err;
    }
  }
  // The file is closed before it is verified, because VerifyKeyFile is given the path and not the
  // open file.
  if (auto err = part->SyncAndClose(); err) return err;
  base::Error verdict = crypto::VerifyKeyFile(part->path(), key);
  // Any verdict but the legacy one is final, success included, so a backup in the chunked format
  // costs a single bounded download.
  if (!base::Is(verdict, crypto::ErrLegacyEncryptionFormat)) return verdict;

  // The legacy whole-file layout can only be checked on the whole object.
  const std::string full = part->path() + ".full";
  // The guard comes before creation so that an interrupted download is removed too. The names
  // build on each other: "x.part" leads to "x.part.full", and VerifyLegacyKey adds
  // "x.part.full.plain", so the directory needs room for the object and its decrypted content at
  // the same time.
  RemoveOnExit remove_full(full);
  auto f = CreatePrivateFile(full);
  if (!f) return f.error();
  // This download goes straight to the file without the probe budget, so only the context's
  // deadline bounds it.
  base::Error downloaded = s->Download(op_ctx, object_key, *f);
  // Closed before either error is examined, so the file is not left open when the download failed.
  // The download's error is returned first, as the earlier cause.
  base::Error closed = f->Close();
  if (downloaded) return downloaded;
  if (closed) return closed;
  return VerifyLegacyKey(full, key);
}

}  // namespace brennix::app
