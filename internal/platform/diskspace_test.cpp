/*
 * Compares the reported free space with the standard library's figure for the same volume, then
 * checks that bad paths give errors.
 */
#include "internal/platform/diskspace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

namespace fs = std::filesystem;

TEST(FreeSpace, MatchesTheVolumeForDirectoriesAndFiles) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "f", "x");
  const auto expect = static_cast<std::int64_t>(fs::space(dir.path()).available);
  // A file must report the volume that holds it, just as its directory does.
  for (const std::string& path : {dir.str(), (dir / "f").string()}) {
    auto got = FreeSpace(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_GT(*got, 0);
    // Others write to the same volume meanwhile; the two readings only need to be close.
    EXPECT_LT(std::llabs(*got - expect), 256LL << 20) << path;
  }
}

TEST(FreeSpace, Errors) {
  testutil::TempDir dir;
  auto missing = FreeSpace((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().message();
  // The explicit length keeps the NUL byte; a path cut there would name the existing directory and
  // succeed.
  EXPECT_FALSE(FreeSpace(dir.str() + std::string("\0x", 2)));
}

}  // namespace
}  // namespace brennix::platform
