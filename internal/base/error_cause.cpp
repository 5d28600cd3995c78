/*
 * Turns an error tree into one cause and a Chinese sentence a user can act on. ExplainError()
 * tries the most reliable evidence first: sentinels, then system codes held by typed nodes, then
 * numbers printed in the message, then known phrases, and finally a readable sentence found at a
 * leaf of the tree. The helpers return nullopt when they recognise nothing, which passes the
 * question to the next step. ErrorCauseText() supplies the sentence for a cause, and
 * ExplainedWrap() puts it in front of callers while keeping the original error as the cause.
 */
#include "internal/base/error_cause.h"

#include <cstdint>
#include <optional>
#include <regex>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/http_client.h"

namespace brennix::base {

namespace {

// Compares portable conditions instead of raw numbers, so codes that differ between platforms but
// map to the same std::errc share one row. A condition outside the table gives nullopt.
std::optional<ErrorCause> FromErrno(const std::error_condition& cond) {
  using std::errc;
  const std::pair<errc, ErrorCause> table[] = {
      {errc::connection_refused, ErrorCause::kConnectionRefused},
      {errc::timed_out, ErrorCause::kTimedOut},
      {errc::network_unreachable, ErrorCause::kNetworkUnreachable},
      {errc::host_unreachable, ErrorCause::kNetworkUnreachable},
      {errc::network_down, ErrorCause::kNetworkUnreachable},
      {errc::connection_reset, ErrorCause::kConnectionLost},
      {errc::connection_aborted, ErrorCause::kConnectionLost},
      {errc::broken_pipe, ErrorCause::kConnectionLost},
      {errc::executable_format_error, ErrorCause::kCannotStart},
      {errc::no_space_on_device, ErrorCause::kDiskFull},
      {errc::permission_denied, ErrorCause::kPermissionDenied},
      {errc::operation_not_permitted, ErrorCause::kPermissionDenied},
      {errc::no_such_file_or_directory, ErrorCause::kNotFound},
      {errc::operation_canceled, ErrorCause::kCanceled},
  };
  for (const auto& [value, cause] : table) {
    if (cond == value) return cause;
  }
  return std::nullopt;
}

// Win32 codes, Winsock codes and the HRESULTs of the certificate checks.
std::optional<ErrorCause> FromWin32(std::uint32_t code) {
  // The keys are unsigned because the HRESULT rows have their top bit set: 0x80090325 does not fit
  // a signed 32-bit int.
  const std::pair<std::uint32_t, ErrorCause> table[] = {
      {2, ErrorCause::kNotFound},                // ERROR_FILE_NOT_FOUND
      {3, ErrorCause::kNotFound},                // ERROR_PATH_NOT_FOUND
      {67, ErrorCause::kNotFound},               // ERROR_BAD_NET_NAME: no such share
      {53, ErrorCause::kHostNotFound},           // ERROR_BAD_NETPATH: no such server
      {11001, ErrorCause::kHostNotFound},        // WSAHOST_NOT_FOUND
      {5, ErrorCause::kPermissionDenied},        // ERROR_ACCESS_DENIED
      {86, ErrorCause::kAuthRefused},            // ERROR_INVALID_PASSWORD
      {1326, ErrorCause::kAuthRefused},          // ERROR_LOGON_FAILURE
      {1327, ErrorCause::kAuthRefused},          // ERROR_ACCOUNT_RESTRICTION
      {1330, ErrorCause::kAuthRefused},          // ERROR_PASSWORD_EXPIRED
      {1331, ErrorCause::kAuthRefused},          // ERROR_ACCOUNT_DISABLED
      {39, ErrorCause::kDiskFull},               // ERROR_HANDLE_DISK_FULL
      {112, ErrorCause::kDiskFull},              // ERROR_DISK_FULL
      {11, ErrorCause::kCannotStart},            // ERROR_BAD_FORMAT
      {193, ErrorCause::kCannotStart},           // ERROR_BAD_EXE_FORMAT
      {216, ErrorCause::kCannotStart},           // ERROR_EXE_MACHINE_TYPE_MISMATCH
      {1225, ErrorCause::kConnectionRefused},    // ERROR_CONNECTION_REFUSED
      {10061, ErrorCause::kConnectionRefused},   // WSAECONNREFUSED
      {121, ErrorCause::kTimedOut},              // ERROR_SEM_TIMEOUT
      {1460, ErrorCause::kTimedOut},             // ERROR_TIMEOUT
      {10060, ErrorCause::kTimedOut},            // WSAETIMEDOUT
      {1231, ErrorCause::kNetworkUnreachable},   // ERROR_NETWORK_UNREACHABLE
      {1232, ErrorCause::kNetworkUnreachable},   // ERROR_HOST_UNREACHABLE
      {10051, ErrorCause::kNetworkUnreachable},  // WSAENETUNREACH
      {10065, ErrorCause::kNetworkUnreachable},  // WSAEHOSTUNREACH
      {64, ErrorCause::kConnectionLost},         // ERROR_NETNAME_DELETED
      {1236, ErrorCause::kConnectionLost},       // ERROR_CONNECTION_ABORTED
      {10053, ErrorCause::kConnectionLost},      // WSAECONNABORTED
      {10054, ErrorCause::kConnectionLost},      // WSAECONNRESET
      {1223, ErrorCause::kCanceled},             // ERROR_CANCELLED
      {0x80090325, ErrorCause::kCertificate},    // SEC_E_UNTRUSTED_ROOT
      {0x80090322, ErrorCause::kCertificate},    // SEC_E_WRONG_PRINCIPAL
      {0x800B0109, ErrorCause::kCertificate},    // CERT_E_UNTRUSTEDROOT
      {0x800B0101, ErrorCause::kCertificate},    // CERT_E_EXPIRED
      {0x800B010F, ErrorCause::kCertificate},    // CERT_E_CN_NO_MATCH
  };
  for (const auto& [value, cause] : table) {
    if (code == value) return cause;
  }
  return std::nullopt;
}

// Looks at the node itself, then at its causes depth first, so the outermost recognised code wins.
// A code that neither table knows does not end the search; a deeper SystemError may still decide.
std::optional<ErrorCause> FromSystemErrors(const Error& err) {
  if (!err) return std::nullopt;
  if (const auto* sys = dynamic_cast<const SystemError*>(err.node())) {
    const std::error_code& code = sys->code();
    // The category is compared by name because Win32Category() is declared only on Windows, while
    // this code is built everywhere.
    if (std::string_view(code.category().name()) == "win32") {
      // The cast restores HRESULTs that std::error_code holds as negative ints: -2146893019
      // becomes 0x80090325 and is found as kCertificate.
      if (auto c = FromWin32(static_cast<std::uint32_t>(code.value()))) return c;
    } else if (auto c = FromErrno(code.default_error_condition())) {
      return c;
    }
  }
  for (const auto& cause : err.node()->Causes()) {
    if (auto c = FromSystemErrors(cause)) return c;
  }
  return std::nullopt;
}

// Changes only the bytes A to Z, independent of the locale. The bytes of UTF-8 Chinese text are
// all above 0x7F and pass through intact, so the Chinese phrases still match afterwards.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// "系统错误 N: …" (decimal) or "系统错误 0x…: …" (an HRESULT), the one form system numbers take
// in our texts.
std::optional<ErrorCause> FromSystemCodeText(const std::string& text) {
  // The hexadecimal form has to be the first alternative. With the decimal one first, "0x80090325"
  // would match as the single digit "0".
  static const std::regex re("系统错误 (0x[0-9a-fA-F]+|[0-9]+)");
  std::smatch m;
  // Each round resumes behind the previous match, so an unknown number early in the text does not
  // hide a known one later.
  for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, re); it = m.suffix().first) {
    const std::string n = m[1].str();
    // For "0x800B0109" the prefix is cut off and "800B0109" is read in base 16, which the table
    // maps to kCertificate. "10061" is read in base 10 and gives kConnectionRefused.
    const std::uint32_t code = static_cast<std::uint32_t>(
        n.rfind("0x", 0) == 0 ? std::stoul(n.substr(2), nullptr, 16) : std::stoul(n));
    if (auto c = FromWin32(code)) return c;
  }
  return std::nullopt;
}

