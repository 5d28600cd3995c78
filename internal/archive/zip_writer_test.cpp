#include "internal/archive/zip_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "internal/datasource/file/tools_test_util.h"  // RunTool
#include "internal/testutil/testutil.h"

namespace brennix::archive {
namespace {

namespace fs = std::filesystem;
using datasource::file::RunTool;

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0x3f);  // compresses, but not to nothing
  return s;
}

class ZipFile {
 public:
  ZipFile(const fs::path& path, size_t buffer) : file_(platform::File::Create(path.string())) {
    EXPECT_TRUE(file_.has_value());
    auto d = NewDeflater();
    EXPECT_TRUE(d.has_value());
    writer_ = std::make_unique<ZipWriter>(*file_, std::move(*d), buffer);
  }
  ZipWriter& w() { return *writer_; }
  void AddFile(const std::string& name, const std::string& data, int64_t mtime, uint32_t mode) {
    ASSERT_FALSE(w().BeginFile({name, mtime, mode, static_cast<int64_t>(data.size())}));
    // Several pieces, as the source copies them.
    for (size_t off = 0; off < data.size(); off += 100000) {
      ASSERT_FALSE(w().WriteData(std::string_view(data).substr(off, 100000)));
    }
    ASSERT_FALSE(w().EndFile());
  }

 private:
  base::Result<platform::File> file_;
  std::unique_ptr<ZipWriter> writer_;
};

// 2024-01-02 03:04:05 in the tests' zone (UTC+8).
constexpr int64_t kMtime = 1704135845;

TEST(ZipWriterTest, IndependentReaderSeesEntriesAsWritten) {
  for (size_t buffer : {size_t{512}, kArchiveBufferSize}) {
    SCOPED_TRACE(buffer);
    testutil::TempDir dir;
    const fs::path zip = dir / "t.zip";
    const std::string big = Noise(3 << 20, 7);
    {
      ZipFile z(zip, buffer);
      ASSERT_FALSE(z.w().AddDirectory({"d/", kMtime, 040755, 0}));
      z.AddFile("d/a.txt", "hello hello hello\n", kMtime, 0100640);
      z.AddFile("empty", "", kMtime + 60, 0100444);
      z.AddFile("目录/文件.txt", "内容", kMtime, 0100644);
      z.AddFile("big.bin", big, kMtime, 0100600);
      ASSERT_FALSE(z.w().Close());
      EXPECT_EQ(z.w().entry_count(), 5);
    }
    EXPECT_NE(RunTool({"unzip", "-t", zip}).find("No errors detected"), std::string::npos);
    const std::string listing = RunTool({"zipinfo", "-T", zip});
    for (const char* line : {
             "drwxr-xr-x  2.0 unx        0 bx stor 20240102.030405 d/",
             "-rw-r-----  2.0 unx       18 bx defN 20240102.030405 d/a.txt",
             "-r--r--r--  2.0 unx        0 bx defN 20240102.030505 empty",
             "-rw-------  2.0 unx  3145728 bx defN 20240102.030405 big.bin",
         }) {
      EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
    }
    EXPECT_EQ(RunTool({"unzip", "-p", zip, "big.bin"}), big);
    // The UTF-8 flag makes the reader keep the name as it is.
    RunTool({"unzip", "-q", zip, "-d", (dir / "out").string()});
    EXPECT_EQ(testutil::ReadFile(dir / "out" / "目录" / "文件.txt"), "内容");
  }
}

TEST(ZipWriterTest, MoreThan65534EntriesUseZip64EndRecords) {
  testutil::TempDir dir;
  const fs::path zip = dir / "many.zip";
  constexpr int kEntries = 70000;
  {
    ZipFile z(zip, kArchiveBufferSize);
    for (int i = 0; i < kEntries; ++i) z.AddFile("f" + std::to_string(i), "x", kMtime, 0100644);
    ASSERT_FALSE(z.w().Close());
  }
  const std::string names = RunTool({"zipinfo", "-1", zip});
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), kEntries);
  EXPECT_NE(RunTool({"unzip", "-t", "-q", zip}).find("No errors detected"), std::string::npos);
}

TEST(ZipWriterTest, ErrorsAreSticky) {
  testutil::TempDir dir;
  // Opened for reading only, so every write fails.
  auto file =
      platform::File::OpenWith((dir / "ro").string(), platform::kOpenRead | platform::kOpenCreate);
  ASSERT_TRUE(file);
  auto d = NewDeflater();
  ASSERT_TRUE(d.has_value());
  ZipWriter w(*file, std::move(*d), 512);
  ASSERT_FALSE(w.BeginFile({"a", kMtime, 0100644, 1000}));
  base::Error err = w.WriteData(Noise(100000, 1));
  EXPECT_TRUE(err);
  EXPECT_TRUE(w.EndFile());
  EXPECT_TRUE(w.AddDirectory({"d/", kMtime, 040755, 0}));
  EXPECT_TRUE(w.Close());
}

}  // namespace
}  // namespace brennix::archive
