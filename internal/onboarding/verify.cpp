// The verdict of the first-backup verification: the backup is accepted only when it produced
// data, reached a storage target, is visible there with its checksum sidecar and was recorded
// by the platform service.
#include "internal/onboarding/onboarding.h"

namespace brennix::onboarding {

void to_json(nlohmann::ordered_json& j, const VerificationResult& r) {
  j = nlohmann::ordered_json{{"success", r.Success}, {"stage", r.Stage}, {"message", r.Message}};
}

VerificationResult VerifyFirstBackup(bool backup_succeeded, int64_t total_bytes, bool uploaded,
                                     bool object_listed, bool checksum_found, bool reported) {
  auto failed = [](std::string_view stage, const char* message) {
    return VerificationResult{false, std::string(stage), message};
  };
  if (!backup_succeeded || total_bytes <= 0) {
    return failed(kStageBackup, "首次备份未生成大于 0 字节的受管文件");
  }
  if (!uploaded) return failed(kStageUpload, "备份文件未成功上传到配置存储目标");
  if (!object_listed) return failed(kStageObjectList, "上传对象无法通过列表接口查到");
  if (!checksum_found) return failed(kStageChecksum, "SHA256 sidecar 不存在或不可读取");
  if (!reported) return failed(kStageReport, "服务端备份记录未成功关联");
  return VerificationResult{true, std::string(kStageComplete),
                            "首次备份、上传、对象可见性、校验和服务端记录均已验证"};
}

}  // namespace brennix::onboarding
