#include "internal/archive/zip_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/archive/extract.h"
#include "internal/base/strings.h"
#include "internal/testutil/run_tool.h"
#include "internal/testutil/testutil.h"
#include "pkg/hash/hash.h"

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
  BRENNIX_SKIP_ON_WINDOWS("the independent readers unzip, zipinfo and python3 are Linux programs");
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
             // Streamed in blocks: its sizes follow in a data descriptor.
             "-rw-------  2.0 unx  3145728 bX defN 20240102.030405 big.bin",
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
  BRENNIX_SKIP_ON_WINDOWS("the independent readers unzip, zipinfo and python3 are Linux programs");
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
  // With workers, blocks are still in flight when the first write fails; the failure shows at
  // Close at the latest, and every call after it repeats it.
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
    if (!err) err = w.EndFile();
    if (!err) err = w.Close();
    ASSERT_TRUE(err);
    EXPECT_EQ(w.AddDirectory({"d/", kMtime, 040755, 0}).message(), err.message());
    EXPECT_EQ(w.Close().message(), err.message());
  }
}

// An abandoned archive: once Abort returns, its output is no longer written to, also when the
// output thread was in the middle of a write.
TEST(ZipWriterTest, AbortEndsEveryWriteToTheOutput) {
  struct SlowWriter : base::Writer {
    std::atomic<int> writes{0};
    std::atomic<bool> inside{false};
    base::IoResult Write(std::span<const char> buf) override {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++writes;
      inside = false;
      return {buf.size(), base::Error()};
    }
  } out;
  ZipWriter w(out, {4, 4096});
  ASSERT_FALSE(w.BeginFile({"big", kMtime, 0100644, 0}));
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(w.WriteData(Noise(kDeflateBlockSize, i)));
  w.Abort();
  EXPECT_FALSE(out.inside);
  const int writes = out.writes;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(out.writes, writes);
  EXPECT_TRUE(w.WriteData("more"));
  EXPECT_TRUE(w.Close());
}

// A piece of work that fails on a worker fails the archive, whichever piece it is, and nothing
// after it is written.
TEST(ZipWriterTest, AFailingWorkerFailsTheArchive) {
  for (int fail_at : {1, 5, 20}) {
    SCOPED_TRACE(fail_at);
    testutil::TempDir dir;
    auto file = platform::File::Create((dir / "t.zip").string());
    ASSERT_TRUE(file);
    std::atomic<int> pieces{0};
    base::Error err;
    {
      ZipWriter w(*file, {4, kArchiveBufferSize});
      w.SetBeforeWork([&]() -> base::Error {
        if (++pieces == fail_at) return base::Error::New("worker broke");
        return {};
      });
      for (int i = 0; i < 3000 && !err; ++i) {
        err = w.AddFile({"f" + std::to_string(i), kMtime, 0100644, 2000}, Noise(2000, i));
        if (!err && i % 500 == 0)
          err = w.AddFile({"big" + std::to_string(i), kMtime, 0100644, 0},
                          Noise(3 * kDeflateBlockSize, i));
      }
      if (!err) err = w.Close();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "worker broke");
  }
}

