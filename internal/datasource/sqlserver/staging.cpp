#include "internal/datasource/sqlserver/staging.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/datasource/sqlserver/restore_common.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/datasource/sqlserver/tool.h"

namespace brennix::datasource::sqlserver {

std::string restoreConnection(const RestoreRequest& req) {
  std::string server = TrimWhiteSpace(req.Server);
  if (server.empty()) server = ".";
  std::string instance = TrimWhiteSpace(req.Instance);
  if (IsDefaultInstance(instance)) return server;
  return server + "\\" + instance;
}

Result<bool> IsRemoteTarget(const RestoreRequest& req, platform::Env& env) {
  ServerAndInstance target = RequestServerAndInstance(req);
  auto local = IsConnectedServerLocal(target.server, target.instance, req.User, req.Password, env);
  if (!local) return base::Fail(local.error());
  return !*local;
}

std::string RemoteStagingRequiredError::Message() const {
  std::string target = Server;
  std::string instance = TrimWhiteSpace(Instance);
  if (!IsDefaultInstance(instance)) target += "\\" + instance;
  return fmt::format(
      "目标实例 {} 不在本机，按时间点恢复需要先把备份复制到该实例可访问的暂存目录（例如 "
      "\\\\服务器\\BrennixStaging）；已阻止恢复以免启动后读到不存在的文件",
      target);
}

base::Error NewRemoteStagingRequiredError(std::string server, std::string instance) {
  return base::Error::Make<RemoteStagingRequiredError>(std::move(server), std::move(instance));
}

std::string StagedBackupPath(std::string_view staging_dir, std::string_view run_dir,
                             std::string_view local_path) {
  return base::winpath::Join(staging_dir, run_dir, base::winpath::Base(local_path));
}

RestoreFileProbe ProbeRestoreFiles(const base::Context& /*ctx*/, std::string_view backup_path,
                                   const RestoreRequest& req) {
  RestoreFileProbe probe;
  if (TrimWhiteSpace(backup_path).empty()) {
    probe.err = Error::New("备份文件路径不能为空");
    return probe;
  }
  std::string path(backup_path);
  if (auto info = StatLocalFile(path); !info) {
    probe.err = base::Wrap("备份文件不可读", info.error());
    return probe;
  }
  auto files = queryRestoreFileList(findSQLToolStatic(), restoreConnection(req), req.User,
                                    req.Password, path);
  if (!files) {
    probe.hint =
        "SQL Server "
        "无法读取该备份文件，请确认文件位于目标实例可访问的路径（远程实例需要配置暂存目录）";
    probe.err = files.error();
    return probe;
  }
  probe.files = std::move(*files);
  return probe;
}

RestoreDefaultDirs DefaultRestoreDirs(const RestoreRequest& req) {
  return queryRestoreDefaultDirs(findSQLToolStatic(), restoreConnection(req), req.User,
                                 req.Password);
}

std::vector<RelocationTarget> BuildRelocationTargets(std::string_view target_database,
                                                     const std::vector<RestoreFileEntry>& files,
                                                     std::string_view data_dir,
                                                     std::string_view log_dir) {
  auto placed = applyRestoreTargetDirs(buildRestoreRelocations(target_database, files), files,
                                       TrimWhiteSpace(data_dir), TrimWhiteSpace(log_dir));
  std::vector<RelocationTarget> out;
  out.reserve(placed.size());
  for (const EntryRelocation& r : placed) {
    out.push_back({r.Relocation.LogicalName, r.Relocation.PhysicalPath});
  }
  return out;
}

std::vector<FileRelocation> ToFileRelocations(const std::vector<RelocationTarget>& targets) {
  std::vector<FileRelocation> out;
  for (const RelocationTarget& t : targets) {
    std::string logical = TrimWhiteSpace(t.LogicalName);
    std::string path = TrimWhiteSpace(t.PhysicalPath);
    if (logical.empty() || path.empty()) continue;
    out.push_back({std::move(logical), std::move(path)});
  }
  return out;
}

}  // namespace brennix::datasource::sqlserver
