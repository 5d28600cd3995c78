/*
 * Literal tables pin the exact text that SystemCodeText and TrimMessageLineBreak give, with no
 * call into the operating system, so the cases do not depend on its language.
 */
#include "internal/base/sysmsg.h"

#include <gtest/gtest.h>

namespace brennix::base {
namespace {

TEST(SystemMessageTest, NumbersAreShownWithTheirMessage) {
  const struct {
    std::uint32_t code;
    const char* message;
    const char* want;
  } cases[] = {
      {126, "找不到指定的模块。", "系统错误 126: 找不到指定的模块。"},
      {1060, "The specified service does not exist as an installed service.",
       "系统错误 1060: The specified service does not exist as an installed service."},
      {2, "", "系统错误 2"},
      // HRESULTs in hex, as they are documented and searched for.
      {0x80004005u, "未指定的错误", "系统错误 0x80004005: 未指定的错误"},
      {0x80070002u, "", "系统错误 0x80070002"},
      {0x8007000Eu, "x", "系统错误 0x8007000E: x"},
  };
  // A failing row prints its code in decimal, the HRESULT rows included.
  for (const auto& c : cases) EXPECT_EQ(SystemCodeText(c.code, c.message), c.want) << c.code;
}

// The trim drops any run of either character: "x\r\r\n" loses three bytes. A break inside the text
// and a blank before the final break both stay.
TEST(SystemMessageTest, OnlyTheTrailingLineBreakIsRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"Access is denied.\r\n", "Access is denied."},
      {"拒绝访问。\r\n", "拒绝访问。"},
      {"x\r\r\n", "x"},
      {"first line\r\nsecond line\r\n", "first line\r\nsecond line"},
      {"no break.", "no break."},
      {"trailing blank \r\n", "trailing blank "},
      {"\r\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimMessageLineBreak(in), want) << in;
}

}  // namespace
}  // namespace brennix::base
