#include "internal/archive/zip_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "internal/archive/extract.h"
#include "internal/testutil/run_tool.h"
#include "internal/testutil/testutil.h"

namespace brennix::archive {
namespace {

namespace fs = std::filesystem;
using testutil::RunTool;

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
    writer_ = std::make_unique<ZipWriter>(*file_, ZipOptions{2, buffer});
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
  // With workers, blocks are still in flight when the first write fails.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    testutil::TempDir dir;
    // Opened for reading only, so every write fails.
    auto file = platform::File::OpenWith((dir / "ro").string(),
                                         platform::kOpenRead | platform::kOpenCreate);
    ASSERT_TRUE(file);
    ZipWriter w(*file, {threads, 512});
    ASSERT_FALSE(w.BeginFile({"a", kMtime, 0100644, 1000}));
    base::Error err = w.WriteData(Noise(100000, 1));
    for (int i = 0; i < 8 && !err; ++i) err = w.WriteData(Noise(kDeflateBlockSize, i));
    EXPECT_TRUE(err);
    EXPECT_TRUE(w.EndFile());
    EXPECT_TRUE(w.AddDirectory({"d/", kMtime, 040755, 0}));
    EXPECT_TRUE(w.Close());
  }
}

// Random bytes: what deflate cannot shrink, so those blocks are stored.
std::string Random(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Python's zipfile, as a second reader: the entry's bytes must equal the file's (it checks the
// CRC as well).
void ExpectPythonReads(const std::string& zip, const std::string& entry, const std::string& src) {
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "with z.open(sys.argv[2]) as e, open(sys.argv[3], 'rb') as f:\n"
      "    while True:\n"
      "        a, b = e.read(1 << 20), f.read(1 << 20)\n"
      "        if a != b: sys.exit('differs')\n"
      "        if not a: break\n"
      "print('same')\n";
  EXPECT_EQ(RunTool({"python3", "-c", script, zip, entry, src}), "same\n");
}

// The engine's archive of one file: the same bytes whatever the thread count, and every reader
// gets the file back, across the block edges, the stored blocks and empty input.
TEST(ZipSingleFileTest, SameArchiveForAnyThreadCountAndEveryReaderAgrees) {
  const std::string text = Noise(3 * kDeflateBlockSize + 777, 3);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"one block", Noise(kDeflateBlockSize, 1)},
      {"a block and one byte", Noise(kDeflateBlockSize + 1, 2)},
      {"text, random, text", text + Random(2 * kDeflateBlockSize + 5, 4) + text},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    testutil::TempDir dir;
    const std::string src = (dir / "db.bak").string();
    testutil::WriteFile(src, data);
    std::string first;
    for (int threads : {1, 2, 7}) {
      const std::string zip = (dir / ("t" + std::to_string(threads) + ".zip")).string();
      ASSERT_FALSE(ZipSingleFile(src, zip, "db.bak", {threads, kArchiveBufferSize}));
      if (threads == 1) {
        first = testutil::ReadFile(zip);
        continue;
      }
      EXPECT_TRUE(testutil::ReadFile(zip) == first) << threads << " threads";
    }
    const std::string zip = (dir / "t1.zip").string();
    EXPECT_NE(RunTool({"unzip", "-t", zip}).find("No errors detected"), std::string::npos);
    ExpectPythonReads(zip, "db.bak", src);
    // libzip, the restore's reader.
    auto unpacked = UnpackArchive(zip, nullptr);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_TRUE(testutil::ReadFile(dir / "db.bak") == data);
  }
}

// Past 4 GiB the sizes need ZIP64; a sparse file gets there without the disk space.
TEST(ZipSingleFileTest, AFileOver4GiBGetsZip64Sizes) {
  testutil::TempDir dir;
  const std::string src = (dir / "big.bak").string();
  {
    auto f = platform::File::Create(src);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->WriteAt(std::span<const char>("head", 4), 12345));
    ASSERT_FALSE(f->WriteAt(std::span<const char>("tail", 4), (int64_t{1} << 32) + 100));
    ASSERT_FALSE(f->Close());
  }
  const std::string zip = (dir / "big.zip").string();
  ASSERT_FALSE(ZipSingleFile(src, zip, "big.bak", {4, kArchiveBufferSize}));
  EXPECT_NE(RunTool({"zipinfo", zip}).find(std::to_string((int64_t{1} << 32) + 104)),
            std::string::npos);
  EXPECT_NE(RunTool({"unzip", "-t", zip}).find("No errors detected"), std::string::npos);
  ExpectPythonReads(zip, "big.bak", src);
}

}  // namespace
}  // namespace brennix::archive
