#include "internal/archive/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>

#include "internal/archive/extract.h"
#include "internal/archive/zip_writer.h"
#include "internal/testutil/run_tool.h"
#include "internal/testutil/testutil.h"

namespace brennix::archive {
namespace {

namespace fs = std::filesystem;

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Words from a small vocabulary in random order: deflate saves more than half.
std::string Words(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"backup ",   "restore ", "target ",     "share ", "drill ",
                                       "order 17 ", "shipped ", "2024-03-01 ", "\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return s;
}

// Raw inflate of a whole stream; fails the test on a broken or unfinished one.
std::string Inflate(std::string_view in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[1 << 16];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

// Whether out is in as deflate's stored blocks and nothing else: each piece of up to 65535 bytes
// behind its 5-byte header, the last one marked final.
bool IsStoredForm(std::string_view out, std::string_view in) {
  while (true) {
    if (out.size() < 5) return false;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(out[i]); };
    const size_t len = b(1) | (b(2) << 8);
    const bool final_block = (b(0) & 1) != 0;
    if ((b(0) & 6) != 0 || (len ^ (b(3) | (b(4) << 8))) != 0xffff) return false;
    if (out.substr(5, len) != in.substr(0, len)) return false;
    out.remove_prefix(5 + len);
    in.remove_prefix(len);
    if (final_block) return out.empty() && in.empty();
  }
}

// Data deflate cannot shrink is stored without deflate's work, while a block in which any part
// compresses is still deflated; either way the stream gives back the input.
TEST(BlockCompressorTest, StoresWhatDoesNotShrinkAndDeflatesTheRest) {
  const std::string random = RandomBytes(kDeflateBlockSize, 1);
  const std::string period = RandomBytes(30 * 1024, 2);  // repeats within deflate's window
  std::string repeated;
  while (repeated.size() < kDeflateBlockSize) repeated += period;
  repeated.resize(kDeflateBlockSize);
  struct Case {
    const char* what;
    std::string in;
    bool stored;
  } cases[] = {
      {"random block", random, true},
      {"random, under two samples", RandomBytes(100 * 1000, 3), true},
      {"random, below the probe", RandomBytes(20 * 1000, 4), true},
      {"compressible block", Words(kDeflateBlockSize, 5), false},
      {"random with compressible tail",
       random.substr(0, kDeflateBlockSize - 70000) + Words(70000, 6), false},
      {"random with compressible head", Words(70000, 7) + random.substr(70000), false},
      {"random repeated at 30 KiB", repeated, false},
  };
  BlockCompressor c;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string out;
    ASSERT_FALSE(c.Compress({}, tc.in, true, out));
    EXPECT_EQ(IsStoredForm(out, tc.in), tc.stored);
    if (!tc.stored) {
      EXPECT_LT(out.size(), tc.in.size() - tc.in.size() / 100);
    }
    EXPECT_TRUE(Inflate(out) == tc.in);
  }
}

// A file whose first block is random and the rest compressible: the random block does not make
// the rest stored, and every reader gets the file back, for any thread count.
TEST(BlockCompressorTest, RandomFirstBlockThenCompressibleReadsBack) {
  const std::string data = RandomBytes(kDeflateBlockSize, 8) +
                           Words(3 * kDeflateBlockSize + 12345, 9) +
                           RandomBytes(kDeflateBlockSize / 2, 10);
  testutil::TempDir dir;
  const std::string src = (dir / "mixed.bin").string();
  testutil::WriteFile(src, data);
  std::string first;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    // Each archive in a folder of its own, so that unpacking one does not land on the source.
    const fs::path sub = dir / ("t" + std::to_string(threads));
    fs::create_directory(sub);
    const std::string zip = (sub / "a.zip").string();
    ASSERT_FALSE(ZipSingleFile(src, zip, "mixed.bin", {threads, kArchiveBufferSize}));
    if (threads == 1) {
      first = testutil::ReadFile(zip);
      // The three compressible blocks shrink by more than half.
      EXPECT_LT(first.size(), data.size() - kDeflateBlockSize);
    } else {
      EXPECT_TRUE(testutil::ReadFile(zip) == first);
    }
  }
  const std::string zip = (dir / "t1" / "a.zip").string();
  auto unpacked = UnpackArchive(zip, nullptr);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_TRUE(testutil::ReadFile(dir / "t1" / "mixed.bin") == data);
  BRENNIX_SKIP_ON_WINDOWS("unzip and python3 are Linux programs: only libzip read the archive");
  EXPECT_NE(testutil::RunTool({"unzip", "-t", zip}).find("No errors detected"), std::string::npos);
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "sys.stdout.write('same' if z.read('mixed.bin') == open(sys.argv[2], 'rb').read() else "
      "'differs')\n";
  EXPECT_EQ(testutil::RunTool({"python3", "-c", script, zip, src}), "same");
}

}  // namespace
}  // namespace brennix::archive
