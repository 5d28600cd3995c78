/*
 * Checks the rules with literal inputs and literal expected values, mostly as tables whose rows
 * are run in a loop. Filter lists pass through normalizeFilterList before most match checks, as
 * the matchers work on its output form. Skip reasons are tried both with system error codes and
 * with bare English messages, because skipReason has to settle both. The space guard gets a lambda
 * as its probe, so no real volume is measured. Path expectations differ by platform in letter case
 * and separator.
 */
#include "internal/datasource/file/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "internal/platform/files.h"

namespace brennix::datasource::file {
namespace {

using base::Error;

TEST(FiltersTest, NormalizeFilterList) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // "BAK" and " bak " both end as ".bak" once trimmed and lower-cased, so one entry remains.
  // Entries with a wildcard, such as "*.LOG" or "a?c", are lower-cased but get no leading dot.
  const Case cases[] = {
      {{"BAK", " bak ", "*.LOG"}, {".bak", "*.log"}},
      {{"  ", ""}, {}},
      {{"*", ".Txt", "node_modules/*", "a?c"}, {"*", ".txt", "node_modules/*", "a?c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeFilterList(c.in), c.want);
}

TEST(FiltersTest, MatchPattern) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // A pattern has to cover the whole name, which is why "*.log" rejects "x.log.1". A malformed
  // tail spoils the result even after a good start: in "*.[" the part "*." fits "x.", yet the
  // unclosed class makes the answer false.
  const Case cases[] = {
      {"*.log", "x.log", true},  {"*.log", "x.log.1", false},
      {"a?c", "abc", true},      {"a?c", "ac", false},
      {"*", "a\\b", false},   // "\" is the separator the stars stop at
      {"a*", "a/b/c", true},  // "/" is not
      {"[a-c]x", "bx", true},    {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},   {"[^a-c]x", "ax", false},
      {"*[0-9]", "file7", true}, {"文*.txt", "文档.txt", true},
      {"?.txt", "文.txt", true},  // "?" is one character, not one byte
      {"[", "[", false},          // malformed patterns match nothing
      {"[]a]", "a", false},      {"[z-a]", "b", false},
      {"*.[", "x.[", false},     {"node_modules/*", "node_modules/a/b.js", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(FiltersTest, IncludeAndExclude) {
  const auto include = normalizeFilterList({"BAK", " BAK ", "*.LOG"});
  const auto exclude = normalizeFilterList({"node_modules/*", "log", "*.tmp"});
  struct Case {
    const char* rel;
    bool included;
    bool excluded;
  };
  const Case cases[] = {
      {"a.Bak", true, false},
      {"dir/x.log", true, true},  // excluded by the word "log"
      {"x.bak1", false, false},
      {"noext", false, false},
      {"node_modules/pkg/deep/index.js", false, true},
      {"src/node_modules.txt", false, false},
      {"keep/x.tmp", false, true},
  };
  // The two tests do not know of each other: "dir/x.log" is true for both, and weighing one
  // against the other is left to the caller.
  for (const auto& c : cases) {
    EXPECT_EQ(matchExtension(include, c.rel), c.included) << c.rel;
    EXPECT_EQ(matchExclude(exclude, c.rel), c.excluded) << c.rel;
  }
  // These forms mean every file. Read as an ordinary pattern, "*.*" would refuse "Makefile", which
  // has no dot.
  for (const char* all : {"*", "*.*", ".*"}) {
    EXPECT_TRUE(matchExtension({all}, "dir/Makefile")) << all;
  }
  EXPECT_FALSE(matchExclude({}, "anything.log"));
}

TEST(FiltersTest, TemporaryFiles) {
  for (const char* name : {"~$report.docx", "d/.~lock.x#", "THUMBS.DB", "a/Desktop.ini",
                           "ehthumbs.db", "x.TMP", "dl.part", "y.temp", "movie.crdownload"}) {
    EXPECT_TRUE(isTemporaryFile(name)) << name;
  }
  // Near misses: a directory called "tmp" does not count, ".tmpl" merely begins like ".tmp", and
  // "~$" counts only at the start of the name.
  for (const char* name : {"report.docx", "tmp/a.txt", "x.tmpl", "thumbs.db.bak", "a~$b"}) {
    EXPECT_FALSE(isTemporaryFile(name)) << name;
  }
}

TEST(NamesTest, SafePartsTagsAndUniqueNames) {
  // Trimming comes before replacement, so the outer blanks leave no dashes; the inner blank
  // becomes "-", while ":" and "?" become "_".
  EXPECT_EQ(safeArchivePart("  my docs:v1?  "), "my-docs_v1_");
  // The fallback word is for names with nothing left after trimming. "/" still holds a character,
  // so it is replaced instead.
  EXPECT_EQ(safeArchivePart(" "), "directory");
  EXPECT_EQ(safeArchivePart("/"), "_");
  EXPECT_EQ(safeArchivePart("a\\b/c*d\"e<f>g|h"), "a_b_c_d_e_f_g_h");

  // The same directory written differently gets the same tag; another one does not.
  const std::string tag = pathTag("/srv/Data");
  EXPECT_EQ(tag.size(), 6u);
  // The tag ignores letter case on every platform, unlike samePath, which tells case apart outside
  // Windows.
  EXPECT_EQ(pathTag("/srv/data/"), tag);
  EXPECT_EQ(pathTag("/srv//x/../data"), tag);
  EXPECT_NE(pathTag("/srv/data2"), tag);

  // The set carries state from call to call, so the order matters. The second name collides
  // ignoring case and gets "-2" but keeps its own capitals; the third finds both the plain name
  // and "-2" taken and gets "-3".
  std::set<std::string> names;
  EXPECT_EQ(uniqueArchiveName(names, "s_d_abc_full_1.zip"), "s_d_abc_full_1.zip");
  EXPECT_EQ(uniqueArchiveName(names, "S_D_ABC_full_1.zip"), "S_D_ABC_full_1.zip-2");
  EXPECT_EQ(uniqueArchiveName(names, "s_d_abc_full_1.zip"), "s_d_abc_full_1.zip-3");
}

TEST(SizesTest, FormatSize) {
  // The unit is chosen before rounding: 1048575 bytes are still below 1 MiB, so they print as
  // 1024.0 KB. MB is the largest unit, hence 5 TiB = 5 * 1024 * 1024 MB.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},
      {1024, "1.0 KB"},    {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {5ll << 40, "5242880.0 MB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatSize(bytes), want) << bytes;
  EXPECT_EQ(formatSize(cacheSpaceGuard::kReserve), "256.0 MB");
}

TEST(SkipsTest, Reasons) {
  // EIO belongs to none of the specific groups and shows the general reason.
  const std::pair<Error, const char*> cases[] = {
      {base::SysError("open /x", EACCES), "因权限不足被跳过"},
      {Error::New("Access is denied."), "因权限不足被跳过"},
      {base::SysError("lstat /x", ENOENT), "在备份过程中已被删除或移动"},
      {Error::New("The system cannot find the file specified."), "在备份过程中已被删除或移动"},
      {Error::New("The process cannot access the file because it is being used by another "
                  "process."),
       "被其他程序占用"},
      {base::SysError("open /x", ENAMETOOLONG), "路径过长（超过 Windows 260 字符限制）"},
      {base::SysError("open /x", EMFILE), "打开文件数过多"},
      {base::SysError("open /x", EBUSY), "被其他程序占用"},
      {base::SysError("read /x", EIO), "无法读取"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(skipReason(err), want) << err.message();
}

#ifdef _WIN32
// Told by the Win32 code, whatever language the system words it in.
TEST(SkipsTest, ReasonsOfWin32Codes) {
  const std::pair<int, const char*> cases[] = {
      {5, "因权限不足被跳过"},                         // ERROR_ACCESS_DENIED
      {2, "在备份过程中已被删除或移动"},               // ERROR_FILE_NOT_FOUND
      {3, "在备份过程中已被删除或移动"},               // ERROR_PATH_NOT_FOUND
      {32, "被其他程序占用"},                          // ERROR_SHARING_VIOLATION
      {33, "被其他程序占用"},                          // ERROR_LOCK_VIOLATION
      {206, "路径过长（超过 Windows 260 字符限制）"},  // ERROR_FILENAME_EXCED_RANGE
      {4, "打开文件数过多"},                           // ERROR_TOO_MANY_OPEN_FILES
      {23, "无法读取"},                                // ERROR_CRC
  };
  for (const auto& [code, want] : cases) {
    // The category decides the meaning of the number: 5 is access denied as a Win32 code but EIO
    // as an errno, and the two have different reasons.
    const Error err = base::SysError("open x", std::error_code(code, base::Win32Category()));
    EXPECT_EQ(skipReason(err), want) << code << ": " << err.message();
  }
}
#endif

TEST(SkipsTest, CounterSummaryAndSamples) {
  skipCounter only_temp;
  // With nothing but temporary files there is no recorded reason, so firstReason falls back to the
  // fixed text.
  only_temp.addSystem("~$a.docx");
  EXPECT_EQ(only_temp.firstReason(), "系统临时文件不参与备份");
  EXPECT_EQ(only_temp.reasonSummary(), "1 个系统临时文件");
  EXPECT_EQ(skipCounter{}.reasonSummary(), "无");

  // The walk and the packing loop count apart; merged, the two read as one count in order.
  const std::vector<std::function<void(skipCounter&)>> steps = {
      [](skipCounter& k) { k.addSystem("x.tmp"); },
      [](skipCounter& k) { k.addFile("b", base::SysError("open b", ENOENT)); },
      [](skipCounter& k) { k.addFile("a", base::SysError("open a", EACCES)); },
      [](skipCounter& k) { k.addFile("c", base::SysError("open c", EACCES)); },
      [](skipCounter& k) {
        // 118 bytes plus a three-byte character make 121, one over the limit, so the cut has to
        // fall back to 118.
        k.addFile(std::string(118, 'x') + "文件", base::SysError("read", EIO));
      },
      [](skipCounter& k) { k.addFile("sixth", base::SysError("read", EIO)); },
  };
  skipCounter c;
  for (const auto& step : steps) step(c);
  // Splits 0 and 6 leave one side empty. Split 1 gives the first counter just the temporary file,
  // so its first reason must come from the later one; split 5 fills the samples, so the sixth must
  // be dropped in the merge.
  for (size_t split : {0u, 1u, 3u, 5u, 6u}) {
    SCOPED_TRACE(split);
    skipCounter first, later;
    for (size_t i = 0; i < steps.size(); ++i) steps[i](i < split ? first : later);
    first.merge(later);
    EXPECT_EQ(first.total, c.total);
    EXPECT_EQ(first.system, c.system);
    EXPECT_EQ(first.samples, c.samples);
    EXPECT_EQ(first.reasons, c.reasons);
    EXPECT_EQ(first.first, c.first);
  }
  EXPECT_EQ(c.total, 6);
  EXPECT_EQ(c.system, 1);
  // The first real failure, that of "b", wins over the temporary file counted before it.
  EXPECT_EQ(c.firstReason(), "在备份过程中已被删除或移动");
  // Reasons in byte order of their texts.
  EXPECT_EQ(c.reasonSummary(),
            "1 个系统临时文件，2 个文件因权限不足被跳过，1 个文件在备份过程中已被删除或移动，2 "
            "个文件无法读取");
  // Samples stop at five, while "sixth" still counts in the total.
  ASSERT_EQ(c.samples.size(), 5u);
  EXPECT_EQ(c.samples[0], "x.tmp");
  // Cut to 120 bytes without splitting a character, then marked.
  EXPECT_EQ(c.samples[4], std::string(118, 'x') + "…");
}

TEST(GuardTest, ProbesEvery64MiBAndKeepsTheReserve) {
  int probes = 0;
  int64_t free_bytes = 300ll << 20;
  // The lambda captures free_bytes by reference, so changing the variable below changes what the
  // next probe reports.
  cacheSpaceGuard g{"/cache", 0, cacheSpaceGuard::kReserve,
                    [&](const std::string& dir) -> base::Result<int64_t> {
                      EXPECT_EQ(dir, "/cache");
                      ++probes;
                      return free_bytes;
                    }};
  EXPECT_FALSE(g.check(40ll << 20));
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(g.check(30ll << 20));  // 70 MiB written: probe, enough room
  EXPECT_EQ(probes, 1);
  free_bytes = 100ll << 20;
  EXPECT_FALSE(g.check(10ll << 20));  // the count started again
  // 10 + 60 = 70 MiB since the last probe passes the 64 MiB step, and 100 MiB free is below the
  // reserve.
  Error err = g.check(60ll << 20);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(err.message(),
            "缓存目录 /cache 剩余空间不足（可用 100.0 MB，需要保留 256.0 MB），已中止本次目录打包，"
            "请清理磁盘后重试");

  // 1 GiB is far past the step, so the probe does run and its error is swallowed: unknown free
  // space does not stop packing.
  cacheSpaceGuard failing{
      "/cache", 0, cacheSpaceGuard::kReserve,
      [](const std::string&) -> base::Result<int64_t> { return base::Fail("statfs failed"); }};
  EXPECT_FALSE(failing.check(1ll << 30));
  // An empty directory switches the guard off before the probe is called.
  cacheSpaceGuard no_dir{"", 0, cacheSpaceGuard::kReserve,
                         [&](const std::string&) -> base::Result<int64_t> {
                           ADD_FAILURE() << "probed without a directory";
                           return 0;
                         }};
  EXPECT_FALSE(no_dir.check(1ll << 30));
}

TEST(PathsTest, CleanAndCompare) {
  // ".." above the root is dropped, but above a relative start it has to stay: "a/../.." leaves
  // "..".
  const std::pair<const char*, const char*> cleans[] = {
      {"", "."},         {"/", "/"},        {"a//b/./c/", "a/b/c"}, {"/../x", "/x"},
      {"../a/..", ".."}, {"a/../..", ".."}, {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cleans) {
    std::string native = want;  // with this system's separators
    std::replace(native.begin(), native.end(), '/', platform::kPathSeparator);
    EXPECT_EQ(cleanPath(in), native) << in;
  }

  EXPECT_TRUE(samePath("/srv/data/", "/srv/./data"));
#ifdef _WIN32
  // Windows file systems do not tell case apart.
  EXPECT_TRUE(samePath("/srv/Data", "/srv/data"));
  EXPECT_TRUE(pathWithin("/srv/Data", "/srv/data/cache/x"));
  EXPECT_FALSE(pathWithin("/srv/Data", "/srv/database"));
#else
  EXPECT_FALSE(samePath("/srv/Data", "/srv/data"));  // this file system tells case apart
  EXPECT_FALSE(pathWithin("/srv/Data", "/srv/data/cache/x"));
#endif
  EXPECT_TRUE(pathWithin("/srv/data", "/srv/data"));
  EXPECT_TRUE(pathWithin("/srv/data", "/srv/data/cache/x"));
  // Sharing leading text is not enough; the base must end at an element boundary.
  EXPECT_FALSE(pathWithin("/srv/data", "/srv/database"));
  EXPECT_FALSE(pathWithin("/srv/data", "/srv"));
  // The root already ends in a separator, so the boundary test must not ask for another one.
  EXPECT_TRUE(pathWithin("/", "/anything"));
  EXPECT_TRUE(samePath("rel/x", absPath("rel/x")));
}

}  // namespace
}  // namespace brennix::datasource::file
