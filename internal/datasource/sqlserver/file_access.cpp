/*
 * Turns an SQL Server instance name into the account its service runs as, then uses that account
 * to open backup files or a backup folder to the server. A restore needs the account, so a failed
 * query ends it before a path is looked at; after that each non-blank path is trimmed, checked and
 * granted in turn. A backup can do without it, since the service SID is derived from the instance
 * name alone, so a failed query is logged and the list gets shorter. Tools are run through a
 * runner passed in, and nothing is kept between calls.
 */
#include "internal/datasource/sqlserver/file_access.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/restore_common.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/datasource/sqlserver/tool.h"
#include "internal/logger/logger.h"
#include "internal/platform/acl.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace brennix::datasource::sqlserver {

namespace {

// The range from '\t' to '\r' includes the carriage return, so the '\r' left over when CRLF output
// is split on "\n" counts as blank.
bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Checks a path's details the same way for both procedures.
Error CheckBackupPath(const std::string& path) {
  auto info = StatLocalFile(path);
  if (!info) {
    return base::WrapText(
        fmt::format("检查待恢复备份文件失败 {}: {}", path, info.error().message()), info.error());
  }
  // A folder has to be stopped here: icacls accepts folders too, and on Linux a folder can be
  // opened for reading, so neither later step would notice it.
  if (info->directory) return Error::New(fmt::format("待恢复备份路径不是文件: {}", path));
  return {};
}

}  // namespace

RestoreCommandOutput DefaultRestoreCommandRunner(const std::string& program,
                                                 const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.program = program;
  cmd.args = args;
  // One string holds both streams because callers quote it in their error messages as well as
  // parse it.
  cmd.combine_output = true;
  platform::ProcessResult r = platform::RunProcess(base::Context::Background(), cmd);
  return {std::move(r.output), std::move(r.err)};
}

std::string sqlServiceName(std::string_view instance) {
  std::string name = TrimWhiteSpace(instance);
  // The default name comes back in fixed upper case, while a named instance keeps its own case: "
  // Sales " gives "MSSQL$Sales".
  if (name.empty() || base::EqualFold(name, "MSSQLSERVER")) return "MSSQLSERVER";
  return "MSSQL$" + name;
}

std::vector<std::string> ScQueryConfigArgs(std::string_view service_name) {
  return {"qc", std::string(service_name)};
}

std::string ParseServiceStartName(std::string_view sc_output) {
  constexpr std::string_view kKey = "SERVICE_START_NAME";
  for (const std::string& raw : base::Split(sc_output, "\n")) {
    std::string_view line = raw;
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    // The key has to open the line, so "DISPLAY_NAME : SERVICE_START_NAME : x" is passed over. In
    // "        SERVICE_START_NAME : LocalSystem" i moves from 8 to 26 past the key, then to 27,
    // the colon.
    if (line.size() - i < kKey.size() || !base::EqualFold(line.substr(i, kKey.size()), kKey)) {
      continue;
    }
    i += kKey.size();
    while (i < line.size() && IsBlank(line[i])) ++i;
    // Requiring the colon next rejects a longer key such as "SERVICE_START_NAMES".
    if (i >= line.size() || line[i] != ':') continue;
    // An empty account is no account: it is never taken from the line after it.
    return TrimWhiteSpace(line.substr(i + 1));
  }
  return "";
}

std::string restoreAccessTrustee(std::string_view account) {
  // The key without case or spaces is for comparing only, so "NETWORK SERVICE" and
  // "NetworkService" match alike. An ordinary account such as "CORP\sql svc" is returned with its
  // inner space.
  std::string key = base::ToLower(base::ReplaceAll(account, " ", ""));
  if (key == "localsystem" || key == "ntauthority\\system") return "*S-1-5-18";
  if (key == "ntauthority\\localservice") return "*S-1-5-19";
  if (key == "ntauthority\\networkservice") return "*S-1-5-20";
  return TrimWhiteSpace(account);
}

std::vector<std::string> IcaclsGrantReadArgs(std::string_view path, std::string_view trustee) {
  return {std::string(path), "/grant", std::string(trustee) + ":R"};
}

