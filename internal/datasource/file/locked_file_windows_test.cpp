// A file another program holds open without sharing, on a Chinese Windows (code page 936): the
// reason is told by the system's code, not by its message, which is then in Chinese.
#include <gtest/gtest.h>

#include <filesystem>
#include <windows.h>

#include "internal/datasource/file/file_source.h"
#include "internal/testutil/testutil.h"

namespace brennix::datasource::file {
namespace {

TEST(LockedFileTest, FileHeldWithoutSharingIsInUse) {
  if (::GetACP() != 936) {
    GTEST_SKIP() << "needs a Chinese Windows (code page 936, not " << ::GetACP()
                 << "): datasource_file_zh_test runs this case so";
  }
  testutil::TempDir dir;
  const auto root = dir / "data";
  std::filesystem::create_directories(root);
  testutil::WriteFile(root / "held.db", "x");
  const HANDLE held = ::CreateFileW((root / "held.db").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();

  auto src =
      NewWithFilters("db", {testutil::PathText(root)}, testutil::PathText(dir / "cache"), {}, {});
  auto out = src->Backup(base::Context::Background(), "full");
  ::CloseHandle(held);
  EXPECT_TRUE(out.files.empty());
  EXPECT_NE(out.err.message().find("1 个文件被跳过（被其他程序占用）"), std::string::npos)
      << out.err.message();
}

}  // namespace
}  // namespace brennix::datasource::file
