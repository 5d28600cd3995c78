/*
 * Collects the risks of a restore by testing the input facts one after another.
 * EvaluateRestoreRisk first settles the mode, which decides whether an existing database or
 * existing files count as an overwrite, then hands each finding to AddItem, which keeps the
 * summary in step with the list. The name helpers supply the mode and the differential check when
 * the input does not state them outright. ToJSON writes the result with its keys in a fixed order.
 */
#include "internal/backup/risk.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace brennix::backup {

namespace {

// The key's last path element, either separator.
std::string LastElement(std::string_view key) {
  // Without a separator the whole key is the element; a key that ends in one gives an empty
  // string.
  auto pos = key.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? key : key.substr(pos + 1));
}

// The lower-cased name of what the restore produces: the backup name, else the key's file
// without its ".enc" and ".zip" endings.
std::string RiskName(std::string_view backupName, std::string_view backupKey) {
  std::string name = base::ToLower(backupName);
  // Endings are stripped only from the key, and before lower-casing: "a.bak.zip" gives "a.bak",
  // while "a.bak.ZIP" keeps its ending and becomes "a.bak.zip".
  if (name.empty()) name = base::ToLower(restoredBackupRiskName(LastElement(backupKey)));
  return name;
}

// The level only rises and the flags only turn on, so the order of the items does not affect the
// summary. Items must be added through here, or the level, flags and messages no longer match the
// list.
void AddItem(RestoreRiskAssessment& a, RestoreRiskItem item) {
  if (restoreRiskRank(item.Level) > restoreRiskRank(a.Level)) a.Level = item.Level;
  a.Blocking = a.Blocking || item.Blocking;
  a.RequiresConfirmation = a.RequiresConfirmation || item.RequiresConfirmation;
  // The message is copied before the item is moved from on the next line.
  a.Messages.push_back(item.Message);
  a.Items.push_back(std::move(item));
}

}  // namespace

int restoreRiskRank(std::string_view level) {
  if (level == RestoreRiskMedium) return 1;
  if (level == RestoreRiskHigh) return 2;
  if (level == RestoreRiskCritical) return 3;
  return 0;
}

// Strips as many endings as there are, in whatever order: "a.bak.zip.enc" loses ".enc", then
// ".zip", and stays at "a.bak". The loop ends because each round shortens the name by four
// characters.
std::string restoredBackupRiskName(std::string_view name) {
  for (;;) {
    if (base::HasSuffix(name, ".enc") || base::HasSuffix(name, ".zip")) {
      name.remove_suffix(4);
    } else {
      return std::string(name);
    }
  }
}

std::string normalizedRestoreMode(std::string_view mode, std::string_view backupName,
                                  std::string_view backupKey) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  // An unknown mode is passed on in lower case, not rejected; EvaluateRestoreRisk then treats it
  // like a file restore.
  if (!m.empty() && m != "auto") return m;
  return base::HasSuffix(RiskName(backupName, backupKey), ".bak") ? "database" : "file";
}

// The stated type can only confirm a differential. With any other type, even "full", the name is
// still searched for its markers.
bool isDifferentialRestore(const RestoreRiskInput& input) {
  std::string type = base::ToLower(base::TrimSpace(input.BackupType));
  if (type == "diff" || type == "differential" || type == "incremental") return true;
  std::string name = RiskName(input.BackupName, input.BackupKey);
  return base::Contains(name, "_diff_") || base::Contains(name, "_incremental_");
}

std::string restoreHealthMessage(std::string_view status, const std::vector<std::string>& issues) {
  std::vector<std::string> kept;
  for (const auto& issue : issues) {
    std::string text = base::TrimSpace(issue);
    if (!text.empty()) kept.push_back(std::move(text));
  }
  if (kept.empty()) return std::string(status);
  return fmt::format("{}（{}）", status, base::Join(kept, "；"));
}

// Divides by 1024 until the value drops below 1024: 1536 becomes 1.5 and prints as "1.5 KB".
// Negative counts take the first branch and print as bytes, and beyond TB all values stay in PB,
// so 2^62 prints as "4096.0 PB".
std::string formatRestoreBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  for (const char* unit : kUnits) {
    if (v < 1024) return fmt::format("{:.1f} {}", v, unit);
    v /= 1024;
  }
  return fmt::format("{:.1f} PB", v);
}