Result<std::string> sqlServiceAccount(const RestoreCommandRunner& runner,
                                      std::string_view instance) {
  const std::string service = sqlServiceName(instance);
  RestoreCommandOutput sc = runner("sc.exe", ScQueryConfigArgs(service));
  // Decoded before the error check because the failure message quotes the tool's text.
  std::string sc_text = decodeSQLToolOutput(sc.output);
  if (sc.err) {
    return base::Fail(
        base::WrapText(fmt::format("查询 SQL Server 服务账号失败 ({}): {}: {}", service,
                                   sc.err.message(), base::TrimSpace(sc_text)),
                       sc.err));
  }
  std::string account = ParseServiceStartName(sc_text);
  if (account.empty()) {
    return base::Fail(fmt::format("无法从服务 {} 识别 SQL Server 服务账号", service));
  }
  return account;
}

std::vector<std::string> sqlServiceWriterSids(std::string_view instance, std::string_view account,
                                              const AccountSidLookup& lookup) {
  // The service SID goes in first, so the list is never empty and out.front() below is valid.
  std::vector<std::string> out = {platform::acl::ServiceSid(sqlServiceName(instance))};
  const std::string trustee = restoreAccessTrustee(account);
  std::string sid;
  constexpr std::string_view kServicePrefix = "NT SERVICE\\";
  if (trustee.empty() || trustee == "*" + std::string(platform::acl::kLocalSystem)) {
    return out;
  } else if (trustee[0] == '*') {
    // The star is icacls notation for a SID and is dropped here: "*S-1-5-20" becomes "S-1-5-20".
    sid = trustee.substr(1);
  } else if (trustee.size() > kServicePrefix.size() &&
             base::EqualFold(std::string_view(trustee).substr(0, kServicePrefix.size()),
                             kServicePrefix)) {
    sid = platform::acl::ServiceSid(trustee.substr(kServicePrefix.size()));
  } else if (auto found = lookup(trustee)) {
    sid = *found;
  } else {
    logger::Warn("无法解析 SQL Server 服务账号 %s: %v", trustee, found.error());
  }
  // An instance running under its own virtual account yields the same SID twice; the second is
  // dropped.
  if (!sid.empty() && !base::EqualFold(sid, out.front())) out.push_back(sid);
  return out;
}

std::vector<std::string> BackupFolderWriterSidsWith(const RestoreCommandRunner& runner,
                                                    const AccountSidLookup& lookup,
                                                    std::string_view instance) {
  auto account = sqlServiceAccount(runner, instance);
  if (!account) logger::Warn("%v；仅授权服务 SID", account.error());
  return sqlServiceWriterSids(instance, account ? *account : "", lookup);
}

Error PrepareBackupFolderAccess(std::string_view instance, const std::string& dir) {
#ifdef _WIN32
  return platform::acl::GrantFolderWriters(
      dir,
      BackupFolderWriterSidsWith(DefaultRestoreCommandRunner, platform::acl::AccountSid, instance));
#else
  (void)instance;
  (void)dir;
  return {};
#endif
}

Error PrepareRestoreFileAccessWith(const RestoreCommandRunner& runner, std::string_view instance,
                                   const std::vector<std::string>& paths) {
  // Looked up before the loop, so a failure here leaves all the files untouched.
  auto account = sqlServiceAccount(runner, instance);
  if (!account) return account.error();
  const std::string trustee = restoreAccessTrustee(*account);

  for (const std::string& raw : paths) {
    std::string path = TrimWhiteSpace(raw);
    if (path.empty()) continue;
    if (Error err = CheckBackupPath(path)) return err;
    RestoreCommandOutput grant = runner("icacls.exe", IcaclsGrantReadArgs(path, trustee));
    if (grant.err) {
      return base::WrapText(
          fmt::format("授予 SQL Server 服务账号读取备份文件失败 {}: {}: {}", path,
                      grant.err.message(), base::TrimSpace(decodeSQLToolOutput(grant.output))),
          grant.err);
    }
  }
  return {};
}

Error CheckRestoreFilesReadable(const std::vector<std::string>& paths) {
  for (const std::string& raw : paths) {
    std::string path = TrimWhiteSpace(raw);
    if (path.empty()) continue;
    if (Error err = CheckBackupPath(path)) return err;
    // Opening is the real test: a file without permission bits passes the stat check but refuses a
    // user other than root.
    auto f = platform::File::Open(path);
    if (!f) {
      return base::WrapText(fmt::format("检查待恢复备份文件失败 {}: {}", path, f.error().message()),
                            f.error());
    }
  }
  return {};
}

Error PrepareRestoreFileAccess(std::string_view instance, const std::vector<std::string>& paths) {
#ifdef _WIN32
  return PrepareRestoreFileAccessWith(DefaultRestoreCommandRunner, instance, paths);
#else
  (void)instance;
  return CheckRestoreFilesReadable(paths);
#endif
}

}  // namespace brennix::datasource::sqlserver