// Small files batched, directories and files streamed in blocks, interleaved: the entries come
// out in the order they were added, the same bytes for any thread count, and every reader
// agrees with the input.
TEST(ZipWriterTest, EntryOrderAndBytesDoNotDependOnThreads) {
  testutil::TempDir dir;
  struct Item {
    std::string name;
    std::string data;
    bool dir = false;
    bool streamed = false;
  };
  std::vector<Item> items;
  for (int i = 0; i < 2500; ++i) {
    const std::string n = std::to_string(i);
    if (i % 300 == 0) items.push_back({"d" + n + "/", "", true, false});
    if (i % 700 == 5) {
      items.push_back({"d/big" + n, Noise(2 * kDeflateBlockSize + static_cast<size_t>(i), i), false,
                       i % 2 == 0});
    } else {
      items.push_back({"d/f" + n, Noise(static_cast<size_t>(i % 9) * 1000, i), false, i % 3 == 0});
    }
  }
  std::string first;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    const fs::path zip = dir / ("t" + std::to_string(threads) + ".zip");
    {
      auto file = platform::File::Create(zip.string());
      ASSERT_TRUE(file);
      ZipWriter w(*file, {threads, kArchiveBufferSize});
      for (const Item& it : items) {
        ZipEntryInfo info{it.name, kMtime, it.dir ? 040755u : 0100644u,
                          static_cast<int64_t>(it.data.size())};
        if (it.dir) {
          ASSERT_FALSE(w.AddDirectory(info));
        } else if (it.streamed) {
          ASSERT_FALSE(w.BeginFile(info));
          for (size_t off = 0; off < it.data.size(); off += 300000) {
            ASSERT_FALSE(w.WriteData(std::string_view(it.data).substr(off, 300000)));
          }
          ASSERT_FALSE(w.EndFile());
        } else {
          ASSERT_FALSE(w.AddFile(info, it.data));
        }
      }
      ASSERT_FALSE(w.Close());
      EXPECT_EQ(w.entry_count(), static_cast<int64_t>(items.size()));
    }
    if (threads == 1) {
      first = testutil::ReadFile(zip);
    } else {
      EXPECT_TRUE(testutil::ReadFile(zip) == first);
    }
  }
  // The same bytes for any thread count held; the readers' view of them is checked on Linux.
  BRENNIX_SKIP_ON_WINDOWS("the independent readers unzip, zipinfo and python3 are Linux programs");
  const fs::path zip = dir / "t8.zip";
  std::string want;
  for (const Item& it : items) want += it.name + "\n";
  EXPECT_EQ(RunTool({"zipinfo", "-1", zip}), want);
  EXPECT_NE(RunTool({"unzip", "-t", "-q", zip}).find("No errors detected"), std::string::npos);
  // Python checks every entry's CRC as it reads it to the end.
  const char* script =
      "import sys, zipfile, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(hashlib.sha256(b''.join(z.read(n) for n in z.namelist())).hexdigest())\n";
  std::string all;
  for (const Item& it : items) all += it.data;
  EXPECT_EQ(RunTool({"python3", "-c", script, zip}), base::HexEncode(hash::Sha256(all)) + "\n");
}

// unzip, zipinfo and python3, the readers that are not ours, run on Linux only.
#ifdef _WIN32
constexpr bool kIndependentReaders = false;
#else
constexpr bool kIndependentReaders = true;
#endif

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
    if (kIndependentReaders) {
      EXPECT_NE(RunTool({"unzip", "-t", zip}).find("No errors detected"), std::string::npos);
      ExpectPythonReads(zip, "db.bak", src);
    }
    // libzip, the restore's reader.
    auto unpacked = UnpackArchive(zip, nullptr);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_TRUE(testutil::ReadFile(dir / "db.bak") == data);
  }
  // Everything else held on Windows too; say that only libzip read the archives there.
  BRENNIX_SKIP_ON_WINDOWS("unzip and python3 are Linux programs: only libzip read the archives");
}

// The restore gives entries their times to the second, odd seconds too (the MS-DOS time of the
// headers counts in steps of two).
TEST(ZipWriterTest, UnpackedEntriesKeepTheirTimesToTheSecond) {
  testutil::TempDir dir;
  const fs::path zip = dir / "t.zip";
  {
    ZipFile z(zip, kArchiveBufferSize);
    ASSERT_FALSE(z.w().AddDirectory({"d/", kMtime + 2, 040755, 0}));
    z.AddFile("d/odd.txt", "odd", kMtime, 0100644);
    z.AddFile("even.txt", "even", kMtime + 1, 0100644);
    ASSERT_FALSE(z.w().Close());
  }
  auto unpacked = UnpackArchive(zip.string(), nullptr);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  const auto seconds = [](const fs::path& p) {
    auto t = platform::Stat(testutil::PathText(p));
    return t ? t->mod_time.Unix() : int64_t{-1};
  };
  EXPECT_EQ(seconds(dir / "d" / "odd.txt"), kMtime);
  EXPECT_EQ(seconds(dir / "even.txt"), kMtime + 1);
}

// Past 4 GiB the sizes need ZIP64; a sparse file gets there without the disk space.
TEST(ZipSingleFileTest, AFileOver4GiBGetsZip64Sizes) {
  BRENNIX_SKIP_ON_WINDOWS("the independent readers unzip, zipinfo and python3 are Linux programs");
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
