#include "internal/guard/checks.h"

#include <gtest/gtest.h>

#include <random>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "internal/testutil/testutil.h"

namespace brennix::guard {
namespace {

using testutil::TempDir;

// The registered set is the system's elsewhere; here a fixed one keeps results stable.
class ChecksTest : public testing::Test {
 protected:
  void SetUp() override {
    setRegisteredExtsSource([] {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{".REGD1X99"});
    });
  }
  void TearDown() override { setRegisteredExtsSource(nullptr); }

  std::string Write(const std::string& name, const std::string& data) {
    auto p = dir_ / name;
    testutil::WriteFile(p, data);
    return p.string();
  }
  TempDir dir_;
};

std::string RandomBytes(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// n bytes spread evenly over the first k byte values: about log2(k) bits per byte.
std::string SpreadBytes(size_t n, int k) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % k);
  return s;
}

TEST_F(ChecksTest, TablesHaveTheirSizesAndNoDuplicates) {
  std::set<std::string_view> known(knownExtensions.begin(), knownExtensions.end());
  EXPECT_EQ(known.size(), 205u);
  std::set<std::string_view> suffixes(ransomwareSuffixes.begin(), ransomwareSuffixes.end());
  EXPECT_EQ(suffixes.size(), 24u);
}

TEST_F(ChecksTest, ExtensionOfPath) {
  EXPECT_EQ(extensionOf(R"(C:\Data\Report.DOCX)"), ".docx");
  EXPECT_EQ(extensionOf("/srv/a.b/file"), "");
  EXPECT_EQ(extensionOf(R"(C:\a.b\file)"), "");
  EXPECT_EQ(extensionOf("/srv/x.tar.gz"), ".gz");
  EXPECT_EQ(extensionOf("/srv/.gitignore"), ".gitignore");
  EXPECT_EQ(extensionOf("/srv/trailing."), ".");
}

TEST_F(ChecksTest, RansomwareSuffixes) {
  EXPECT_TRUE(isRansomwareExt(".locked"));
  EXPECT_TRUE(isRansomwareExt(".LOCKBIT"));
  EXPECT_TRUE(isRansomwareExt(".enc"));
  EXPECT_FALSE(isRansomwareExt(".docx"));
  EXPECT_FALSE(isRansomwareExt(""));
}

