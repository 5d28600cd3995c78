// The records of the overview page's figures (dashboard.cpp): managed backups over every
// storage, the configuration's switches and platform values, the platform sync and a pending
// update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "internal/desktop/storage.h"
#include "internal/shell/json_codec.h"

namespace brennix::desktop {

// A pending update; also the payload of "update:available".
struct UpdateNotice {
  bool HasUpdate = true;
  std::string Version;
  std::string Changelog;
  bool ForceUpdate = false;
  int64_t FileSize = 0;

  static auto JSONFields() {
    using V = UpdateNotice;
    return std::tuple{
        shell::Field("hasUpdate", &V::HasUpdate), shell::Field("version", &V::Version),
        shell::Field("changelog", &V::Changelog), shell::Field("forceUpdate", &V::ForceUpdate),
        shell::Field("fileSize", &V::FileSize)};
  }
};

struct DashboardData {
  std::string LastBackupTime;  // "2006-01-02 15:04" in China Standard Time, or "无"
  int64_t TotalCount = 0;
  std::string TotalSize;
  int SourceCount = 0;
  int StorageCount = 0;
  bool Compress = false;
  bool Encrypt = false;
  std::string Version;
  bool SkipIfUnchanged = false;
  std::string StorageMode;
  std::string StoragePlan;
  int64_t StorageQuotaMB = 0;
  int64_t StorageUsedMB = 0;
  std::string StorageExpires;
  PlatformSyncView PlatformSync;
  std::optional<UpdateNotice> Update;  // the key is left out when there is none

  // Every key but "update", which the codec adds only when set.
  static auto JSONFields() {
    using V = DashboardData;
    return std::tuple{shell::Field("lastBackupTime", &V::LastBackupTime),
                      shell::Field("totalCount", &V::TotalCount),
                      shell::Field("totalSize", &V::TotalSize),
                      shell::Field("sourceCount", &V::SourceCount),
                      shell::Field("storageCount", &V::StorageCount),
                      shell::Field("compress", &V::Compress),
                      shell::Field("encrypt", &V::Encrypt),
                      shell::Field("version", &V::Version),
                      shell::Field("skipIfUnchanged", &V::SkipIfUnchanged),
                      shell::Field("storageMode", &V::StorageMode),
                      shell::Field("storagePlan", &V::StoragePlan),
                      shell::Field("storageQuotaMB", &V::StorageQuotaMB),
                      shell::Field("storageUsedMB", &V::StorageUsedMB),
                      shell::Field("storageExpires", &V::StorageExpires),
                      shell::Field("platformSync", &V::PlatformSync)};
  }
};

}  // namespace brennix::desktop

namespace brennix::shell {

// The declared keys in order, then "update" only when there is a pending update. Never read.
template <>
struct Codec<desktop::DashboardData> {
  static Json Encode(const desktop::DashboardData& d) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          ((out[f.key] = Codec<std::decay_t<decltype(d.*(f.member))>>::Encode(d.*(f.member))), ...);
        },
        desktop::DashboardData::JSONFields());
    if (d.Update) out["update"] = Codec<desktop::UpdateNotice>::Encode(*d.Update);
    return out;
  }
  static base::Error Decode(const Json& j, desktop::DashboardData&) {
    return DecodeMismatch("no value", j);
  }
};

}  // namespace brennix::shell
