/*
 * Tests how archives are unpacked: which entry names are accepted, and what is on disk after a
 * success, a refusal or a damaged entry. WriteArchive packs the given files with ZipWriter, a test
 * may then patch the bytes, and Tree reads the directory back for comparison with the expected
 * contents. Each archive lies in the temporary directory it unpacks into, so it counts among the
 * results unless the archive_done callback removes it.
 */
#include "internal/archive/extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/archive/zip_writer.h"
#include "internal/base/strings.h"
#include "internal/platform/files.h"
#include "internal/testutil/testutil.h"

namespace brennix::archive {
namespace {

namespace fs = std::filesystem;

struct File {
  std::string name;
  std::string data;
};

// An ASSERT in here ends only this helper, not the test that called it. An Error is true when set,
// so ASSERT_FALSE is the check for success.
void WriteArchive(const std::string& path, const std::vector<File>& files) {
  auto out = platform::File::Create(path);
  ASSERT_TRUE(out);
  ZipWriter zw(*out);
  for (const auto& f : files) {
    ASSERT_FALSE(zw.BeginFile({f.name, 1704135845, 0100644, static_cast<int64_t>(f.data.size())}));
    ASSERT_FALSE(zw.WriteData(f.data));
    ASSERT_FALSE(zw.EndFile());
  }
  ASSERT_FALSE(zw.Close());
  ASSERT_FALSE(out->Close());
}

// Rewrites the uncompressed size that the local and the central header of the archive's only
// entry declare.
void DeclareSize(const std::string& path, uint32_t size) {
  std::string zip = testutil::ReadFile(path);
  // ZIP stores numbers with the lowest byte first: 1 << 20 becomes 00 00 10 00.
  const std::string le{static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                       static_cast<char>((size >> 16) & 0xff), static_cast<char>(size >> 24)};
  // The only entry's local header starts at offset 0. Signature (4), version, flags, method, time
  // and date (2 each), CRC (4) and compressed size (4) put the uncompressed size at 22.
  zip.replace(22, 4, le);
  size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // The central header holds a second version field, which moves the size to 24. Four bytes
  // replace four, so the offsets in the archive stay right.
  zip.replace(central + 24, 4, le);
  testutil::WriteFile(path, zip);
}

// Lists directories as well as files, so a leftover temporary file or a stray directory breaks an
// exact comparison.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys name the entries as the archive does ("d0/f0"), on every system.
    const std::u8string u8 = fs::relative(e.path(), dir).generic_u8string();
    std::string rel(u8.begin(), u8.end());
    out[rel] = e.is_directory() ? "<dir>" : testutil::ReadFile(e.path());
  }
  return out;
}