TEST_F(ChecksTest, UncommonExtensions) {
  struct Case {
    std::string path;
    bool unknown;
  };
  const std::vector<Case> cases = {
      {"/d/file.a1b2c3d", true},     // 7 characters, a letter and three digits
      {"/d/file.abcdefg", false},    // no digits
      {"/d/file.backup2024", true},  // longer than 8 with a digit
      {"/d/file.a1b2c3", false},     // extension shorter than 8 with its dot
      {"/d/file.1234567", false},    // no letter
      {"/d/file.ab1cdefg", false},   // only one digit
      {"/d/file.0123456789abcdef0123456789abcdef", false},          // MD5 digest
      {"/d/file.0123456789abcdef0123456789abcdef01234567", false},  // SHA-1
      {"/d/file." + std::string(64, 'e'), false},                   // SHA-256 (no digits)
      {"/d/file.0123456789abcdef0123456789abcdef0123456", true},    // 39 hex characters
      {"/d/file.docx", false},                                      // known
      {"/d/FILE.DOCX", false},
      {"/d/x.locked2", false},  // too short, one digit
      {"/d/x.wncry2024", true},
      {"/d/x.lockbit", false},      // ransomware suffix: reported as such instead
      {"/d/x.regd1x99", false},     // registered with the system
      {"/d/.env.local9x9", false},  // dotfile through ".env"
      {"/d/.gitignore", false},
      {"/d/.cfg2024abcd", true},         // a dotfile that is no known name
      {"/d/__MACOSX/x.a1b2c3d", false},  // metadata
      {"/d/._x.a1b2c3d", false},
      {"/d/noext", false},
      {"/d/dot.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnknownExt(c.path), c.unknown) << c.path;
  // The 64-hex case above has no digit; one with digits is still a digest.
  EXPECT_FALSE(isUnknownExt("/d/f." + std::string(32, 'a') + std::string(32, '1')));
}

TEST_F(ChecksTest, SkippedAndMetadataPaths) {
  EXPECT_TRUE(isGuardSkippedPath(R"(C:\Work\node_modules\x.js)"));
  EXPECT_TRUE(isGuardSkippedPath(R"(C:\Work\NODE_MODULES\x.js)"));
  EXPECT_TRUE(isGuardSkippedPath(R"(C:\Work\__MACOSX\x)"));
  EXPECT_TRUE(isGuardSkippedPath("/srv/app/.git/objects/ab"));
  EXPECT_FALSE(isGuardSkippedPath("/srv/app/git/x"));
  EXPECT_FALSE(isGuardSkippedPath("/srv/app/my.git/x"));
  EXPECT_TRUE(isMacMetadataPath("._report.doc"));
  EXPECT_TRUE(isMacMetadataPath(R"(C:\a\__MACOSX\b.doc)"));
  EXPECT_TRUE(isMacMetadataPath("/a/__macosx/b.doc"));
  EXPECT_FALSE(isMacMetadataPath("/a/b._doc"));
}

TEST_F(ChecksTest, HeaderChecks) {
  const std::string zip = "PK\x03\x04rest-of-archive";
  const std::string pdf = "%PDF-1.7\n";
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  struct Case {
    std::string name;
    std::string data;
    HeaderResult result;
    std::set<std::string> detected;
  };
  const std::vector<Case> cases = {
      {"ok.png", "\x89PNG\r\n\x1a\n", HeaderResult::kNone, {}},
      {"ok.jpg", "\xFF\xD8\xFF\xE0xxxx", HeaderResult::kNone, {}},
      {"ok.jpeg", "\xFF\xD8\xFF\xE1xxxx", HeaderResult::kNone, {}},
      {"ok.gif", "GIF89a..", HeaderResult::kNone, {}},
      {"ok.bmp", "BM......", HeaderResult::kNone, {}},
      {"ok.pdf", pdf, HeaderResult::kNone, {}},
      {"ok.doc", ole, HeaderResult::kNone, {}},
      {"ok.xls", ole, HeaderResult::kNone, {}},
      {"ok.ppt", ole, HeaderResult::kNone, {}},
      {"ok.docx", zip, HeaderResult::kNone, {}},
      {"ok.xlsx", zip, HeaderResult::kNone, {}},
      {"ok.pptx", zip, HeaderResult::kNone, {}},
      {"ok.zip", zip, HeaderResult::kNone, {}},
      {"ok.rar", "Rar!\x1a\x07\x01\x00", HeaderResult::kNone, {}},
      {"ok.7z", "7z\xBC\xAF\x27\x1C\x00\x04", HeaderResult::kNone, {}},
      {"ok.gz", "\x1F\x8B\x08\x00", HeaderResult::kNone, {}},
      {"db.mdf", std::string("\x01\x0F\x00\x00\x00\x00\x00\x00", 8), HeaderResult::kNone, {}},
      {"db2.ndf", std::string("\x01\x0F\x00\x00xx", 6), HeaderResult::kNone, {}},
      {"sql.bak", std::string("TAPE\x00\x00\x00\x00", 8), HeaderResult::kNone, {}},
      {"mtf.bak", std::string("MTF\x04\x00\x00", 6), HeaderResult::kNone, {}},
      {"report.docx", ole, HeaderResult::kKnownMismatch, {".doc", ".xls", ".ppt"}},
      {"report2.docx", "\x13\x37\xC0\xDE\x99\x42\x00\x11", HeaderResult::kUnknownMismatch, {""}},
      {"zipped.mdf", zip, HeaderResult::kKnownMismatch, {".zip", ".docx", ".xlsx", ".pptx"}},
      {"zipped.bak", zip, HeaderResult::kKnownMismatch, {".zip", ".docx", ".xlsx", ".pptx"}},
      {"paper.bak", pdf, HeaderResult::kKnownMismatch, {".pdf"}},
      {"noise.bak", "NOPE1234", HeaderResult::kUnknownMismatch, {""}},
      {"photo.png", "\x89PN", HeaderResult::kNone, {}},  // shorter than its signature
      {"empty.pdf", "", HeaderResult::kNone, {}},
      {"notes.txt", zip, HeaderResult::kNone, {}},  // no signature expected
      {"image.jpg", "GIF89a..", HeaderResult::kKnownMismatch, {".gif"}},
  };
  for (const auto& c : cases) {
    auto finding = inspectHeader(Write(c.name, c.data));
    EXPECT_EQ(finding.result, c.result) << c.name;
    if (c.result == HeaderResult::kNone) continue;
    EXPECT_TRUE(c.detected.count(finding.detected)) << c.name << " named " << finding.detected;
  }
  EXPECT_EQ(inspectHeader((dir_ / "missing.pdf").string()).result, HeaderResult::kNone);
}

TEST_F(ChecksTest, ReadHeader) {
  auto p = Write("h.bin", "abcdef");
  EXPECT_EQ(readHeader(p, 4).value(), "abcd");
  EXPECT_EQ(readHeader(p, 100).value(), "abcdef");
  EXPECT_FALSE(readHeader((dir_ / "none").string(), 4).has_value());
  EXPECT_FALSE(readHeader(dir_.str(), 4).has_value());  // a directory
}

TEST_F(ChecksTest, HeaderReadNeverBlocksOnAFifo) {
#ifdef _WIN32
  BRENNIX_SKIP_ON_WINDOWS("named pipes live outside the file system there");
#else
  auto fifo = (dir_ / "pipe.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(inspectHeader(fifo).result, HeaderResult::kNone);
  EXPECT_TRUE(checkEntropy((dir_ / "pipe.txt").string()));
#endif
}

TEST_F(ChecksTest, EntropyLimitAndSizes) {
  // Evenly spread over 147 values stays under 7.2 bits; over 148 values reaches it.
  EXPECT_LT(entropyOf(SpreadBytes(65536, 147)), kEntropyLimit);
  EXPECT_GE(entropyOf(SpreadBytes(65536, 148)), kEntropyLimit);
  EXPECT_TRUE(checkEntropy(Write("under.txt", SpreadBytes(65536, 147))));
  EXPECT_FALSE(checkEntropy(Write("over.txt", SpreadBytes(65536, 148))));

  EXPECT_FALSE(checkEntropy(Write("data.txt", RandomBytes(1 << 20))));
  EXPECT_TRUE(checkEntropy(Write("small.txt", RandomBytes(60 * 1024))));
  EXPECT_TRUE(checkEntropy(Write("edge.txt", RandomBytes(65535))));
  EXPECT_FALSE(checkEntropy(Write("edge2.txt", RandomBytes(65536))));
  EXPECT_TRUE(checkEntropy(Write("photo.jpg", RandomBytes(1 << 20))));  // not inspected
  EXPECT_TRUE(checkEntropy(Write("DATA.TXT.bak", std::string(1 << 20, 'a'))));
  // Only the first 64 KiB count.
  EXPECT_TRUE(checkEntropy(Write("tail.log", std::string(65536, 'a') + RandomBytes(1 << 20))));
  EXPECT_TRUE(checkEntropy((dir_ / "missing.txt").string()));

  auto tiny = Write("tiny.bin", RandomBytes(255));
  EXPECT_FALSE(calcEntropy(tiny, 65536).has_value());
  auto zeros = Write("zeros.bin", std::string(300, '\0'));
  EXPECT_DOUBLE_EQ(calcEntropy(zeros, 65536).value(), 0.0);
  auto two = Write("two.bin", std::string(256, 'a') + std::string(256, 'b'));
  EXPECT_DOUBLE_EQ(calcEntropy(two, 65536).value(), 1.0);
  EXPECT_DOUBLE_EQ(calcEntropy(two, 256).value(), 0.0);  // only the first n bytes
}

TEST_F(ChecksTest, RegisteredExtensionsAreReadOnce) {
  int reads = 0;
  setRegisteredExtsSource([&reads] {
    ++reads;
    return base::Result<std::vector<std::string>>(std::vector<std::string>{".Foo", "bar"});
  });
  EXPECT_TRUE(isRegisteredSystemExt(" .FOO "));
  EXPECT_FALSE(isRegisteredSystemExt("foo"));
  EXPECT_FALSE(isRegisteredSystemExt(".bar"));
  EXPECT_FALSE(isRegisteredSystemExt("bar"));
  EXPECT_EQ(reads, 1);

  reads = 0;
  setRegisteredExtsSource([&reads] {
    ++reads;
    return base::Result<std::vector<std::string>>(base::Fail("registry unavailable"));
  });
  EXPECT_FALSE(isRegisteredSystemExt(".foo"));
  loadRegisteredExts();
  EXPECT_FALSE(isRegisteredSystemExt(".pdf"));
  EXPECT_EQ(reads, 1);  // a failed read is not tried again
}

}  // namespace
}  // namespace brennix::guard