// SQL Server's own numbers, as sqlcmd and osql print them ("Msg 18456, Level 14, State 1, …").
std::optional<ErrorCause> FromSqlMessage(const std::string& lower) {
  // Written in lower case because the caller passes lowered text; "Msg 18456, Level 14" arrives as
  // "msg 18456, level 14". Requiring ", level" after the number keeps other uses of "msg" out.
  static const std::regex re("msg ([0-9]+), level");
  std::smatch m;
  for (auto it = lower.cbegin(); std::regex_search(it, lower.cend(), m, re);
       it = m.suffix().first) {
    // These numbers have their own table because they overlap with Win32 codes: 2 means a missing
    // file there, but an unreachable server in SQL Server's output.
    switch (std::stoi(m[1].str())) {
      case 18456:  // login failed
      case 18452:  // untrusted domain login
      case 18470:  // login disabled
      case 18487:  // password expired
      case 18488:  // password must be changed
        return ErrorCause::kSqlLoginFailed;
      case 229:    // permission denied on an object
      case 230:    // permission denied on a column
      case 262:    // permission denied in a database (BACKUP DATABASE among others)
      case 297:    // no permission for the statement
      case 300:    // a server permission is missing (VIEW SERVER STATE, …)
      case 3110:   // BACKUP needs a member of sysadmin, db_owner or db_backupoperator
      case 15247:  // no permission to perform the action
        return ErrorCause::kSqlPermission;
      case 911:   // no such database
      case 916:   // the login cannot use the database
      case 927:   // database being restored
      case 942:   // database offline
      case 945:   // database cannot be opened
      case 4060:  // cannot open the database asked for by the login
        return ErrorCause::kSqlDatabase;
      case 2:    // named pipes: server not found
      case 53:   // network path not found
      case 258:  // wait timeout
      case 10061:
        return ErrorCause::kSqlCannotConnect;
      default:
        // Leaves the switch, not the loop. In output with "msg 3013, level 16" followed by "msg
        // 262, level 14", 3013 is passed over and 262 gives kSqlPermission.
        break;
    }
  }
  return std::nullopt;
}

