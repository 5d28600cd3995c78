#include "internal/app/key_archive.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/app/state_file.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/secrets.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "pkg/crypto/crypto.h"

namespace brennix::app {

namespace {

using nlohmann::ordered_json;

StateFile ArchiveFile(const std::string& data_dir) {
  static std::mutex mu;
  return StateFile(platform::JoinPath(data_dir, kKeyArchiveFile), 0600, mu,
                   StateFileOptions{.parse_log_format = "密钥归档解析失败: %v"});
}

// The archive as read under its lock; a missing or unparsable file gives an empty one (the
// latter is kept aside by the read).
struct Archive {
  ordered_json keys = ordered_json::array();
  std::vector<std::string> forgotten;
};

base::Result<Archive> ReadArchive(const StateFile& file, const StateLock& held) {
  Archive archive;
  auto read = file.Read(held, [&](const std::string& data) -> base::Error {
    auto doc = base::ParseJson<ordered_json>(data);
    if (!doc) return doc.error();
    auto keys = doc->is_object() ? doc->find("keys") : doc->end();
    if (keys == doc->end() || !keys->is_array()) return base::Error::New("no key list");
    // Entries are kept as they stand, damaged ones too: each reader takes only what it can use.
    archive.keys = std::move(*keys);
    if (auto forgotten = doc->find("forgotten"); forgotten != doc->end() && forgotten->is_array()) {
      for (const auto& fp : *forgotten) {
        if (fp.is_string()) archive.forgotten.push_back(fp.get<std::string>());
      }
    }
    return {};
  });
  if (!read) return base::Fail(read.error());
  return archive;
}

base::Error WriteArchive(const StateFile& file, const Archive& archive) {
  ordered_json doc{{"keys", archive.keys}};
  if (!archive.forgotten.empty()) doc["forgotten"] = archive.forgotten;
  return file.Write(EncodeStateJSON(doc));
}

// A text field of an entry; empty when absent or not text (a damaged or hand-edited archive may
// hold anything).
std::string TextOf(const ordered_json& entry, const char* key) {
  if (!entry.is_object()) return "";
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string FingerprintOf(const ordered_json& entry) { return TextOf(entry, "fingerprint"); }

// The key bytes an entry holds: its sealed text opens on this machine and is a key.
base::Result<std::string> OpenEntry(const ordered_json& entry) {
  const std::string sealed = TextOf(entry, "key");
  if (sealed.empty()) return base::Fail("no key text");
  auto hex = config::unprotectSecret(sealed);
  if (!hex) return base::Fail(hex.error());
  auto key = crypto::KeyFromHex(*hex);
  if (!key || key->empty()) return base::Fail("not a key");
  return *key;
}

// True when the entry holds the key of fingerprint: naming it is not enough, an entry whose key
// no longer opens (sealed on another machine, damaged) holds nothing.
bool Holds(const ordered_json& entry, const std::string& fingerprint) {
  if (FingerprintOf(entry) != fingerprint) return false;
  auto key = OpenEntry(entry);
  return key && crypto::KeyFingerprint(*key) == fingerprint;
}

// Whose key an entry holds: that of its key where it opens here, else the one it names (a key
// sealed on another machine may open again there).
std::string HeldFingerprintOf(const ordered_json& entry) {
  auto key = OpenEntry(entry);
  return key ? crypto::KeyFingerprint(*key) : FingerprintOf(entry);
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The fingerprints of the texts that are keys.
std::vector<std::string> Fingerprints(const std::vector<std::string>& keys_hex) {
  std::vector<std::string> out;
  for (const auto& text : keys_hex) {
    auto key = crypto::KeyFromHex(text);
    if (key && !key->empty()) out.push_back(crypto::KeyFingerprint(*key));
  }
  return out;
}

}  // namespace

base::Error ArchiveKeys(const std::string& data_dir, const std::vector<std::string>& keys_hex,
                        const std::vector<std::string>& in_force_hex) {
  struct Fresh {
    std::string hex;
    std::string fingerprint;
  };
  std::vector<Fresh> fresh;
  for (const auto& text : keys_hex) {
    auto key = crypto::KeyFromHex(text);
    if (!key || key->empty()) continue;
    fresh.push_back({base::ToLower(base::TrimSpace(text)), crypto::KeyFingerprint(*key)});
  }
  if (base::TrimSpace(data_dir).empty()) return {};
  const StateFile file = ArchiveFile(data_dir);
  // Without a key to add, only an existing archive can have something to change.
  if (fresh.empty() && !platform::FileExists(file.path())) return {};
  const std::vector<std::string> in_force = Fingerprints(in_force_hex);

  auto held = file.Lock();
  if (!held) return held.error();
  auto archive = ReadArchive(file, *held);
  if (!archive) return archive.error();
  const size_t forgotten_before = archive->forgotten.size();
  std::erase_if(archive->forgotten, [&](const std::string& fp) { return Has(in_force, fp); });
  bool changed = archive->forgotten.size() != forgotten_before;
  for (const auto& f : fresh) {
    if (Has(archive->forgotten, f.fingerprint)) continue;
    const bool known = std::any_of(archive->keys.begin(), archive->keys.end(),
                                   [&](const ordered_json& e) { return Holds(e, f.fingerprint); });
    if (known) continue;
    auto sealed = config::protectSecret(f.hex);
    if (!sealed) return sealed.error();
    archive->keys.push_back(ordered_json{{"fingerprint", f.fingerprint},
                                         {"key", *sealed},
                                         {"archived_at", base::Time::Now().FormatRFC3339()}});
    changed = true;
  }
  if (!changed) return {};
  return WriteArchive(file, *archive);
}

base::Error ForgetArchivedKeys(const std::string& data_dir,
                               const std::vector<std::string>& forget_hex,
                               const std::vector<std::string>& keep_hex) {
  if (base::TrimSpace(data_dir).empty()) return {};
  const std::vector<std::string> keep = Fingerprints(keep_hex);
  std::vector<std::string> forget;
  for (auto& fp : Fingerprints(forget_hex)) {
    if (!Has(keep, fp)) forget.push_back(std::move(fp));
  }
  const StateFile file = ArchiveFile(data_dir);
  if (forget.empty() && !platform::FileExists(file.path())) return {};

  auto held = file.Lock();
  if (!held) return held.error();
  auto archive = ReadArchive(file, *held);
  if (!archive) return archive.error();
  ordered_json kept = ordered_json::array();
  for (const auto& e : archive->keys) {
    const std::string fp = HeldFingerprintOf(e);
    if (Has(keep, fp)) {
      kept.push_back(e);
    } else if (!fp.empty()) {
      forget.push_back(fp);
    }
  }
  bool changed = kept.size() != archive->keys.size();
  archive->keys = std::move(kept);
  for (const auto& fp : forget) {
    if (Has(archive->forgotten, fp)) continue;
    archive->forgotten.push_back(fp);
    changed = true;
  }
  if (!changed) return {};
  return WriteArchive(file, *archive);
}

std::vector<std::string> ArchivedKeys(const std::string& data_dir) {
  std::vector<std::string> keys;
  if (base::TrimSpace(data_dir).empty()) return keys;
  const StateFile file = ArchiveFile(data_dir);
  base::Result<Archive> archive = Archive{};
  {
    auto held = file.Lock();
    archive = held ? ReadArchive(file, *held) : base::Result<Archive>(base::Fail(held.error()));
  }
  if (!archive) {
    logger::Warn("读取密钥归档失败: %v", archive.error());
    return keys;
  }
  for (const auto& e : archive->keys) {
    auto key = OpenEntry(e);
    if (!key) {
      logger::Warn("密钥归档中的密钥 %s 无法打开，已跳过: %v", FingerprintOf(e), key.error());
      continue;
    }
    // A key archived again beside an entry that named it but did not open is listed once.
    if (!Has(keys, *key)) keys.push_back(std::move(*key));
  }
  return keys;
}

std::vector<std::string> KeysHeld(const config::Config& c) {
  std::vector<std::string> held;
  for (const std::string* text : {&c.Backup.EncryptionKey, &c.Backup.EncryptionKeyPrevious}) {
    std::string k = base::ToLower(base::TrimSpace(*text));
    if (!k.empty()) held.push_back(std::move(k));
  }
  return held;
}

std::vector<std::string> KeysLeaving(const config::Config& before, const config::Config& after) {
  auto norm = [](const std::string& text) { return base::ToLower(base::TrimSpace(text)); };
  const std::string kept[] = {norm(after.Backup.EncryptionKey),
                              norm(after.Backup.EncryptionKeyPrevious)};
  std::vector<std::string> leaving;
  for (const std::string* text :
       {&before.Backup.EncryptionKey, &before.Backup.EncryptionKeyPrevious}) {
    const std::string k = norm(*text);
    if (!k.empty() && k != kept[0] && k != kept[1]) leaving.push_back(k);
  }
  return leaving;
}

}  // namespace brennix::app
