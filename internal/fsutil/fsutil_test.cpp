/*
 * Checks that free space is reported for a directory and for a file in it, and that a bad path
 * gives an error instead of a number.
 */
#include "internal/fsutil/fsutil.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/testutil/testutil.h"

namespace brennix::fsutil {
namespace {

TEST(AvailableBytesTest, ExistingDirectoryOrFile) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "f", "x");
  for (const std::string& p : {dir.str(), (dir / "f").string()}) {
    auto n = AvailableBytes(p);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_GT(*n, 0);
  }
}

TEST(AvailableBytesTest, MissingPathOrZeroCharacterIsAnError) {
  testutil::TempDir dir;
  auto missing = AvailableBytes((dir / "no" / "such").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().message();

  // Each system's word for a name it cannot take.
#ifdef _WIN32
  const std::string invalid = "invalid name";
#else
  const std::string invalid = "invalid argument";
#endif
  // The explicit length keeps the zero byte in the string. Written as a plain literal, the suffix
  // would end there and the path would name the existing directory.
  auto nul = AvailableBytes(dir.str() + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find(invalid), std::string::npos) << nul.error().message();
}

}  // namespace
}  // namespace brennix::fsutil
