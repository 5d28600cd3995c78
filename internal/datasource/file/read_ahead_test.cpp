#include "internal/datasource/file/read_ahead.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"

namespace brennix::datasource::file {
namespace {

namespace fs = std::filesystem;

// What a file holds: its number repeated, so that a mix-up between files shows.
std::string Content(int i, size_t size) {
  std::string s;
  const std::string tag = std::to_string(i) + ";";
  while (s.size() < size) s += tag;
  s.resize(size);
  return s;
}

std::string Rest(platform::File& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto [n, err] = f.Read(buf);
    out.append(buf, n);
    if (err) return out;
  }
}

// Files are given in list order whatever the thread count, and whether the list is known at the
// start or grows while files are taken, over more files than the window holds and heads larger
// in sum than the budget; a missing file and a link are refused where they stand in the list; a
// file read whole comes closed; a large file's head is its first limit + 1 bytes and the rest is
// read from the open file.
TEST(ReadAhead, GivesEveryFileInListOrder) {
  testutil::TempDir dir;
  constexpr size_t kLimit = 1 << 20;
  std::vector<ReadAhead::Item> items;
  std::vector<std::string> want;
  // Wine makes no symbolic links: there the link's place holds a plain file, and the case is
  // reported skipped at its end.
  const bool links = !platform::RunningUnderWine();
  for (int i = 0; i < 400; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i));
    size_t size = i % 10 == 7 ? kLimit + 4096 : static_cast<size_t>(i * 13 % 3000);
    if (i == 300) {
      items.push_back({p.string(), 10});  // missing
      want.emplace_back();
      continue;
    }
    if (i == 301 && links) {
      fs::create_symlink("f0", p);
      items.push_back({p.string(), 0});
      want.emplace_back();
      continue;
    }
    want.push_back(Content(i, size));
    testutil::WriteFile(p, want.back());
    // The walk's size only bounds the head's memory: a file that grew since is still read whole.
    items.push_back({p.string(), static_cast<int64_t>(i % 3 == 0 ? size / 2 : size)});
  }
  for (bool growing : {false, true}) {
    for (int threads : {0, 1, 4}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " growing " << growing);
      std::optional<ReadAhead> ahead;
      if (growing) {
        ahead.emplace(kLimit, threads);
      } else {
        ahead.emplace(items, kLimit, threads);
      }
      size_t added = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        // Fed in uneven pieces, each only just ahead of the file taken.
        while (growing && added <= i) {
          const size_t n = std::min(items.size() - added, added % 7 + 1);
          ahead->Add(
              std::vector<ReadAhead::Item>(items.begin() + added, items.begin() + added + n));
          added += n;
          if (added == items.size()) ahead->Finish();
        }
        OpenedFile got = ahead->Take();
        if (i == 300 || (i == 301 && links)) {
          EXPECT_TRUE(got.err);
          EXPECT_FALSE(got.file);
          EXPECT_EQ(base::Is(got.err, base::ErrNotExist), i == 300);
          continue;
        }
        ASSERT_FALSE(got.err) << got.err.message();
        EXPECT_FALSE(got.close_err) << got.close_err.message();
        EXPECT_EQ(got.head.complete, want[i].size() <= kLimit);
        ASSERT_EQ(got.file.has_value(), !got.head.complete);
        std::string whole = got.head.data;
        if (!got.head.complete) {
          EXPECT_EQ(whole.size(), kLimit + 1);
          whole += Rest(*got.file);
        }
        EXPECT_TRUE(whole == want[i]);
      }
    }
  }
  BRENNIX_SKIP_UNDER_WINE("symbolic links: the link in the list was a plain file");
}

// Leaving early closes what was read ahead and stops the threads (the sanitizer build shows a
// leak or a hang).
TEST(ReadAhead, StopsWhenLeftEarly) {
  testutil::TempDir dir;
  std::vector<ReadAhead::Item> items;
  for (int i = 0; i < 2000; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i));
    testutil::WriteFile(p, Content(i, 100));
    items.push_back({p.string(), 100});
  }
  ReadAhead ahead(items, 1 << 20, 3);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ahead.Take().head.data, Content(i, 100));
}

}  // namespace
}  // namespace brennix::datasource::file
