#include <gtest/gtest.h>

#include "internal/platform/process.h"

namespace brennix::platform {
namespace {

// The quoting must survive the C runtime's parser; these pairs follow Microsoft's documented
// parsing examples read backwards, plus the cases that break naive quoting.
TEST(WindowsCommandLineTest, QuotesOnlyWhatTheRuntimeWouldSplitOrUnescape) {
  const struct {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b c", "\"a b c\""},
      {"tab\there", "\"tab\there\""},
      {"ab\"c", "\"ab\\\"c\""},
      {"a\\\\\\b", "a\\\\\\b"},             // backslashes not before a quote stay as they are
      {"a\\\"b", "\"a\\\\\\\"b\""},         // a\"b: one backslash, one quote
      {"a\\\\b c", "\"a\\\\b c\""},         // no quote follows: no doubling
      {"C:\\dir one\\", "\"C:\\dir one\\\\\""},  // trailing backslash before the closing quote
      {"\\", "\\"},
      {"-Q", "-Q"},
      {"SELECT name FROM sys.databases WHERE name = N'数据库'",
       "\"SELECT name FROM sys.databases WHERE name = N'数据库'\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;
  }
}

TEST(WindowsCommandLineTest, ProgramNameHasNoEscapesAndIsQuotedForSpaces) {
  EXPECT_EQ(WindowsCommandLine("sqlcmd", {"-S", ".\\SQL EXPRESS", "-Q", "x\"y"}),
            "sqlcmd -S \".\\SQL EXPRESS\" -Q \"x\\\"y\"");
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\Tool\\t.exe", {}),
            "\"C:\\Program Files\\Tool\\t.exe\"");
  EXPECT_EQ(WindowsCommandLine("C:\\tools\\", {"a"}), "C:\\tools\\ a");
}

}  // namespace
}  // namespace brennix::platform
