// The records of the deletion, key, drill, object-lock, update, service and autostart bindings
// (protection.cpp, keys.cpp, system.cpp), and how the backend's records of these areas reach the
// page: in the backend's own JSON form, never read back from the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/app/deletion.h"
#include "internal/app/keys.h"
#include "internal/app/restore_drill.h"
#include "internal/shell/json_codec.h"

namespace brennix::shell {

// Written as the backend writes it (its ToJSON); the page never sends one.
template <typename T>
struct BackendJSONCodec {
  static Json Encode(const T& v) { return Json(app::ToJSON(v)); }
  static base::Error Decode(const Json& j, T&) { return DecodeMismatch("no value", j); }
};

template <>
struct Codec<app::PendingDeletion> : BackendJSONCodec<app::PendingDeletion> {};
template <>
struct Codec<app::DeleteProtectionStatus> : BackendJSONCodec<app::DeleteProtectionStatus> {};
template <>
struct Codec<app::EncryptionKeyStatus> : BackendJSONCodec<app::EncryptionKeyStatus> {};
template <>
struct Codec<app::KeyExportResult> : BackendJSONCodec<app::KeyExportResult> {};
template <>
struct Codec<app::RestoreDrillSummary> : BackendJSONCodec<app::RestoreDrillSummary> {};
template <>
struct Codec<app::RestoreDrillEntry> : BackendJSONCodec<app::RestoreDrillEntry> {};
template <>
struct Codec<app::WORMStatus> : BackendJSONCodec<app::WORMStatus> {};

}  // namespace brennix::shell

namespace brennix::desktop {

// The differentials that depend on a full backup: object keys, sorted.
struct BackupDeleteImpact {
  std::vector<std::string> DependentDiffs;

  static auto JSONFields() {
    return std::tuple{shell::Field("dependentDiffs", &BackupDeleteImpact::DependentDiffs)};
  }
};

// The delete protection as the backend reports it.
using DeleteProtectionStatusView = app::DeleteProtectionStatus;

// What DeleteBackup accepts as JSON text: one object on one storage.
struct DeleteBackupInput {
  std::string Key;
  int64_t StorageIndex = 0;

  static auto JSONFields() {
    return std::tuple{shell::Field("key", &DeleteBackupInput::Key),
                      shell::Field("storageIndex", &DeleteBackupInput::StorageIndex)};
  }
};

struct UpdateCheckResult {
  bool HasUpdate = false;
  std::string OldVersion;
  std::string NewVersion;
  std::string Changelog;
  std::string Error;

  static auto JSONFields() {
    using V = UpdateCheckResult;
    return std::tuple{shell::Field("hasUpdate", &V::HasUpdate),
                      shell::Field("oldVersion", &V::OldVersion),
                      shell::Field("newVersion", &V::NewVersion),
                      shell::Field("changelog", &V::Changelog), shell::Field("error", &V::Error)};
  }
};

// The name of the service and of the autostart entry, and the service's display name.
inline constexpr const char* kServiceName = "Brennix";
inline constexpr const char* kServiceDisplayName = "Brennix 数据库备份防护工具";

}  // namespace brennix::desktop
