#include "internal/app/key_archive.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/app/state_file.h"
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

// The archive's entries under its lock; a missing or unparsable file gives none (the latter is
// kept aside by the read).
base::Result<ordered_json> ReadEntries(const StateFile& file, const StateLock& held) {
  ordered_json entries = ordered_json::array();
  auto read = file.Read(held, [&](const std::string& data) -> base::Error {
    try {
      ordered_json doc = ordered_json::parse(data);
      if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
        return base::Error::New("no key list");
      }
      entries = doc["keys"];
      return {};
    } catch (const std::exception& e) {
      return base::Error::New(e.what());
    }
  });
  if (!read) return base::Fail(read.error());
  return entries;
}

}  // namespace

base::Error ArchiveKeys(const std::string& data_dir, const std::vector<std::string>& keys_hex) {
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
  if (fresh.empty() || base::TrimSpace(data_dir).empty()) return {};

  const StateFile file = ArchiveFile(data_dir);
  auto held = file.Lock();
  if (!held) return held.error();
  auto entries = ReadEntries(file, *held);
  if (!entries) return entries.error();
  bool added = false;
  for (const auto& f : fresh) {
    bool known = false;
    for (const auto& e : *entries) {
      known = known || (e.is_object() && e.value("fingerprint", "") == f.fingerprint);
    }
    if (known) continue;
    auto sealed = config::protectSecret(f.hex);
    if (!sealed) return sealed.error();
    entries->push_back(ordered_json{{"fingerprint", f.fingerprint},
                                    {"key", *sealed},
                                    {"archived_at", base::Time::Now().FormatRFC3339()}});
    added = true;
  }
  if (!added) return {};
  return file.Write(EncodeStateJSON(ordered_json{{"keys", *entries}}));
}

std::vector<std::string> ArchivedKeys(const std::string& data_dir) {
  std::vector<std::string> keys;
  if (base::TrimSpace(data_dir).empty()) return keys;
  const StateFile file = ArchiveFile(data_dir);
  base::Result<ordered_json> entries = ordered_json::array();
  {
    auto held = file.Lock();
    entries =
        held ? ReadEntries(file, *held) : base::Result<ordered_json>(base::Fail(held.error()));
  }
  if (!entries) {
    logger::Warn("读取密钥归档失败: %v", entries.error());
    return keys;
  }
  for (const auto& e : *entries) {
    if (!e.is_object() || !e.contains("key") || !e["key"].is_string()) continue;
    auto hex = config::unprotectSecret(e["key"].get<std::string>());
    if (!hex) {
      logger::Warn("密钥归档中的密钥 %s 无法打开: %v", e.value("fingerprint", ""), hex.error());
      continue;
    }
    auto key = crypto::KeyFromHex(*hex);
    if (key && !key->empty()) keys.push_back(*key);
  }
  return keys;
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