// HTTP statuses as the backends and the updater write them: "webdav ping: 401", "oss ping
// failed: 403 <body>", "status=404", "check update failed: http 502".
std::optional<ErrorCause> FromHttpStatus(const std::string& lower) {
  // A number counts only right after one of these prefixes, and the lookahead refuses longer ones,
  // so "failed: 5020" is not read as 502. In "check update failed: http 502" the text after
  // "failed: " is no digit, so the "http " prefix finds the 502, which gives kServerError.
  static const std::regex re("(?:status=|http |failed: |ping: |失败: )([1-5][0-9][0-9])(?![0-9])");
  std::smatch m;
  for (auto it = lower.cbegin(); std::regex_search(it, lower.cend(), m, re);
       it = m.suffix().first) {
    const int status = std::stoi(m[1].str());
    if (status == 401 || status == 403 || status == 407) return ErrorCause::kAuthRefused;
    if (status == 404 || status == 410) return ErrorCause::kNotFound;
    // Has to come before the test for 500 and above, which would otherwise report a gateway
    // timeout (504) as a server error.
    if (status == 408 || status == 504) return ErrorCause::kTimedOut;
    // Other statuses, such as 200, 302 or 400, say too little about the cause; the loop goes on to
    // the next number in the text.
    if (status >= 500) return ErrorCause::kServerError;
  }
  return std::nullopt;
}

