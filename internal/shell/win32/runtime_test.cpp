// The choice of the WebView2 runtime from its registrations, as a table. Finding a registration
// in the registry and calling the runtime are tested with the window (window_test.cpp).
#include "internal/shell/win32/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace brennix::shell::win32 {
namespace {

using ::testing::HasSubstr;

// Raw strings, so the backslashes stand for themselves.
constexpr char kMachine[] = R"(C:\Program Files (x86)\Microsoft\EdgeWebView\Application)";
constexpr char kUser[] = R"(C:\users\u\AppData\Local\Microsoft\EdgeWebView\Application)";

// Spells the path out without the code under test. The result is compared character by character,
// so a doubled or missing backslash in ChooseRuntime's path shows up as a file not found.
std::string DllIn(const std::string& parent, const std::string& version) {
  return parent + "\\" + version + R"(\EBWebView\x64\EmbeddedBrowserWebView.dll)";
}

// Each row gives the registrations in search order and the DLLs that exist; the test then compares
// the path chosen. No registry or disk is involved, so the rows give the same result on every
// machine.
TEST(RuntimeChoiceTest, HighestUsableRegisteredVersionWins) {
  const RuntimeFolders folders{kMachine, kUser};
  const std::string elsewhere = R"(D:\Edge\Application)";
  struct Case {
    std::string name;
    std::vector<RuntimeRegistration> registrations;
    // Full DLL paths that the exists callback reports as present.
    std::set<std::string> files;
    std::string dll;  // empty: none chosen
  };
  // Most rows differ in one deciding fact. In the row compared as numbers both DLLs exist and 100
  // beats 99, where a text comparison would pick 99. In the row with the same version twice only
  // the order decides. Where the higher version lacks its files, 124.0.2478.51 is tried at the
  // user folder, not found, and 120.0.2210.91 stays the best.
  const std::vector<Case> cases = {
      {"machine-wide, at its location",
       {{false, "120.0.2210.91", kMachine}},
       {DllIn(kMachine, "120.0.2210.91")},
       DllIn(kMachine, "120.0.2210.91")},
      {"a stale machine registration (0.0.0.0) and a per-user install",
       {{false, "0.0.0.0", kMachine}, {true, "124.0.2478.51", kUser}},
       {DllIn(kMachine, "0.0.0.0"), DllIn(kUser, "124.0.2478.51")},
       DllIn(kUser, "124.0.2478.51")},
      {"empty or malformed versions are no installation",
       {{false, "", kMachine},
        {false, "abc", kMachine},
        {false, "1..2.3", kMachine},
        {false, "1.2.3.4.5", kMachine},
        {true, "99.0.1150.38", kUser}},
       {DllIn(kMachine, ""), DllIn(kMachine, "abc"), DllIn(kUser, "99.0.1150.38")},
       DllIn(kUser, "99.0.1150.38")},
      {"the higher version, compared as numbers, across machine and user",
       {{false, "99.0.1150.38", kMachine}, {true, "100.0.1185.29", kUser}},
       {DllIn(kMachine, "99.0.1150.38"), DllIn(kUser, "100.0.1185.29")},
       DllIn(kUser, "100.0.1185.29")},
      {"the same version twice: the machine-wide one, found first",
       {{false, "124.0.2478.51", kMachine}, {true, "124.0.2478.51", kUser}},
       {DllIn(kMachine, "124.0.2478.51"), DllIn(kUser, "124.0.2478.51")},
       DllIn(kMachine, "124.0.2478.51")},
      {"a higher version without its files gives way to a lower one that has them",
       {{false, "120.0.2210.91", kMachine}, {true, "124.0.2478.51", kUser}},
       {DllIn(kMachine, "120.0.2210.91")},
       DllIn(kMachine, "120.0.2210.91")},
      {"no location: the standard folder of its scope",
       {{false, "120.0.2210.91", ""}, {true, "121.0.2277.83", ""}},
       {DllIn(kMachine, "120.0.2210.91"), DllIn(kUser, "121.0.2277.83")},
       DllIn(kUser, "121.0.2277.83")},
      {"a location elsewhere, with a trailing backslash",
       {{false, "120.0.2210.91", elsewhere + "\\"}},
       {DllIn(elsewhere, "120.0.2210.91")},
       DllIn(elsewhere, "120.0.2210.91")},
      {"files missing at the location but in the standard folder",
       {{false, "120.0.2210.91", elsewhere}},
       {DllIn(kMachine, "120.0.2210.91")},
       DllIn(kMachine, "120.0.2210.91")},
      {"a user's standard folder is not a machine registration's",
       {{false, "120.0.2210.91", ""}},
       {DllIn(kUser, "120.0.2210.91")},
       ""},
      {"nothing registered", {}, {DllIn(kMachine, "120.0.2210.91")}, ""},
  };
  for (const Case& c : cases) {
    // Exact string lookup: the location with a trailing backslash is found only if the join yields
    // a single separator.
    auto exists = [&c](const std::string& path) { return c.files.count(path) > 0; };
    auto chosen = ChooseRuntime(c.registrations, folders, exists);
    if (c.dll.empty()) {
      // The message is built only when the expectation fails, so chosen->dll is read only when
      // there is a value.
      EXPECT_FALSE(chosen) << c.name << ": chose " << chosen->dll;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line reads the value; a failure here ends the
    // whole test, later rows included.
    ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message();
    EXPECT_EQ(chosen->dll, c.dll) << c.name;
  }
}

TEST(RuntimeChoiceTest, TheErrorSaysWhatIsMissing) {
  const RuntimeFolders folders{kMachine, kUser};
  // With no file present, the outcome depends only on what the registrations say.
  auto none = [](const std::string&) { return false; };

  // An all-zero version is dropped before a path is tried, so the error is the general one and
  // names no DLL.
  auto nothing = ChooseRuntime({{false, "0.0.0.0", kMachine}}, folders, none);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "未找到已安装的 WebView2 运行时");

  // Without a location the user's standard folder is the only place tried, so its path must appear
  // in the message.
  auto no_files = ChooseRuntime({{true, "124.0.2478.51", ""}}, folders, none);
  ASSERT_FALSE(no_files);
  EXPECT_EQ(no_files.error().message(),
            "WebView2 运行时 124.0.2478.51 已登记，但找不到 " + DllIn(kUser, "124.0.2478.51"));

  // Without a standard folder (the system could not say), only the location is looked at.
  auto no_standard = ChooseRuntime({{false, "120.0.2210.91", ""}}, RuntimeFolders{}, none);
  // With neither location nor standard folder there is no path to try, so nothing is noted as
  // missing and the general error comes back.
  ASSERT_FALSE(no_standard);
  // This wording occurs only in the general message; the one for missing files phrases it
  // differently.
  EXPECT_THAT(no_standard.error().message(), HasSubstr("未找到"));
}

}  // namespace
}  // namespace brennix::shell::win32
