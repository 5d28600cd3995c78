#include "internal/base/async_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace brennix::base {
namespace {

// Keeps what it is given; fails from the write numbered fail_at on (0: never).
class Collect : public Writer {
 public:
  IoResult Write(std::span<const char> buf) override {
    if (fail_at != 0 && ++writes >= fail_at) return {0, Error::New("disk full")};
    data.append(buf.data(), buf.size());
    return {buf.size(), {}};
  }
  std::string data;
  int fail_at = 0;
  std::atomic<int> writes{0};
};

// Writes and hand-overs of every size, more in sum than may wait at once, arrive whole and in
// order; a write larger than that bound alone is still taken.
TEST(AsyncWriter, PassesEverythingOnInOrder) {
  Collect out;
  std::string want;
  {
    AsyncWriter w(out);
    for (size_t i = 0; i < 300; ++i) {
      std::string piece((i * 7919) % 100000, static_cast<char>('a' + i % 26));
      if (i == 150) piece.assign(AsyncWriter::kMaxQueued + 3, 'z');
      want += piece;
      if (i % 2 == 0) {
        auto r = w.Write(piece);
        ASSERT_FALSE(r.err);
        ASSERT_EQ(r.n, piece.size());
      } else {
        // A buffer of the caller's own, a written one taken back where there is one.
        std::string mine = w.TakeSpare();
        mine.assign(piece);
        ASSERT_FALSE(w.Hand(std::move(mine)));
      }
    }
    ASSERT_FALSE(w.Flush());
    EXPECT_TRUE(out.data == want);
    ASSERT_FALSE(w.Write(std::string_view("tail")).err);
    ASSERT_FALSE(w.Flush());
  }
  EXPECT_TRUE(out.data == want + "tail");
}

// The first failure of out comes back from a later call and from every call after it; nothing
// written after the failed write reaches out.
TEST(AsyncWriter, ReportsTheFirstFailureFromThenOn) {
  Collect out;
  out.fail_at = 3;
  AsyncWriter w(out);
  Error seen;
  for (int i = 0; i < 1000 && !seen; ++i) seen = w.Write(std::string_view("x")).err;
  if (!seen) seen = w.Flush();
  EXPECT_EQ(seen.message(), "disk full");
  EXPECT_EQ(w.Flush().message(), "disk full");
  EXPECT_EQ(w.Write(std::string_view("y")).err.message(), "disk full");
  EXPECT_EQ(out.data, "xx");
  EXPECT_EQ(out.writes.load(), 3);
}

// Leaving without Flush drops what waits and returns (the sanitizer build shows a leak).
TEST(AsyncWriter, DestructionDropsWhatWaits) {
  Collect out;
  {
    AsyncWriter w(out);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(w.Write(std::string(100000, 'q')).err);
  }
  EXPECT_LE(out.data.size(), 50u * 100000);
  EXPECT_EQ(out.data.find_first_not_of('q'), std::string::npos);
}

}  // namespace
}  // namespace brennix::base