// Texts of libcurl, OpenSSL, the C library, Windows (English and Chinese) and the object
// stores, lower-cased; the first match wins, so the narrower certificate texts come before the
// general TLS ones.
constexpr std::pair<std::string_view, ErrorCause> kTextRules[] = {
    {"no storage found with key", ErrorCause::kBackupNotStored},
    {"login failed for user", ErrorCause::kSqlLoginFailed},
    {"permission was denied", ErrorCause::kSqlPermission},
    {"permission denied in database", ErrorCause::kSqlPermission},
    {"network-related or instance-specific error", ErrorCause::kSqlCannotConnect},
    {"server is not found or not accessible", ErrorCause::kSqlCannotConnect},
    {"sql server does not exist or access denied", ErrorCause::kSqlCannotConnect},
    {"login timeout expired", ErrorCause::kSqlCannotConnect},
    {"could not open a connection to sql server", ErrorCause::kSqlCannotConnect},
    {"cannot open database", ErrorCause::kSqlDatabase},
    {"ssl certificate problem", ErrorCause::kCertificate},
    {"certificate subject name", ErrorCause::kCertificate},
    {"certificate verify failed", ErrorCause::kCertificate},
    {"unable to get local issuer certificate", ErrorCause::kCertificate},
    {"self-signed certificate", ErrorCause::kCertificate},
    {"self signed certificate", ErrorCause::kCertificate},
    {"certificate has expired", ErrorCause::kCertificate},
    {"sec_e_untrusted_root", ErrorCause::kCertificate},
    {"cert_e_untrustedroot", ErrorCause::kCertificate},
    {"不受信任的颁发机构", ErrorCause::kCertificate},
    {"could not resolve host", ErrorCause::kHostNotFound},
    {"couldn't resolve host", ErrorCause::kHostNotFound},
    {"could not resolve proxy", ErrorCause::kHostNotFound},
    {"couldn't resolve proxy", ErrorCause::kHostNotFound},
    {"name or service not known", ErrorCause::kHostNotFound},
    {"temporary failure in name resolution", ErrorCause::kHostNotFound},
    {"no such host is known", ErrorCause::kHostNotFound},
    {"不知道这样的主机", ErrorCause::kHostNotFound},
    {"connection refused", ErrorCause::kConnectionRefused},
    {"actively refused", ErrorCause::kConnectionRefused},
    {"积极拒绝", ErrorCause::kConnectionRefused},
    {"network is unreachable", ErrorCause::kNetworkUnreachable},
    {"no route to host", ErrorCause::kNetworkUnreachable},
    {"host is unreachable", ErrorCause::kNetworkUnreachable},
    {"timed out", ErrorCause::kTimedOut},
    {"timeout was reached", ErrorCause::kTimedOut},
    {"transfer stalled", ErrorCause::kTimedOut},
    {"context deadline exceeded", ErrorCause::kTimedOut},
    {"超时", ErrorCause::kTimedOut},
    {"connection reset", ErrorCause::kConnectionLost},
    {"connection was reset", ErrorCause::kConnectionLost},
    {"empty reply from server", ErrorCause::kConnectionLost},
    {"recv failure", ErrorCause::kConnectionLost},
    {"send failure", ErrorCause::kConnectionLost},
    {"broken pipe", ErrorCause::kConnectionLost},
    {"强迫关闭了一个现有的连接", ErrorCause::kConnectionLost},
    {"couldn't connect to server", ErrorCause::kCannotConnect},
    {"failed to connect to", ErrorCause::kCannotConnect},
    {"ssl_connect", ErrorCause::kTls},
    {"ssl routines", ErrorCause::kTls},
    {"ssl connect error", ErrorCause::kTls},
    {"wrong version number", ErrorCause::kTls},
    {"exec format error", ErrorCause::kCannotStart},
    {"not a valid win32 application", ErrorCause::kCannotStart},
    {"不是有效的 win32 应用程序", ErrorCause::kCannotStart},
    {"no space left on device", ErrorCause::kDiskFull},
    {"not enough space on the disk", ErrorCause::kDiskFull},
    {"磁盘空间不足", ErrorCause::kDiskFull},
    {"invalidaccesskeyid", ErrorCause::kAuthRefused},
    {"signaturedoesnotmatch", ErrorCause::kAuthRefused},
    {"logon failure", ErrorCause::kAuthRefused},
    {"nosuchbucket", ErrorCause::kNotFound},
    {"no such file or directory", ErrorCause::kNotFound},  // a stored text, without its code
    {"sha256 mismatch", ErrorCause::kIntegrity},
    {"signature verif", ErrorCause::kIntegrity},
    {"rsa: verification error", ErrorCause::kIntegrity},
};

