#include "pkg/hash/hash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/base/strings.h"
#include "internal/testutil/testutil.h"

namespace brennix::hash {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

// The digest as the system's own sha256sum prints it.
std::string Sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[65] = {0};
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

TEST(FileSHA256Test, MatchesSha256sum) {
  BRENNIX_SKIP_ON_WINDOWS("the independent digest, sha256sum, is a Linux program");
  TempDir dir;
  // Empty, one byte, and a multi-megabyte file that does not end on a read piece.
  std::string big(5 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::pair<const char*, std::string> files[] = {{"empty", ""}, {"one", "a"}, {"big", big}};
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    std::string path = (dir / name).string();
    WriteFile(path, data);
    auto got = FileSHA256(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Sha256sum(path));
  }
  EXPECT_EQ(*FileSHA256((dir / "empty").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileSHA256Test, UnreadableFilesGiveTheSystemError) {
  TempDir dir;
  auto missing = FileSHA256((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope").string() + ": " +
                                           testutil::SystemErrorText(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */));

  // Linux opens a directory and fails to read it; Windows refuses to open it as a file
  // (ERROR_ACCESS_DENIED).
  auto directory = FileSHA256(dir.str());
  ASSERT_FALSE(directory);
#ifdef _WIN32
  EXPECT_EQ(directory.error().message(), "open " + dir.str() + ": " +
                                             testutil::SystemErrorText(EACCES, 5 /* ERROR_ACCESS_DENIED */));
#else
  EXPECT_EQ(directory.error().message(), "read " + dir.str() + ": is a directory");
#endif
}

// Pieces of any size, empty ones included, hash like the whole.
TEST(Sha256StreamTest, PiecesHashLikeTheWhole) {
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (size_t piece : {1u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(piece);
    Sha256Stream sum;
    ASSERT_FALSE(sum.Write({}).err);
    for (size_t at = 0; at < data.size(); at += piece) {
      std::string_view part = std::string_view(data).substr(at, piece);
      ASSERT_EQ(sum.Write(part).n, part.size());
    }
    EXPECT_EQ(*sum.HexSum(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }
}

// A tee passes everything on and digests what went through, with the digest on the caller's
// thread or on one of its own; what the other side refused is not digested.
TEST(Sha256TeeTest, DigestsWhatItPassesOn) {
  struct Half : base::Writer {  // takes half of each write and then fails
    std::string got;
    base::IoResult Write(std::span<const char> buf) override {
      got.append(buf.data(), buf.size() / 2);
      return {buf.size() / 2, base::Error::New("full")};
    }
  };
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded);
    base::StringWriter out;
    Sha256Tee tee(out, threaded);
    for (size_t at = 0; at < data.size(); at += 5) {
      ASSERT_FALSE(tee.Write(std::string_view(data).substr(at, 5)).err);
    }
    EXPECT_EQ(out.str(), data);
    EXPECT_EQ(*tee.HexSum(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

    Half half;
    Sha256Tee partial(half, threaded);
    EXPECT_EQ(partial.Write(std::string_view("abcdef")).err.message(), "full");
    EXPECT_EQ(*partial.HexSum(), base::HexEncode(Sha256("abc")));
  }
}

// The published vectors (FIPS 180 "abc"; RFC 2202 and RFC 4231 test case 2).
TEST(MemoryDigestTest, PublishedVectors) {
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  EXPECT_EQ(base::HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(base::HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HexEncode(HmacSha1(key, data)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(base::HexEncode(HmacSha256(key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace brennix::hash
