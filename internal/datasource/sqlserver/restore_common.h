// Helpers shared by the restore-side operations (point in time, probe, diagnosis, verification):
// the static runner with its two kinds of failure told apart, the cut of tool output shown to
// people, the file details of a local backup and the time texts of the JSON records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/datasource/sqlserver/restore_request.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

// One statement through the static runner (execSQLTool).
struct StaticRun {
  std::string output;  // decoded (or raw when it does not decode)
  Error err;
  // The tool ran and exited normally, but its output carries an error marker (a missing table,
  // a consistency error); otherwise a failure means the tool did not start or exited with a
  // failure status.
  bool marker = false;
};
StaticRun RunStaticStatement(const std::string& tool, const std::string& connection,
                             std::string_view user, std::string_view password,
                             const std::vector<std::string>& args);

// Trimmed output cut to 500 bytes (never inside a character) with "…" added when longer.
std::string CutToolOutput(std::string_view output);

// What the file system of this machine says about a path.
struct LocalFileInfo {
  bool directory = false;
};
// Fails like Go's os.Stat: "stat <path>: <reason>", ErrNotExist matching a missing file.
Result<LocalFileInfo> StatLocalFile(const std::string& path);

// The request's server and instance as restoreConnection reads them (trimmed; no instance for
// the default one), for the catalogue queries that build their own connection text: with these
// they reach the very instance the restore statements run on.
struct ServerAndInstance {
  std::string server;
  std::string instance;
};
ServerAndInstance RequestServerAndInstance(const RestoreRequest& req);

// "2006-01-02T15:04:05Z07:00" in the local zone.
std::string LocalRFC3339(const base::Time& t);

}  // namespace brennix::datasource::sqlserver
