// File access for the SQL Server service. The instance reads and writes backup files under its
// own service account, so a file this process downloaded may be unreadable to it, and this
// process's private folders are closed to it. On Windows the account is read from the service's
// configuration ("sc.exe qc"); for a restore it is granted read access to each file
// ("icacls.exe <file> /grant <account>:R"), for a backup the run's folder the server writes into
// is opened to it. The command lines, the parsing and the accounts chosen are the pure functions
// below. On Linux nothing is granted: the files are only checked to be readable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

// Combined standard output and error of one tool run, and its failure.
struct RestoreCommandOutput {
  std::string output;
  Error err;
};
// Runs a program with its arguments. The default starts it as a hidden child process.
using RestoreCommandRunner = std::function<RestoreCommandOutput(
    const std::string& program, const std::vector<std::string>& args)>;
RestoreCommandOutput DefaultRestoreCommandRunner(const std::string& program,
                                                 const std::vector<std::string>& args);

// "MSSQLSERVER" for an empty or default instance, else "MSSQL$" + the trimmed instance.
std::string sqlServiceName(std::string_view instance);

// The arguments of "sc.exe" that print the service's configuration: "qc" and the service name.
std::vector<std::string> ScQueryConfigArgs(std::string_view service_name);
// The account on the first "SERVICE_START_NAME : <account>" line (key in any case, blanks
// around the colon), trimmed; empty when there is none.
std::string ParseServiceStartName(std::string_view sc_output);

// The trustee icacls is given: the security identifiers of LocalSystem, LocalService and
// NetworkService ("*S-1-5-18/19/20"), any other account trimmed as printed.
std::string restoreAccessTrustee(std::string_view account);

// The arguments of "icacls.exe" that grant read access: the path, "/grant", trustee + ":R".
std::vector<std::string> IcaclsGrantReadArgs(std::string_view path, std::string_view trustee);

// The account the instance's service runs as, from "sc.exe qc <service>" through the runner;
// fails with the query's failure or when no account is printed.
Result<std::string> sqlServiceAccount(const RestoreCommandRunner& runner,
                                      std::string_view instance);

// Looks up the SID of an account by name (platform::acl::AccountSid by default).
using AccountSidLookup = std::function<Result<std::string>(std::string_view account)>;

// The SIDs that may write backups into a folder of this process for the instance: its service SID
// ("NT SERVICE\MSSQLSERVER", "NT SERVICE\MSSQL$<instance>"), which the server's process carries
// whatever account it runs as, then the SID of the configured account when that is another one.
// LocalSystem is left out (it has full control already), and so is an account whose SID cannot
// be found (empty account: none configured or known).
std::vector<std::string> sqlServiceWriterSids(std::string_view instance, std::string_view account,
                                              const AccountSidLookup& lookup);

// The writer SIDs with the account looked up through the runner; a failed lookup is logged and
// leaves the service SID alone.
std::vector<std::string> BackupFolderWriterSidsWith(const RestoreCommandRunner& runner,
                                                    const AccountSidLookup& lookup,
                                                    std::string_view instance);

// Windows: opens the folder (an owner-only folder of this process) to the instance's accounts,
// so that the server can write its backup files into it and nobody else can. Linux: nothing.
Error PrepareBackupFolderAccess(std::string_view instance, const std::string& dir);

// Windows: finds the instance's service account and grants it read access to every non-blank
// path, in order, stopping at the first failure (earlier grants stay). Linux: checks that each
// path is a readable file and grants nothing.
Error PrepareRestoreFileAccess(std::string_view instance, const std::vector<std::string>& paths);

// The Windows procedure over a given runner (recorded tool outputs in tests).
Error PrepareRestoreFileAccessWith(const RestoreCommandRunner& runner, std::string_view instance,
                                   const std::vector<std::string>& paths);

// The Linux procedure: each non-blank path must be a file this process can open for reading.
Error CheckRestoreFilesReadable(const std::vector<std::string>& paths);

}  // namespace brennix::datasource::sqlserver