RestoreRiskAssessment EvaluateRestoreRisk(const RestoreRiskInput& in) {
  RestoreRiskAssessment a;
  const std::string mode = normalizedRestoreMode(in.Mode, in.BackupName, in.BackupKey);

  if (mode == "database" && in.DatabaseExists) {
    std::string db = base::TrimSpace(in.TargetDatabase);
    if (db.empty()) db = "目标数据库";
    AddItem(
        a,
        {RiskOverwriteDatabase, RestoreRiskHigh, false, true,
         fmt::format(
             "目标数据库 {} 已存在，恢复会覆盖现有数据库；请确认已完成额外备份或改用新的数据库名。",
             db)});
  }
  // Checked in either mode; an error text of blanks alone counts as none.
  if (!base::TrimSpace(in.TargetDirError).empty()) {
    AddItem(a, {RiskTargetDirUnusable, RestoreRiskCritical, true, false,
                "恢复目录不可用：" + base::TrimSpace(in.TargetDirError) +
                    "；请填写本机上的绝对路径。"});
  }
  if (mode != "database" && in.TargetDirHasFiles) {
    std::string dir = base::TrimSpace(in.TargetDir);
    if (dir.empty()) dir = "目标目录";
    AddItem(a, {RiskOverwriteDirectory, RestoreRiskHigh, false, true,
                fmt::format(
                    "{} 中已有文件，恢复会覆盖同名文件；请确认该目录内容可以覆盖，或换一个空目录。",
                    dir)});
  }
  if (isDifferentialRestore(in)) {
    // An empty dependency list blocks as well: a differential with no known base is treated like
    // one whose base is missing.
    if (!in.MissingDependencies.empty() || in.Dependencies.empty()) {
      AddItem(a, {RiskDependencyMissing, RestoreRiskCritical, true, false,
                  "差异/增量备份缺少对应的全量备份依赖，当前不能安全恢复。"});
    } else {
      AddItem(
          a, {RiskDependencyRequired, RestoreRiskMedium, false, true,
              fmt::format(
                  "这是差异/增量备份，恢复前需要先恢复 {} 个依赖备份；请确认依赖链完整且顺序正确。",
                  in.Dependencies.size())});
    }
  }
  // Needs a measurement, a positive requirement and a non-negative free size; a negative one adds
  // no item. Exactly enough space passes.
  if (in.SpaceChecked && in.RequiredBytes > 0 && in.AvailableBytes >= 0 &&
      in.AvailableBytes < in.RequiredBytes) {
    AddItem(a, {RiskInsufficientSpace, RestoreRiskCritical, true, false,
                fmt::format("目标位置可用空间不足：需要至少 {}，可用 {}。",
                            formatRestoreBytes(in.RequiredBytes),
                            formatRestoreBytes(in.AvailableBytes))});
  }
  // Writable is false by default, so without the checked flag a target nobody tested would be
  // reported as read-only.
  if (in.WritableChecked && !in.Writable) {
    std::string why = base::TrimSpace(in.WritableError);
    AddItem(a, {RiskPermissionDenied, RestoreRiskCritical, true, false,
                why.empty() ? std::string("目标位置不可写，当前不能恢复。")
                            : "目标位置不可写，当前不能恢复：" + why});
  }
  // The status is compared exactly, case included. An empty one adds nothing, the known bad ones
  // block, and an unrecognised one only asks for confirmation.
  const std::string& health = in.HealthStatus;
  if (health == BackupHealthUnchecked) {
    AddItem(a, {RiskHealthUnchecked, RestoreRiskMedium, false, true,
                "备份完整性尚未完成内容校验，建议先执行校验后再恢复。"});
  } else if (health == BackupHealthError || health == BackupHealthMissing ||
             health == BackupHealthChecksumFailed || health == BackupHealthDependencyMissing) {
    AddItem(a, {RiskHealthAbnormal, RestoreRiskCritical, true, false,
                "备份健康状态异常：" + restoreHealthMessage(health, in.HealthIssues)});
  } else if (!health.empty() && health != BackupHealthOK) {
    AddItem(a, {RiskHealthAbnormal, RestoreRiskHigh, false, true, "备份健康状态未知：" + health});
  }
  // The branches above add nothing for an OK status, so health and checksum together give at most
  // one item.
  if (health == BackupHealthOK && !in.ChecksumVerified) {
    AddItem(a, {RiskChecksumUnverified, RestoreRiskMedium, false, true,
                "备份元数据正常，但内容校验未确认通过；建议确认 SHA256 校验结果后再恢复。"});
  }

  // Keeps the message list from being empty when there is nothing to report.
  if (a.Items.empty()) a.Messages = {kNoRestoreRisk};
  return a;
}

nlohmann::ordered_json ToJSON(const RestoreRiskItem& item) {
  nlohmann::ordered_json j;
  j["code"] = item.Code;
  j["level"] = item.Level;
  j["blocking"] = item.Blocking;
  j["requiresConfirmation"] = item.RequiresConfirmation;
  j["message"] = item.Message;
  return j;
}

nlohmann::ordered_json ToJSON(const RestoreRiskAssessment& a) {
  nlohmann::ordered_json j;
  j["level"] = a.Level;
  j["blocking"] = a.Blocking;
  j["requiresConfirmation"] = a.RequiresConfirmation;
  // Set to an array before the loop, so that an empty list is written as [] and the key is still
  // present.
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& item : a.Items) j["items"].push_back(ToJSON(item));
  j["messages"] = nlohmann::ordered_json::array();
  for (const auto& m : a.Messages) j["messages"].push_back(m);
  return j;
}

}  // namespace brennix::backup
