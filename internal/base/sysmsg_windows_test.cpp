// The system's messages as the program shows them, from Windows itself. Built twice: as it is,
// and run with the locale of a Chinese Windows (code page 936), where the C++ library's own
// messages come out in GBK.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/sysmsg.h"

namespace brennix::base {
namespace {

bool EndsInLineBreak(const std::string& s) {
  return !s.empty() && (s.back() == '\n' || s.back() == '\r');
}

TEST(Win32MessageTest, TextsAreUTF8WithoutLineBreak) {
  const std::uint32_t codes[] = {
      ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,          ERROR_SHARING_VIOLATION,
      ERROR_MOD_NOT_FOUND,  ERROR_SERVICE_DOES_NOT_EXIST, 0x80004005u /* E_FAIL */,
      0x80070002u};
  for (std::uint32_t code : codes) {
    const std::string text = Win32Message(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(IsValidUTF8(text)) << code;
    EXPECT_FALSE(EndsInLineBreak(text)) << code << ": " << text;
    EXPECT_EQ(Win32CodeText(code), SystemCodeText(code, text));
  }

  const Error err =
      SysError("OpenService", std::error_code(ERROR_SERVICE_DOES_NOT_EXIST, Win32Category()));
  EXPECT_TRUE(HasPrefix(err.message(), "OpenService: ")) << err.message();
  EXPECT_TRUE(IsValidUTF8(err.message()));
  EXPECT_FALSE(EndsInLineBreak(err.message()));
  EXPECT_GT(err.message().size(), std::string("OpenService: ").size());

  // A code the system has no message for still shows its number.
  EXPECT_EQ(SysError("op", std::error_code(0x20000001, Win32Category())).message(),
            "op: 系统错误 536870913");
}

// Conditions are told by the code, the same in every language (the sentinels: error_test).
TEST(Win32MessageTest, ConditionsFollowTheCode) {
  const std::pair<DWORD, std::errc> cases[] = {
      {ERROR_SHARING_VIOLATION, std::errc::device_or_resource_busy},
      {ERROR_LOCK_VIOLATION, std::errc::device_or_resource_busy},
      {ERROR_NOT_SAME_DEVICE, std::errc::cross_device_link},
      {ERROR_TOO_MANY_OPEN_FILES, std::errc::too_many_files_open},
      {ERROR_FILENAME_EXCED_RANGE, std::errc::filename_too_long},
  };
  for (const auto& [code, cond] : cases) {
    EXPECT_EQ(std::error_code(static_cast<int>(code), Win32Category()), cond) << code;
  }
}

TEST(Win32MessageTest, ChineseWindowsGivesChineseUTF8) {
  if (::GetACP() != 936) {
    GTEST_SKIP() << "needs a Chinese Windows (code page 936, not " << ::GetACP()
                 << "): base_sysmsg_zh_test runs these cases so";
  }
  for (std::uint32_t code : {ERROR_SHARING_VIOLATION, ERROR_SERVICE_DOES_NOT_EXIST}) {
    const std::string text =
        SysError("OpenService", std::error_code(static_cast<int>(code), Win32Category())).message();
    EXPECT_TRUE(IsValidUTF8(text)) << code;
    EXPECT_FALSE(EndsInLineBreak(text)) << code;
    // Translated, so not plain ASCII.
    EXPECT_TRUE(std::any_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        << code << ": " << text;
  }
}

}  // namespace
}  // namespace brennix::base