TEST(SafeZipEntryPathTest, RefusesEveryNameThatCouldLeaveTheDirectory) {
  // Only an element that is exactly ".." is refused, so "..foo" and "bar.." pass as ordinary
  // names. "./" gives "", the destination itself.
  const std::map<std::string, std::string> safe = {{"a.txt", "a.txt"},
                                                   {"dir/sub/b.txt", "dir/sub/b.txt"},
                                                   {"./x//y/./z", "x/y/z"},
                                                   {"dir/", "dir"},
                                                   {"..foo/bar..", "..foo/bar.."},
                                                   {"./", ""},
                                                   {"数据/报表.xlsx", "数据/报表.xlsx"}};
  for (const auto& [name, want] : safe) {
    auto got = SafeZipEntryPath(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }
  // "a/../b" would stay inside the directory, yet it is refused too: ".." elements are not
  // resolved. "c:evil.txt" has no separator and is caught by its drive name.
  for (const std::string name :
       {"../evil.txt", "..", "a/../../evil.txt", "a/../b", "/etc/passwd", "//server/share/x",
        "C:/evil.txt", "c:evil.txt", "..\\evil.txt", "a\\b.txt", "\\\\server\\share\\x", ""}) {
    auto got = SafeZipEntryPath(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "unsafe zip entry: " + name);
  }
}

// Archives that lie: sizes their data does not keep, and an entry that takes the archive's own
// name. A refused entry leaves nothing under its name, and no temporary file either.
TEST(UnpackArchiveTest, HostileArchives) {
  struct Case {
    std::string what;
    File file;
    int64_t declared;   // < 0: as written
    std::string error;  // empty: unpacks, and the entry takes the archive's place
  };
  const std::vector<Case> cases = {
      {"declares 1 byte, inflates to 1 MiB",
       {"bomb.bak", std::string(1 << 20, '\0')},
       1,
       "zip entry bomb.bak holds more data than its declared 1 bytes"},
      {"declares 1 MiB, holds 1 byte",
       {"short.bak", "x"},
       1 << 20,
       "zip entry short.bak ends after 1 of its declared 1048576 bytes"},
      {"an entry named like the archive", {"backup.zip", "inner"}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    const std::string zip = (dir / "backup.zip").string();
    WriteArchive(zip, {c.file});
    if (c.declared >= 0) DeclareSize(zip, static_cast<uint32_t>(c.declared));
    // Read after the size is patched, because a refused archive must still hold exactly these
    // bytes.
    const std::string archive_bytes = testutil::ReadFile(zip);
    bool archive_done = false;
    auto got = UnpackArchive(zip, nullptr, [&] {
      archive_done = true;
      EXPECT_EQ(testutil::ReadFile(zip), archive_bytes);  // not yet replaced
      // Frees the archive's name, which the deferred entry takes after this callback returns.
      fs::remove(zip);
    });
    if (!c.error.empty()) {
      EXPECT_FALSE(archive_done);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(Tree(dir.path()),
                (std::map<std::string, std::string>{{"backup.zip", archive_bytes}}));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first_file, zip);
    EXPECT_EQ(got->files, 1);
    EXPECT_TRUE(archive_done);
    EXPECT_EQ(Tree(dir.path()), (std::map<std::string, std::string>{{"backup.zip", "inner"}}));
  }
}

TEST(UnpackArchiveTest, DeclaredSizesMustFitTheFreeSpace) {
  testutil::TempDir dir;
  const std::string zip = (dir / "a.zip").string();
  WriteArchive(zip, {{"a.bak", std::string(1000, 'a')}, {"b.bak", std::string(24, 'b')}});
  // The entries need 1000 + 24 = 1024 bytes plus the headroom, so this probe answers one byte too
  // few. One more would let the unpacking go ahead.
  auto got = UnpackArchive(
      zip, [](const std::string&) -> base::Result<int64_t> { return kUnpackHeadroomBytes + 1023; });
  ASSERT_FALSE(got);
  const auto* no_space = base::As<NoSpaceError>(got.error());
  ASSERT_NE(no_space, nullptr);
  EXPECT_EQ(no_space->need(), 1024);
  EXPECT_EQ(no_space->available(), kUnpackHeadroomBytes + 1023);
  EXPECT_FALSE(fs::exists(dir / "a.bak"));
}

// Files are written by several threads: every entry arrives whole at its place whatever the
// thread count; an entry whose data is damaged fails the unpacking, and no temporary file is
// left behind by any thread.
TEST(UnpackArchiveTest, SeveralThreadsWriteEveryEntryAndCleanUpAfterAFailure) {
  std::vector<File> files;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "d" + std::to_string(i % 9) + "/f" + std::to_string(i);
    // Sizes run from 2 to 21151 bytes, and the number at the end tells apart files that share a
    // fill letter.
    std::string data(static_cast<size_t>(i) * 53 + 1, static_cast<char>('a' + i % 26));
    data += std::to_string(i);
    files.push_back({name, data});
    want[name] = data;
    want["d" + std::to_string(i % 9)] = "<dir>";
  }
  // With 1 the calling thread does all the work; with 6 it is joined by five helpers.
  for (int threads : {1, 6}) {
    SCOPED_TRACE(threads);
    testutil::TempDir dir;
    const std::string zip = (dir / "a.zip").string();
    WriteArchive(zip, files);
    auto got = UnpackArchive(
        zip, nullptr, [&] { fs::remove(zip); }, threads);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->files, 400);
    // The first file in archive order, whichever thread finishes first.
    EXPECT_EQ(got->first_file, (dir / "d0" / "f0").string());
    EXPECT_TRUE(Tree(dir.path()) == want);

    // Damage the data of one entry in the middle: its CRC no longer matches.
    WriteArchive(zip, files);
    std::string bytes = testutil::ReadFile(zip);
    const size_t at = bytes.find("d3/f201");
    ASSERT_NE(at, std::string::npos);
    // The first match is the name in the local header. Its 7 bytes and the 9-byte timestamp field
    // (id 2, length 2, flags 1, time 4) come before the data, so this flips bits in the sixth data
    // byte.
    bytes[at + 7 + 9 + 5] ^= 0x55;  // inside the entry's deflated data
    testutil::WriteFile(zip, bytes);
    // The first unpacking left an intact d3/f201 here, which would defeat the check below that the
    // damaged entry has no file.
    fs::remove_all(dir / "d3");
    auto broken = UnpackArchive(zip, nullptr, nullptr, threads);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("d3/f201"), std::string::npos)
        << broken.error().message();
    EXPECT_FALSE(fs::exists(dir / "d3" / "f201"));
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_FALSE(base::HasSuffix(e.path().filename().string(), ".tmp")) << e.path();
    }
    EXPECT_TRUE(fs::exists(zip));
  }
}

}  // namespace
}  // namespace brennix::archive
