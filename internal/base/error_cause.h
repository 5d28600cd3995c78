// What a person can do about a failure. Errors carry the whole chain of what was being done
// ("check update: Get \"https://…\": Could not resolve host: …"); a page shows one sentence that
// names the cause in its own words, and the chain goes to the log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace brennix::base {

enum class ErrorCause {
  kHostNotFound,        // the name does not resolve (DNS), or the network path is unknown
  kConnectionRefused,   // nothing listens at the address and port
  kNetworkUnreachable,  // no route to the network or host
  kCannotConnect,       // a connect failed for a reason the transport did not tell
  kTimedOut,            // no answer in time
  kConnectionLost,      // the peer closed or reset the connection during the exchange
  kCertificate,         // the server's certificate is not trusted or does not fit
  kTls,                 // the secure connection could not be set up
  kAuthRefused,         // credentials refused (HTTP 401/403, logon failure, bad keys)
  kNotFound,            // the bucket, share, path or file is missing (HTTP 404)
  kServerError,         // the server failed (HTTP 5xx)
  kCannotStart,         // a program could not be started (not an executable for this system)
  kPermissionDenied,    // a local file or folder refused access
  kDiskFull,            // no space left
  kIntegrity,           // a download did not match its digest or signature
  kCanceled,            // the operation was cancelled
  kSourceMissing,       // a folder a data source names does not exist
  kBackupNotStored,     // no storage holds the backup asked for
  kSqlLoginFailed,      // SQL Server refused the login
  kSqlPermission,       // the SQL Server account lacks a permission the statement needs
  kSqlDatabase,         // the database cannot be opened (missing, offline, no access)
  kSqlCannotConnect,    // the SQL Server instance cannot be reached
  kOwnMessage,          // our own sentence for a person, shown as it is
  kUnknown,             // anything else: a general sentence, never the chain
};

struct ErrorExplanation {
  ErrorCause cause = ErrorCause::kUnknown;
  // One sentence for a page, without the page's own prefix ("检查失败: ").
  std::string text;
};

// A folder of a data source that could not be read; the text stays "<path>: <cause>", as a wrap
// would give it, and the cause stays for Is().
class SourcePathError : public ErrorNode {
 public:
  SourcePathError(std::string path, Error cause)
      : path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string path_;
  Error cause_;
};
Error SourcePathFailed(std::string path, const Error& cause);

// Classifies err by the typed facts in its chain (system error codes, the context's end, the
// HTTP client's timeouts) and then by the texts of the transports (libcurl, HTTP statuses as the
// backends write them, Windows' "系统错误 N: …", SQL Server's "Msg N, Level …"). An empty err gives
// an empty text.
ErrorExplanation ExplainError(const Error& err);

// "what: <one sentence>" for a page, with err kept as the cause for Is() and As<T>(); empty for an
// empty err. The caller logs err's chain.
Error ExplainedWrap(std::string_view what, const Error& err);

// The sentence for a cause (empty for kOwnMessage, whose text is the error's own).
std::string_view ErrorCauseText(ErrorCause cause);

}  // namespace brennix::base