// Checking single bytes is enough because UTF-8 continuation bytes lie in 0x80..0xBF and cannot be
// taken for these lead bytes. The character 未 is E6 9C AA and matches on its first byte; é is C3
// A9 and does not match.
bool HasCJK(std::string_view text) {
  // U+3000..U+9FFF and the full-width forms all start with a lead byte of 0xE3..0xE9 or 0xEF.
  for (unsigned char ch : text) {
    if ((ch >= 0xE3 && ch <= 0xE9) || ch == 0xEF) return true;
  }
  return false;
}

// Our own sentence for a person at the end of a chain ("未配置更新地址"), as opposed to a
// transport's text or an answer's body.
std::optional<std::string> OwnSentence(const Error& err) {
  if (!err) return std::nullopt;
  const auto causes = err.node()->Causes();
  // Only a leaf is judged. The text of a wrapping node usually repeats its prefixes and the
  // cause's text, which would not read as one sentence.
  if (causes.empty()) {
    const std::string text = err.message();
    static const std::regex address("[A-Za-z]+://[^\\s]");
    // The limit is in bytes: 240 is room for 80 Chinese characters of three bytes each. An
    // address, a quote, an angle bracket, a brace or a line break suggests JSON, markup or a
    // transport's message, so such a text is refused.
    if (HasCJK(text) && text.size() <= 240 && !std::regex_search(text, address) &&
        text.find_first_of("\"<{\n") == std::string::npos) {
      return text;
    }
    return std::nullopt;
  }
  // In a joined error the first leaf that qualifies wins, in the order in which the errors were
  // joined.
  for (const auto& cause : causes) {
    if (auto s = OwnSentence(cause)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::string SourcePathError::Message() const { return path_ + ": " + cause_.message(); }

// Records which source path failed as a typed node, which ExplainError() later finds with
// As<SourcePathError>(). An empty cause stays a success.
Error SourcePathFailed(std::string path, const Error& cause) {
  if (!cause) return {};
  return Error::Make<SourcePathError>(std::move(path), cause);
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new cause without a sentence. kUnknown, and a value outside the enum, end at the general
// sentence after the switch.
std::string_view ErrorCauseText(ErrorCause cause) {
  switch (cause) {
    case ErrorCause::kHostNotFound:
      return "找不到服务器，请检查地址是否拼写正确以及网络和 DNS 设置";
    case ErrorCause::kConnectionRefused:
      return "服务器拒绝连接，请检查地址和端口是否正确、服务是否已启动";
    case ErrorCause::kNetworkUnreachable:
      return "网络不可达，请检查网络连接";
    case ErrorCause::kCannotConnect:
      return "无法连接到服务器，请检查地址、端口和网络连接";
    case ErrorCause::kTimedOut:
      return "连接超时，服务器没有响应，请检查网络、防火墙或代理设置";
    case ErrorCause::kConnectionLost:
      return "连接被服务器中断，请稍后重试";
    case ErrorCause::kCertificate:
      return "服务器证书不受信任，请检查地址是否正确、服务器证书是否有效";
    case ErrorCause::kTls:
      return "无法建立安全连接，请检查地址的协议（http/https）和端口是否正确";
    case ErrorCause::kAuthRefused:
      return "服务器拒绝了登录信息，请检查账号、密码或 AccessKey/SecretKey 及其权限";
    case ErrorCause::kNotFound:
      return "找不到指定的位置，请检查存储桶、共享或路径是否存在";
    case ErrorCause::kServerError:
      return "服务器内部出错，请稍后重试或联系服务提供方";
    case ErrorCause::kCannotStart:
      return "程序无法启动，文件可能已损坏或不适用于本系统";
    case ErrorCause::kPermissionDenied:
      return "没有访问权限，请检查账号及其对该文件或文件夹的权限";
    case ErrorCause::kDiskFull:
      return "磁盘空间不足，请清理后重试";
    case ErrorCause::kIntegrity:
      return "下载的文件校验失败，可能在传输中损坏，请重试";
    case ErrorCause::kCanceled:
      return "操作已取消";
    case ErrorCause::kSourceMissing:
      return "备份目录不存在，请检查数据源中的路径是否正确、所在磁盘或共享是否可用";
    case ErrorCause::kBackupNotStored:
      return "所有存储中都找不到该备份文件，它可能已被删除或移走";
    case ErrorCause::kSqlLoginFailed:
      return "SQL Server 拒绝登录，请检查用户名和密码，或确认该账号已启用并允许登录";
    case ErrorCause::kSqlPermission:
      return "当前账号没有所需的 SQL Server 权限，请使用具备 sysadmin、db_owner 或 "
             "db_backupoperator 角色的账号";
    case ErrorCause::kSqlDatabase:
      return "无法打开数据库，请确认数据库存在、处于联机状态且当前账号可以访问";
    case ErrorCause::kSqlCannotConnect:
      return "无法连接到 SQL Server 实例，请确认实例名称正确、SQL Server 服务已启动且允许连接";
    case ErrorCause::kOwnMessage:
      // No fixed sentence exists for this cause; ExplainError() fills in the text that
      // OwnSentence() found.
      return "";
    case ErrorCause::kUnknown:
      break;
  }
  return "发生意外错误，详细信息已写入日志";
}

// The order of the steps decides the result, since one error can satisfy several of them. A new
// check belongs before the less specific ones that would also accept its errors.
ErrorExplanation ExplainError(const Error& err) {
  // Success gets an empty text rather than the sentence about an unexpected error.
  if (!err) return {ErrorCause::kUnknown, ""};
  auto explained = [](ErrorCause c) { return ErrorExplanation{c, std::string(ErrorCauseText(c))}; };

  // Sentinels are found by identity anywhere in the tree, so a timeout is recognised even if a
  // wrapper replaced its text.
  if (Is(err, DeadlineExceeded) || Is(err, ErrHttpTimeout) || Is(err, ErrHttpStalled)) {
    return explained(ErrorCause::kTimedOut);
  }
  if (Is(err, Canceled)) return explained(ErrorCause::kCanceled);
  // A missing folder of a data source is the source's matter, not a storage path's.
  if (const auto* source = As<SourcePathError>(err);
      source && Is(source->Causes()[0], ErrNotExist)) {
    // Decided before the system codes, which would turn the same ENOENT into kNotFound and its
    // advice about buckets and shares. Other failures on a source path, such as a denied
    // permission, do not enter here and are left to the steps below.
    return explained(ErrorCause::kSourceMissing);
  }
  // Codes come before texts because they do not depend on the system's language or on how a
  // wrapper phrased the failure.
  if (auto c = FromSystemErrors(err)) return explained(*c);

  // From here on only the outermost message is searched. A cause's words count if the wrappers
  // carried them along, as Wrap() does.
  const std::string text = err.message();
  if (auto c = FromSystemCodeText(text)) return explained(*c);
  const std::string lower = AsciiLower(text);
  if (auto c = FromSqlMessage(lower)) return explained(*c);
  // The status is tried before the phrases, so for "oss ping failed: 403 <body>" the 403 decides
  // and words in the answer's body are not considered.
  if (auto c = FromHttpStatus(lower)) return explained(*c);
  // The needles must be in lower case, as the text they are searched in is; one with a capital
  // ASCII letter would never match.
  for (const auto& [needle, cause] : kTextRules) {
    if (lower.find(needle) != std::string::npos) return explained(cause);
  }
  // Comes last so that a recognised cause with its advice is preferred. "未配置更新地址" matches no rule
  // above, is 21 bytes long and has no excluded character, so it is shown word for word.
  if (auto own = OwnSentence(err)) return {ErrorCause::kOwnMessage, *own};
  return explained(ErrorCause::kUnknown);
}

// The new message holds what and the explanation but not err's own text. For a refused connection
// and "ping" it reads "ping: 服务器拒绝连接，…". The original stays reachable as the cause, so Is() and
// As() still work on the result and its details can still be logged.
Error ExplainedWrap(std::string_view what, const Error& err) {
  if (!err) return {};
  return WrapText(std::string(what) + ": " + ExplainError(err).text, err);
}

}  // namespace brennix::base
