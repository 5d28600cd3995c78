// brennix.exe as Windows reads it: a windowed program (no console of its own) that carries its
// application manifest and its version information; the test programs stay console programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/cli/cli.h"
#include "internal/platform/windows/win.h"

namespace brennix::cli {
namespace {

namespace win = platform::win;

std::wstring ExeWide() { return *win::Widen(BRENNIX_EXE); }

// The Subsystem field of a program's optional header, read from its file; -1 when it is not a
// 64-bit PE image.
int PeSubsystem(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::vector<char> head(4096);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, head.data(), sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      static_cast<size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > head.size()) {
    return -1;
  }
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, head.data() + dos.e_lfanew, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return -1;
  }
  return nt.OptionalHeader.Subsystem;
}

TEST(ExecutableTest, BrennixIsWindowedAndTestProgramsAreConsolePrograms) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_EQ(PeSubsystem(ExeWide()), IMAGE_SUBSYSTEM_WINDOWS_GUI) << BRENNIX_EXE;
  EXPECT_EQ(PeSubsystem(self), IMAGE_SUBSYSTEM_WINDOWS_CUI) << win::Narrow(self);
}

TEST(ExecutableTest, ManifestIsEmbeddedAndAcceptedBySideBySide) {
  HMODULE mod = ::LoadLibraryExW(ExeWide().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(mod, nullptr) << ::GetLastError();
  std::string text;
  if (HRSRC res = ::FindResourceW(mod, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const char* data = static_cast<const char*>(::LockResource(::LoadResource(mod, res)));
    if (data != nullptr) text.assign(data, ::SizeofResource(mod, res));
  }
  ::FreeLibrary(mod);
  ASSERT_FALSE(text.empty()) << "no RT_MANIFEST resource 1";

  pugi::xml_document doc;
  auto parsed = doc.load_buffer(text.data(), text.size());
  ASSERT_TRUE(parsed) << parsed.description();
  struct Case {
    const char* xpath;
    std::string want;
  } cases[] = {
      {"/assembly/assemblyIdentity/@version", std::string(base::kProgramVersion) + ".0"},
      {"/assembly/trustInfo/security/requestedPrivileges/requestedExecutionLevel/@level",
       "requireAdministrator"},
      {"/assembly/application/windowsSettings/longPathAware", "true"},
      {"/assembly/application/windowsSettings/dpiAwareness", "PerMonitorV2, PerMonitor"},
      {"/assembly/application/windowsSettings/dpiAware", "true/pm"},
      {"/assembly/dependency/dependentAssembly/"
       "assemblyIdentity[@name='Microsoft.Windows.Common-Controls']/@version",
       "6.0.0.0"},
  };
  for (const auto& c : cases) {
    auto found = doc.select_node(c.xpath);
    std::string got = found.attribute() ? found.attribute().value()
                      : found.node()    ? found.node().text().as_string()
                                        : "(none)";
    EXPECT_EQ(got, c.want) << c.xpath;
  }
  std::set<std::string> os;
  for (auto n : doc.select_nodes("/assembly/compatibility/application/supportedOS/@Id")) {
    os.insert(n.attribute().value());
  }
  EXPECT_EQ(os, (std::set<std::string>{
                    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
                    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
                    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
                    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
                }));

  // The system's own reading of it: an activation context, with common controls 6 resolved.
  std::wstring exe = ExeWide();
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  ctx.lpSource = exe.c_str();
  ctx.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE act = ::CreateActCtxW(&ctx);
  EXPECT_NE(act, INVALID_HANDLE_VALUE) << "the manifest was refused: " << ::GetLastError();
  if (act != INVALID_HANDLE_VALUE) ::ReleaseActCtx(act);
}

TEST(ExecutableTest, VersionInformationIsTheProgramVersion) {
  std::wstring exe = ExeWide();
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource: " << ::GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  auto parts = base::Split(std::string(base::kProgramVersion), ".");
  ASSERT_EQ(parts.size(), 3u);
  const DWORD ms = MAKELONG(std::stoi(parts[1]), std::stoi(parts[0]));
  const DWORD ls = MAKELONG(0, std::stoi(parts[2]));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // Simplified Chinese, Unicode: the one translation, and the block its texts are under.
  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &len));
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(translation[0], 0x0804);
  EXPECT_EQ(translation[1], 1200);
  struct Case {
    const wchar_t* name;
    std::string want;
  } cases[] = {
      {L"FileDescription", kServiceDisplayName},
      {L"FileVersion", std::string(base::kProgramVersion)},
      {L"ProductVersion", std::string(base::kProgramVersion)},
      {L"ProductName", "Brennix"},
      {L"OriginalFilename", "brennix.exe"},
  };
  for (const auto& c : cases) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + c.name;
    wchar_t* value = nullptr;
    std::string got = "(none)";
    if (::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len)) {
      got = win::Narrow(std::wstring_view(value, ::wcsnlen(value, len)));
    }
    EXPECT_EQ(got, c.want) << win::Narrow(c.name);
  }
}

}  // namespace
}  // namespace brennix::cli
