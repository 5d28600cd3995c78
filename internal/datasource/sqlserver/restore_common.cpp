#include "internal/datasource/sqlserver/restore_common.h"

#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/datasource/sqlserver/tool.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace brennix::datasource::sqlserver {

StaticRun RunStaticStatement(const std::string& tool, const std::string& connection,
                             std::string_view user, std::string_view password,
                             const std::vector<std::string>& args) {
  SQLToolOutput r = execSQLTool(tool, connection, user, password, args);
  StaticRun run;
  run.output = decodeSQLToolOutput(r.output);
  run.err = r.err;
  // A run failure keeps the process runner's cause (an exit status, a start failure); only a
  // clean exit is judged by the markers.
  run.marker = r.err && base::As<platform::ExitError>(r.err) == nullptr &&
               static_cast<bool>(sqlToolOutputError(run.output));
  return run;
}

std::string CutToolOutput(std::string_view output) {
  constexpr size_t kMax = 500;
  std::string text = base::TrimSpace(output);
  if (text.size() <= kMax) return text;
  return base::TruncateUTF8(text, kMax) + "…";
}

Result<LocalFileInfo> StatLocalFile(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return base::Fail(info.error());
  return LocalFileInfo{info->IsDir()};
}

ServerAndInstance RequestServerAndInstance(const RestoreRequest& req) {
  ServerAndInstance out{TrimWhiteSpace(req.Server), TrimWhiteSpace(req.Instance)};
  if (base::EqualFold(out.instance, "MSSQLSERVER")) out.instance.clear();
  return out;
}

std::string LocalRFC3339(const base::Time& t) { return t.Local().Format(base::kLayoutRFC3339); }

}  // namespace brennix::datasource::sqlserver
