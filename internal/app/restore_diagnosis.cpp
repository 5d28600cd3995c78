// The checks offered beside the point-in-time restore: the diagnosis of a restore target before
// a restore, and the consistency check of every database of one SQL Server source.
#include <fmt/format.h>

#include <chrono>

#include "internal/app/app.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"

namespace brennix::app {

namespace sqlserver = datasource::sqlserver;

namespace {

// This limit covers the whole diagnosis call, three minutes in total. The integrity check below
// gets a full day because it goes through all the configured databases of a source in one call.
constexpr std::chrono::seconds kDiagnosisTimeout{180};
constexpr std::chrono::hours kIntegrityTimeout{24};

}  // namespace

// The order of the list is the order of preference. A text of blanks counts as empty, yet the
// chosen text is returned with its own spacing: {"  ", " x "} gives " x ".
std::string firstNonEmptyText(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (!base::TrimSpace(t).empty()) return t;
  }
  return "";
}

// The fallback text sits second in the list, so it shows only when the diagnosis has no blocking
// text.
std::string diagnosisResultText(const sqlserver::RestoreDiagnosis& diagnosis) {
  return "恢复环境诊断：" + firstNonEmptyText({diagnosis.BlockingText, "未发现阻断项"});
}

std::string integrityResultText(const sqlserver::IntegrityCheckSummary& summary,
                                const std::string& source_name) {
  std::string text = fmt::format("完整性检查 {}：通过 {}，失败 {}，跳过 {}", source_name,
                                 summary.Passed, summary.Failed, summary.Skipped);
  if (summary.Failed > 0) text += "；失败的数据库请先处理一致性错误";
  return text;
}

// An error is returned only when the target cannot be resolved. A diagnosis that finds the target
// not ready is still a successful result, so callers must look at Ready; the operation record
// turns that same flag into success or failed.
base::Result<sqlserver::RestoreDiagnosis> App::DiagnoseRestoreTarget(
    const PointInTimeRequest& req) {
  auto target = resolvePointInTimeTarget(req.RestoreTargetID);
  if (!target) return base::Fail(target.error());
  auto [op_ctx, cancel_op] = base::WithTimeout(Context(), kDiagnosisTimeout);
  sqlserver::RestoreRequest restore;
  restore.Server = target->Server;
  restore.Instance = target->Instance;
  restore.Auth = target->Auth;
  restore.User = target->User;
  restore.Password = target->Password;
  restore.Database = base::TrimSpace(req.Database);
  restore.Replace = req.Replace;
  restore.Relocations = sqlserver::ToFileRelocations(req.Relocations);
  auto diagnosis = sqlserver::DiagnoseRestorePermissions(op_ctx, restore.Database, "", restore);
  cancel_op();
  RecordOperation("restore", req.Database, diagnosisResultText(diagnosis),
                  diagnosis.Ready ? "success" : "failed");
  return diagnosis;
}

// The Result fails only for a blank name, an unknown source or a source without databases.
// Databases that fail the check are counted in the summary, which is returned as a value.
base::Result<sqlserver::IntegrityCheckSummary> App::CheckDatabaseIntegrity(
    const std::string& source_name, bool physical_only) {
  const config::Config snapshot = Cfg();
  const std::string name = base::TrimSpace(source_name);
  if (name.empty()) return base::Fail("请选择要检查的 SQL Server 数据源");
  // This pointer refers into snapshot, so the copy must live as long as source is used. The first
  // SQL Server item whose trimmed name matches, ignoring case, wins over later ones.
  const config::SourceItem* source = nullptr;
  for (const auto& item : snapshot.Source.Items) {
    if (item.Type == "sqlserver" && base::EqualFold(base::TrimSpace(item.Name), name)) {
      source = &item;
      break;
    }
  }
  if (source == nullptr) return base::Fail(fmt::format("未找到 SQL Server 数据源 {}", name));
  if (source->Databases.empty()) return base::Fail(fmt::format("数据源 {} 未配置数据库", name));

  // Only the connection fields are filled in; the databases to check travel separately as the
  // source's list.
  sqlserver::RestoreRequest conn;
  conn.Server = source->Server;
  conn.Instance = source->Instance;
  conn.Auth = source->Auth;
  conn.User = source->User;
  conn.Password = source->Password;
  auto [op_ctx, cancel_op] = base::WithTimeout(Context(), kIntegrityTimeout);
  auto summary = sqlserver::CheckDatabaseIntegrity(op_ctx, source->Databases, physical_only, conn);
  cancel_op();

  // The alert depends on the Failed count, while the operation record below takes its status from
  // Healthy.
  if (summary.Failed > 0) {
    reportAlert("restore_failed", "critical", "数据库完整性检查失败",
                fmt::format("数据源: {}\n通过 {}，失败 {}\n请检查具体数据库的 DBCC 输出", name,
                            summary.Passed, summary.Failed));
  }
  RecordOperation("backup", name, integrityResultText(summary, name),
                  summary.Healthy ? "success" : "failed");
  return summary;
}

}  // namespace brennix::app
