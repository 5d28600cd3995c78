/*
 * Runs ExplainError over error chains and checks both the cause and the sentence it gives back.
 * The first test is a table of chains built by hand, in the wording of libcurl, Windows, storage
 * backends and sqlcmd or from typed errors, so it needs no network. The second sends a real
 * request to a local port, so the chain comes from HttpClient itself with the socket's error
 * inside.
 */
#include "internal/base/error_cause.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "internal/base/context.h"
#include "internal/base/http_client.h"

namespace brennix::base {
namespace {

using C = ErrorCause;

// One row of the table. err holds the whole chain as a caller would pass it, not just its leaf,
// because the own-message check compares against its full message. want serves twice: as the
// expected cause and as the key for the expected sentence.
struct Case {
  const char* name;
  Error err;
  ErrorCause want;
};

// Puts a plain text leaf under one wrap, so Chain("x") reads "check update: x". Error::New carries
// no code or type, so such a row can be classified by its text alone. The loop below also uses it
// to rebuild a chain from a sentence.
Error Chain(std::string leaf) { return Wrap("check update", Error::New(std::move(leaf))); }

// Several rows come in near pairs that pin down where one cause ends and the next begins. ENOENT
// gives kSourceMissing inside SourcePathFailed but kNotFound under an ordinary wrap, while EACCES
// gives kPermissionDenied in both places. Code 53 means the host was not found, code 67 that the
// share is missing.
TEST(ExplainError, ClassifiesTheTextsOfTransportsAndSystems) {
  // When adding a row for kOwnMessage, build it with a single Chain, since the check at the end of
  // the loop rebuilds the message that way.
  const Case cases[] = {
      // libcurl, as the HTTP client words it.
      {"curl resolve",
       Chain("Get \"https://u.example.com/v1/updates/check\": Could not resolve host: "
             "u.example.com"),
       C::kHostNotFound},
      {"curl strerror resolve", Chain("Get \"https://x/\": Couldn't resolve host name"),
       C::kHostNotFound},
      {"curl 8 refused",
       Chain("Options \"http://127.0.0.1:9/dav/\": Failed to connect to 127.0.0.1 port 9 after 0 "
             "ms: Connection refused"),
       C::kConnectionRefused},
      {"curl certificate",
       Chain("Get \"https://x/\": SSL certificate problem: unable to get local issuer certificate"),
       C::kCertificate},
      {"curl host name mismatch",
       Chain("Get \"https://x/\": SSL: no alternative certificate subject name matches target "
             "host name 'x'"),
       C::kCertificate},
      {"tls to a plain port",
       Chain("Get \"https://x:80/\": OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version "
             "number"),
       C::kTls},
      {"curl timeout",
       Chain("Get \"https://x/\": Operation timed out after 15001 milliseconds with 0 bytes "
             "received"),
       C::kTimedOut},
      {"curl connect timeout (Windows)",
       Chain("Get \"https://x/\": Failed to connect to x port 443 after 21045 ms: Timed out"),
       C::kTimedOut},
      {"curl reset", Chain("Get \"https://x/\": Recv failure: Connection reset by peer"),
       C::kConnectionLost},
      {"curl unreachable",
       Chain("Get \"http://10.1.1.1/\": Failed to connect to 10.1.1.1 port 80 after 3 ms: "
             "Network is unreachable"),
       C::kNetworkUnreachable},
      // Windows system messages in Chinese, in our "系统错误 N: " form.
      {"win32 logon", Wrap("SMB 连接失败", Error::New("系统错误 1326: 用户名或密码不正确。")),
       C::kAuthRefused},
      {"win32 bad netpath", Wrap("SMB 连接失败", Error::New("系统错误 53: 找不到网络路径。")),
       C::kHostNotFound},
      {"win32 no share", Wrap("SMB 连接失败", Error::New("系统错误 67: 找不到网络名。")),
       C::kNotFound},
      {"win32 exe format",
       Error::New("apply: restart: fork/exec C:\\b\\brennix.exe: 系统错误 193: %1 不是有效的 "
                  "Win32 应用程序。"),
       C::kCannotStart},
      {"win32 disk full", Error::New("write D:\\x: 系统错误 112: 磁盘空间不足。"), C::kDiskFull},
      {"hresult untrusted root",
       Error::New("系统错误 0x80090325: 证书链是由不受信任的颁发机构颁发的。"), C::kCertificate},
      {"winsock refused in Chinese", Chain("connect: 由于目标计算机积极拒绝，无法连接。"),
       C::kConnectionRefused},
      // HTTP statuses as the backends write them.
      {"webdav ping 401", Wrap("连接失败", Error::New("webdav ping: 401")), C::kAuthRefused},
      {"oss 403", Error::New("oss ping failed: 403 <Error><Code>AccessDenied</Code></Error>"),
       C::kAuthRefused},
      {"cos 404", Error::New("cos ping failed status=404: NoSuchBucket"), C::kNotFound},
      {"update server 502", Chain("check update failed: http 502"), C::kServerError},
      {"s3 bad key", Error::New("s3 list failed: 400 <Code>InvalidAccessKeyId</Code>"),
       C::kAuthRefused},
      // The port in an address is not a status.
      {"port is no status",
       Chain("Get \"http://h:5000/\": Failed to connect to h port 5000 after 0 ms: Couldn't "
             "connect to server"),
       C::kCannotConnect},
      // Errors of our own and typed ones.
      {"exec format errno", Wrap("apply", Wrap("restart", SysError("fork/exec /x/b", ENOEXEC))),
       C::kCannotStart},
      {"disk full errno", Wrap("download", SysError("write /tmp/u", ENOSPC)), C::kDiskFull},
      {"permission errno", Wrap("上传测试文件失败", SysError("open /t/x", EACCES)),
       C::kPermissionDenied},
      {"deadline",
       Wrap("连接失败", WrapText("Get \"http://x/\": context deadline exceeded", DeadlineExceeded)),
       C::kTimedOut},
      {"canceled", Wrap("download", Canceled), C::kCanceled},
      {"digest", Wrap("download", Error::New("sha256 mismatch: got ab, want cd")), C::kIntegrity},
      // A data source's folder: missing is the source's matter, refused is a permission.
      {"source folder missing",
       Join({SourcePathFailed("/srv/data", SysError("stat /srv/data", ENOENT))}),
       C::kSourceMissing},
      {"source folder refused", SourcePathFailed("/srv/data", SysError("open /srv/data", EACCES)),
       C::kPermissionDenied},
      {"a missing file elsewhere", Wrap("上传失败", SysError("open /mnt/t/x", ENOENT)),
       C::kNotFound},
      {"no storage holds the backup",
       Wrap("恢复到 /r 失败",
            Error::New("no storage found with key: 20261218/db_full.bak.zip.enc")),
       C::kBackupNotStored},
      // SQL Server's messages as sqlcmd prints them.
      {"sql login",
       Wrap("SQL Server 连接或列库失败",
            Error::New("exit status 1: Msg 18456, Level 14, State 1, Server FAKE, Line 1\nLogin "
                       "failed for user 'backup'.")),
       C::kSqlLoginFailed},
      {"sql select denied",
       Error::New("数据库 Ops 大小读取失败: Msg 229, Level 14, State 5, Server FAKE, Line 1\nThe "
                  "SELECT permission was denied on the object 'master_files'."),
       C::kSqlPermission},
      {"sql backup denied",
       Error::New("Msg 262, Level 14, State 1, Line 1\nBACKUP DATABASE permission denied in "
                  "database 'HR'."),
       C::kSqlPermission},
      {"sql database", Error::New("Msg 4060, Level 11, State 1\nCannot open database \"HR\""),
       C::kSqlDatabase},
      {"sql unreachable",
       Error::New(
           "Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : Login timeout expired."),
       C::kSqlCannotConnect},
      {"sql named pipes",
       Error::New(
           "sqlcmd error: exit status 1\noutput: Sqlcmd: Error: Microsoft ODBC Driver 17 for "
           "SQL Server : Named Pipes Provider: Could not open a connection to SQL Server "
           "[53]."),
       C::kSqlCannotConnect},
      {"our sentence", Chain("未配置更新地址"), C::kOwnMessage},
      {"our sentence with a scheme", Chain("更新地址必须以 http:// 或 https:// 开头"),
       C::kOwnMessage},
      {"Chinese with an address is no sentence", Error::New("保存 \"https://x/a\" 失败: EOF"),
       C::kUnknown},
      {"unknown", Chain("invalid character in update reply: not JSON"), C::kUnknown},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so a failure would not tell which row broke without this
    // name.
    SCOPED_TRACE(c.name);
    const ErrorExplanation e = ExplainError(c.err);
    EXPECT_EQ(e.cause, c.want);
    // An ASSERT leaves the test function at once, so an empty text also skips the rows after it;
    // the EXPECT checks let the loop go on.
    ASSERT_FALSE(e.text.empty());
    // Never the chain or an address.
    EXPECT_EQ(e.text.find("://x"), std::string::npos) << e.text;
    // The address stands in the "curl 8 refused" row, whose leaf quotes it both in the URL and in
    // libcurl's own words.
    EXPECT_EQ(e.text.find("127.0.0.1"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find(": "), std::string::npos) << e.text;
    if (c.want == C::kOwnMessage) {
      // The sentence must be exactly the leaf: wrapping it again has to give back the original
      // message. "未配置更新地址" becomes "check update: 未配置更新地址", equal to the row's err; a text that
      // kept the prefix would show it twice.
      EXPECT_EQ(Chain(e.text).message(), c.err.message());
    } else {
      // Every other cause has one fixed sentence, whatever the chain said. kOwnMessage cannot take
      // this branch because ErrorCauseText is empty for it.
      EXPECT_EQ(e.text, ErrorCauseText(c.want));
    }
  }
  // Stands outside the table because the loop demands a text that is not empty.
  EXPECT_EQ(ExplainError(Error()).text, "");
}

// A real closed port: the refusal is told even where libcurl words it "Couldn't connect".
TEST(ExplainError, ClosedPortIsARefusedConnection) {
  // Building the client does not load libcurl; the first Do does. A library that fails to load
  // therefore passes the next check and shows up later as a wrong cause.
  auto client = HttpClient::New();
  ASSERT_TRUE(client);
  HttpRequest req;
  req.method = "OPTIONS";
  // The test relies on nothing listening on port 9 of the local machine.
  req.url = "http://127.0.0.1:9/dav/";
  auto res = client->Do(Context::Background(), req);
  ASSERT_FALSE(res);
  // Do keeps the socket's error as a SystemError below its own message, and the extra wrap here
  // checks that the cause is still found one level further down.
  EXPECT_EQ(ExplainError(Wrap("连接失败", res.error())).cause, C::kConnectionRefused)
      << res.error().message();
  // Attaching the socket's error must not change the text: the message still starts with the
  // method, written "Options" for "OPTIONS", and the quoted URL.
  EXPECT_NE(res.error().message().find("Options \"http://127.0.0.1:9/dav/\": "), std::string::npos);
}

}  // namespace
}  // namespace brennix::base
