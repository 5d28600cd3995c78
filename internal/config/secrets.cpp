/*
 * Converts the secret texts of a Config between plain and protected form, singly or over the whole
 * configuration. ForEachSecret is the shared walk: it picks the protected string fields out of the
 * field tables and hands each, with its label, to a callback. protectSecrets and unprotectSecrets
 * pass callbacks built on protectSecret and unprotectField, which replace each value during the
 * walk. The first error ends it and carries the field's label.
 */
#include "internal/config/secrets.h"

#include <openssl/crypto.h>

#include <type_traits>

#include "internal/base/strings.h"
#include "internal/config/fields.h"
#include "internal/platform/dataprotect.h"

namespace brennix::config {
namespace {

using base::Error;

// Message labels of the secret keys (the keys are unique among the protected fields).
std::string_view Label(std::string_view key) {
  struct Entry {
    std::string_view key, label;
  };
  static constexpr Entry kLabels[] = {
      {"password", "SQL Server password"},
      {"access_key", "storage access key"},
      {"secret_key", "storage secret key"},
      {"encryption_key", "backup encryption key"},
      {"encryption_key_previous", "previous backup encryption key"},
      {"device_token", "device token"},
      {"url", "notification secret"},
  };
  for (const auto& e : kLabels) {
    if (e.key == key) return e.label;
  }
  return key;  // a protected field without a label of its own yet
}

using SecretFn = std::function<Error(std::string&, std::string_view)>;

// The protected texts of one flat record, in table order.
template <typename R>
Error WalkRecord(R& r, const SecretFn& fn) {
  Error err;
  // The callback cannot stop ForEachField: after a failure later fields are still visited, but the
  // !err test keeps fn from running, so the first error stands. Fields of other types drop out at
  // compile time.
  ForEachField<R>([&](const auto& f) {
    using T = FieldType<decltype(f)>;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!err && f.is_protected()) err = fn(f.Get(r), Label(f.key));
    }
  });
  return err;
}

template <typename R>
Error WalkList(std::vector<R>& list, const SecretFn& fn) {
  for (auto& e : list) {
    if (auto err = WalkRecord(e, fn); err) return err;
  }
  return Error();
}

// Wipes a temporary copy of plain bytes.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// A new section with protected fields needs its own line here; WalkOrderAndCoverage notices a
// forgotten list only if WithEverySecret fills it.
Error ForEachSecret(Config& cfg, const SecretFn& fn) {
  if (auto err = WalkList(cfg.Source.Items, fn); err) return err;
  if (auto err = WalkList(cfg.Storage.Targets, fn); err) return err;
  if (auto err = WalkRecord(cfg.Backup, fn); err) return err;
  if (auto err = WalkRecord(cfg.License, fn); err) return err;
  return WalkList(cfg.Alert.Channels, fn);
}

bool IsProtectedForm(std::string_view value) { return value.starts_with(kProtectedPrefix); }

base::Result<std::string> protectSecret(std::string_view value) {
  if (value.empty()) return std::string();
  auto out = platform::ProtectData(value);
  if (!out) return base::Fail(base::Wrap("DPAPI protect failed", out.error()));
  return std::string(kProtectedPrefix) + base::Base64Encode(*out);
}

base::Result<std::string> unprotectSecret(std::string_view value) {
  if (value.empty()) return std::string();
  if (!IsProtectedForm(value)) return std::string(value);
  auto blob = base::Base64Decode(value.substr(kProtectedPrefix.size()));
  // A bare "dpapi:v1:" leaves nothing to decode and ends here, as does text that is not base64, so
  // UnprotectData gets at least one byte.
  if (!blob || blob->empty()) return base::Fail("DPAPI ciphertext is invalid");
  auto plain = platform::UnprotectData(*blob);
  Wipe(*blob);
  if (!plain) {
    // A key this user may not read says which group would let it (the cause names no secret);
    // other causes stay out of the text.
    if (base::Is(plain.error(), base::ErrPermission)) {
      return base::Fail(base::Wrap("DPAPI unprotect failed", plain.error()));
    }
    // base::Is still finds the cause, which DecodeAndMigrate needs to tell a damaged machine key
    // from an unreadable file.
    return base::Fail(base::WrapText("DPAPI unprotect failed", plain.error()));
  }
  return std::move(*plain);
}

base::Result<std::pair<std::string, bool>> unprotectField(std::string_view value,
                                                          std::string_view label) {
  if (value.empty()) return std::pair<std::string, bool>();
  auto plain = unprotectSecret(value);
  if (!plain) return base::Fail(base::Wrap("load " + std::string(label), plain.error()));
  return std::pair<std::string, bool>(std::move(*plain), !IsProtectedForm(value));
}

base::Result<bool> unprotectSecrets(Config& cfg) {
  bool plain_found = false;
  Error err = ForEachSecret(cfg, [&](std::string& v, std::string_view label) {
    auto r = unprotectField(v, label);
    if (!r) return r.error();
    v = std::move(r->first);
    // Once true it stays true: one plain value among protected ones is enough to make the store
    // write the file again.
    plain_found = plain_found || r->second;
    return Error();
  });
  if (err) return base::Fail(err);
  return plain_found;
}

base::Result<Config> protectSecrets(const Config& cfg) {
  Config out = cfg;
  Error err = ForEachSecret(out, [](std::string& v, std::string_view label) {
    auto r = protectSecret(v);
    if (!r) return base::Wrap("protect " + std::string(label), r.error());
    // Has to come before the assignment, after which the old plain bytes can no longer be reached
    // through v. This is the copy's value, not cfg's.
    Wipe(v);
    v = std::move(*r);
    return Error();
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace brennix::config
