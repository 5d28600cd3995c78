/*
 * Checks the lexical path rules against tables of literal inputs and expected results, so no file
 * system is touched and the outcome does not depend on the host. Each test walks its table and
 * calls the functions on one row at a time. EXPECT checks let later rows run after a mismatch; Rel
 * and ConfinedJoin first ASSERT success or failure, because the value or error read next exists
 * only in that state. The tests share no mutable state, so their order does not matter.
 */
#include "internal/base/winpath.h"

#include <gtest/gtest.h>

namespace brennix::base::winpath {
namespace {

// Both views point at string literals, which outlive the tables.
struct Pair {
  std::string_view in, want;
};

// "..\" survives only where nothing is left to drop: in `c:abc\..\..\.\.\..\def` the first ".."
// removes "abc", the other two stay, and the result is `c:..\..\def`. "//abc//" keeps both
// trailing separators because the volume runs to the second separator after the host, `\\abc\`,
// and the remaining "/" is a root of its own.
TEST(WinPath, Clean) {
  const Pair cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/../c", R"(a\c)"},
      {"a//b/./c/", R"(a\b\c)"},
      {"../../a", R"(..\..\a)"},
      {"a/../..", ".."},
      {"/../x", R"(\x)"},
      {R"(c:)", R"(c:.)"},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d)", R"(c:\d)"},
      {R"(\)", R"(\)"},
      {"/", R"(\)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {"//host/share/foo/../baz", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {"//abc", R"(\\abc)"},
      {"///abc", R"(\\\abc)"},
      {"//abc//", R"(\\abc\\)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
      // A cleaned relative path must not gain a drive or a device prefix.
      {"a/../c:", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {"a/../c:/a", R"(.\c:\a)"},
      {"a/../../c:", R"(..\c:)"},
      {"foo:bar", "foo:bar"},
      {"/a/../?"
       "?/a",
       R"(\.\??\a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// A share is absolute even with nothing after it, but a drive needs a separator next: "c:" and
// "c::" both have volume "c:" and are relative. In `\\.\UNC\host\share\x` the count of separators
// starts after the 8-character prefix, so the volume is the first 18 characters.
TEST(WinPath, IsAbsAndVolumeName) {
  struct Case {
    std::string_view path;
    bool abs;
    std::string_view volume;
  } cases[] = {
      {R"(C:\)", true, "C:"},
      {"c:/a/b", true, "c:"},
      {R"(c:\a\b)", true, "c:"},
      {R"(C:x)", false, "C:"},  // relative to the drive's current directory
      {R"(c:)", false, "c:"},
      {R"(c::)", false, "c:"},
      {R"(\x)", false, ""},  // relative to the current drive
      {"/", false, ""},
      {R"(c\)", false, ""},
      {"", false, ""},
      {R"(\\host\share)", true, R"(\\host\share)"},
      {R"(\\host\share\foo)", true, R"(\\host\share)"},
      {"//host/share/foo/bar", true, R"(\\host\share)"},
      {R"(\\?\C:\a)", true, R"(\\?\C:)"},
      {R"(\??\a\b\c)", true, R"(\??\a)"},
      {R"(\\.\UNC\host\share\x)", true, R"(\\.\UNC\host\share)"},
  };
  // IsAbs builds on the same volume length that VolumeName returns, so a wrong length can break
  // both checks of a row.
  for (const auto& c : cases) {
    EXPECT_EQ(IsAbs(c.path), c.abs) << c.path;
    EXPECT_EQ(VolumeName(c.path), c.volume) << c.path;
  }
}

// "//host/share/x/../y" is first cleaned to `\\host\share\y`; its two leading separators are then
// replaced by `\\?\UNC\`. The row `\\?\C:\a\..\b` must keep its "..", because in a verbatim path
// that is a literal name and removing it would change which file is meant.
TEST(WinPath, LongPathForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(C:\a\b)", R"(\\?\C:\a\b)"},
      {"c:/a/./b/../c/", R"(\\?\c:\a\c)"},
      {R"(C:\)", R"(\\?\C:\)"},
      {R"(\\host\share\x\y)", R"(\\?\UNC\host\share\x\y)"},
      {"//host/share/x/../y", R"(\\?\UNC\host\share\y)"},
      // Already in a namespace of the system: as it is.
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
      {R"(\\?\UNC\host\share\x)", R"(\\?\UNC\host\share\x)"},
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
      {R"(\??\C:\x)", R"(\??\C:\x)"},
      // Not absolute: the caller resolves these against the working directory first.
      {R"(a\b)", R"(a\b)"},
      {R"(C:a)", R"(C:a)"},
      {R"(\a)", R"(\a)"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LongPathForm(in), want) << in;
}

TEST(WinPath, Join) {
  struct Case {
    std::vector<std::string_view> elems;
    std::string_view want;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"directory", "file"}, R"(directory\file)"},
      {{R"(C:\Windows\)", "System32"}, R"(C:\Windows\System32)"},
      {{R"(C:\Windows\)", ""}, R"(C:\Windows)"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", R"(\a)"}, R"(C:\a)"},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b", "d"}, R"(C:a\b\d)"},
      {{R"(\\host\share)", "foo"}, R"(\\host\share\foo)"},
      {{"//host/share", "foo/bar"}, R"(\\host\share\foo\bar)"},
      {{R"(\)", "a"}, R"(\a)"},
      {{R"(\\)", "a", "b"}, R"(\\a\b)"},
      {{R"(\)", R"(\\a\b)", "c"}, R"(\a\b\c)"},  // no UNC path out of plain elements
      {{R"(a:\b\c)", R"(x\..\y:\..\..\z)"}, R"(a:\b\z)"},
      {{R"(\)", R"(??\a)"}, R"(\.\??\a)"},
  };
  // The expected text labels a failure, since a vector of elements cannot be streamed directly.
  for (const auto& c : cases) EXPECT_EQ(JoinList(c.elems), c.want) << c.want;
  // Mixed argument types become views in one array. The temporary std::string lives to the end of
  // the full expression, so its view is still valid while the elements are joined.
  EXPECT_EQ(Join(std::string("a"), "b", std::string_view("c")), R"(a\b\c)");
}

// Whole elements are compared, so "ab/cd" and "ab/cde" share only "ab" and give `..\cde`. From
// "a/b/c" to "a/c/d", `b\c` is left of the base, which costs two "..", and `c\d` is then appended.
// A leftover ".." in the base fails, because the name of the directory it climbed out of is
// unknown.
TEST(WinPath, Rel) {
  struct Case {
    std::string_view base, target, want;  // want "err" for a failure
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", R"(..\cde)"},
      {"a/b", "a/b/c/d", R"(c\d)"},
      {"a/b", "a/b/../c", R"(..\c)"},
      {"a/b/c", "a/c/d", R"(..\..\c\d)"},
      {"a/b/c/d/", "a/b", R"(..\..)"},
      {"../../a/b", "../../a/b/c/d", R"(c\d)"},
      {"/../../a/b", "/a/b/c/d", R"(c\d)"},
      {".", "a/b", R"(a\b)"},
      {".", "..", ".."},
      {R"(C:a\b\c)", "C:a/b/d", R"(..\d)"},
      {R"(C:\Projects)", R"(c:\projects\src)", "src"},
      {R"(C:\Projects\a\..)", R"(c:\projects)", "."},
      {R"(\\host\share)", R"(\\host\share\file.txt)", "file.txt"},
      // A share named with and without its root separator is one place, either way round (the
      // first is a recorded fuzzing input that used to loop forever).
      {R"(\\host\share)", R"(\\host\share\)", "."},
      {R"(\\host\share\)", R"(\\host\share)", "."},
      {R"(\\HOST\Share)", R"(//host/share/)", "."},
      {R"(\\host\share\a)", R"(\\host\share)", ".."},
      {R"(\\host\share)", R"(\\host\other\)", "err"},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {R"(\a)", "a", "err"},
      {R"(C:\)", R"(D:\)", "err"},
      {"C:", "D:", "err"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == "err") {
      // The streamed `*r` is evaluated only when the assertion fails, which is exactly when r
      // holds a value.
      ASSERT_FALSE(r) << c.base << " -> " << c.target << " gave " << *r;
      // The message quotes the paths as passed in, before cleaning, with the target first.
      EXPECT_EQ(r.error().message(),
                "Rel: can't make " + std::string(c.target) + " relative to " + std::string(c.base));
    } else {
      ASSERT_TRUE(r) << c.base << " -> " << c.target << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.base << " -> " << c.target;
    }
  }
}

// Base and Dir treat a trailing separator differently: for "a/b/" Base strips it and gives "b",
// while Dir sees an empty last element and gives `a\b`. So Dir joined with Base does not always
// rebuild the path. "///" counts entirely as a volume, hence its Dir of `\\\`.
TEST(WinPath, BaseDirExt) {
  struct Case {
    std::string_view path, base, dir;
  } cases[] = {
      {"", ".", "."},
      {"a", "a", "."},
      {"a/b/", "b", R"(a\b)"},
      {R"(c:\)", R"(\)", R"(c:\)"},
      {"c:.", ".", "c:."},
      {R"(c:\a\b)", "b", R"(c:\a)"},
      {R"(c:a\b)", "b", "c:a"},
      {R"(c:a\b\c)", "c", R"(c:a\b)"},
      {R"(\\host\share)", R"(\)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\)", R"(\\host\share\)"},
      {R"(\\host\share\a)", "a", R"(\\host\share\)"},
      {R"(\\host\share\a\b)", "b", R"(\\host\share\a)"},
      {"///", R"(\)", R"(\\\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.path), c.base) << c.path;
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
  }
  // The backward scan stops at a separator, so a dot in a directory name is not an extension.
  const Pair exts[] = {{"file.go", ".go"}, {R"(a\b.tar.gz)", ".gz"},
                       {R"(a.dir\b)", ""}, {"a.dir/b", ""},
                       {"noext", ""},      {"a.", "."}};
  for (const auto& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;
  EXPECT_EQ(FromSlash("a/b\\c"), R"(a\b\c)");
  EXPECT_EQ(ToSlash(R"(a\b/c)"), "a/b/c");
}

// Device names are tested per element, after cutting at the first dot or colon and trimming
// spaces. "com10" passes because only one digit may follow "COM", and "nulx" because the whole
// name must match.
TEST(WinPath, IsLocal) {
  struct Case {
    std::string_view path;
    bool local;
  } cases[] = {
      {"a", true},
      {".", true},
      {"a/b/../c", true},
      {R"(a\.\b\.\c)", true},
      {"a/../a", true},
      {"a/", true},
      {"dollar$", true},
      {"nulx", true},
      {"com10", true},
      {"", false},
      {"..", false},
      {R"(..\a)", false},
      {"../a", false},
      {R"(a\..\..\x)", false},  // climbs out
      {"a/../b:/../../c", false},
      {R"(C:x)", false},
      {R"(C:\Windows)", false},
      {"C:", false},
      {R"(\x)", false},
      {"/x", false},
      {R"(\\server\x)", false},
      {"file.txt:stream", false},
      {"NUL", false},
      {"nul.txt", false},
      {"a/Con", false},
      {"COM1", false},
      {"lpt9.log", false},
      {"COM\u00b9", false},
      {"AUX  ", false},
      {"conin$", false},
      {"CONOUT$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.path), c.local) << c.path;
}

// Only rel is vetted; base may be any path, as the rooted "/srv/out" shows.
TEST(WinPath, ConfinedJoin) {
  const std::string base = R"(C:\data\restore)";
  EXPECT_EQ(*ConfinedJoin(base, R"(db\x.bak)"), R"(C:\data\restore\db\x.bak)");
  EXPECT_EQ(*ConfinedJoin(base, "a/b/../c"), R"(C:\data\restore\a\c)");
  EXPECT_EQ(*ConfinedJoin("/srv/out", "x"), R"(\srv\out\x)");
  // "" is refused although joining it would simply give the base itself.
  for (std::string_view rel :
       {R"(a\..\..\x)", "..", R"(C:x)", R"(\x)", R"(\\server\x)", R"(C:\Windows)", "", "NUL"}) {
    auto r = ConfinedJoin(base, rel);
    ASSERT_FALSE(r) << rel;
    // The sentinel must stay findable through the wrapping, while the message is the quoted path
    // text alone.
    EXPECT_TRUE(Is(r.error(), ErrUnsafePath));
    EXPECT_EQ(r.error().message(), "unsafe path \"" + std::string(rel) + "\"");
  }
}

}  // namespace
}  // namespace brennix::base::winpath
