#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace brennix::base {
namespace {

using Strings = std::vector<std::string>;

TEST(Strings, TrimSpaceUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000 名称 \u00a0", "名称"},
      {"\u0085\u1680\u2000\u200a x y \u2028\u2029\u202f\u205f", "x y"},
      {"\u200b x \u200b", "\u200b x \u200b"},  // zero width space is not white space
      {" \xff ", "\xff"},                      // invalid bytes are kept
      {"\xe3\x80 a", "\xe3\x80 a"},            // a cut U+3000 is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, TrimFamily) {
  EXPECT_EQ(Trim("¡¡¡Hello, Gophers!!!", "!¡"), "Hello, Gophers");
  EXPECT_EQ(TrimLeft("¡¡¡Hello!!!", "!¡"), "Hello!!!");
  EXPECT_EQ(TrimRight("/a/b//", "/"), "/a/b");
  EXPECT_EQ(Trim("xx", "x"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
  EXPECT_EQ(TrimPrefix("backup/x.zip", "backup/"), "x.zip");
  EXPECT_EQ(TrimPrefix("x.zip", "backup/"), "x.zip");
  EXPECT_EQ(TrimSuffix("x.zip.sha256", ".sha256"), "x.zip");
  EXPECT_TRUE(HasPrefix("abc", ""));
  EXPECT_FALSE(HasSuffix("c", "abc"));
  EXPECT_TRUE(Contains("abc", "bc"));
  EXPECT_FALSE(Contains("abc", "cb"));
  EXPECT_EQ(ToLower("AbC-É"), "abc-É");
  EXPECT_EQ(ToUpper("aBc-é"), "ABC-é");
}

TEST(Strings, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"backup.ZIP", "BACKUP.zip", true},
      {"ab", "abc", false},
      {"a", "b", false},
      {"Éte", "éTE", true},
      {"ΣΑΣ", "σας", true},  // final sigma too
      {"Привет", "пРИВЕТ", true},
      {"\u212a", "k", true},         // Kelvin sign
      {"\u017f", "S", true},         // long s
      {"Ａｂ", "ａＢ", true},        // full width
      {"Straße", "STRASSE", false},  // simple folding only
      {"İ", "i", false},
      {"@", "`", false},  // neighbours of the ASCII letter ranges
      {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Strings, SplitJoinReplace) {
  EXPECT_EQ(Split("a,b,c", ","), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Split("a,", ","), (Strings{"a", ""}));
  EXPECT_EQ(Split("", ","), (Strings{""}));
  EXPECT_EQ(Split("a::b", "::"), (Strings{"a", "b"}));
  EXPECT_EQ(Split("a中", ""), (Strings{"a", "中"}));
  EXPECT_EQ(Split("", ""), Strings{});
  EXPECT_EQ(Join({"a", "b", ""}, ", "), "a, b, ");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(ReplaceAll(R"(a\b\c)", "\\", "/"), "a/b/c");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("a中", "", "-"), "-a-中-");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
}

TEST(Strings, UTF8ValidityAndTruncation) {
  struct Valid {
    std::string_view s;
    bool want;
  } valid[] = {
      {"", true},
      {"中文 ok \U0001F600", true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe4\xb8", false},          // cut short
      {"\x80", false},
  };
  for (const auto& c : valid) EXPECT_EQ(IsValidUTF8(c.s), c.want) << c.s;

  struct Cut {
    std::string_view s;
    size_t max;
    std::string_view want;
  } cuts[] = {
      {"héllo", 2, "h"},
      {"héllo", 3, "hé"},
      {"中文", 4, "中"},
      {"中文", 5, "中"},
      {"中文", 6, "中文"},
      {"a\U0001F600", 4, "a"},
      {"a\U0001F600", 5, "a\U0001F600"},
      {"abc", 0, ""},
      {"\xff\xff\xffz", 3, "\xff\xff\xff"},  // invalid bytes count one each
      {"\x80\x80\xe4\xb8\xad", 3, "\x80\x80"},
  };
  for (const auto& c : cuts) {
    std::string got = TruncateUTF8(c.s, c.max);
    EXPECT_EQ(got, c.want) << c.s << " / " << c.max;
    EXPECT_LE(got.size(), c.max);
  }

  auto d = DecodeLastRune("a中");
  EXPECT_EQ(d.rune, U'中');
  EXPECT_EQ(d.size, 3u);
  d = DecodeLastRune("a\xb8\xad");
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 1u);
  std::string out;
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\ufffd");
}

TEST(Strings, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(*HexDecode(""), "");
  struct Bad {
    std::string_view in, message;
  } bad[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // bad byte before odd length
      {"0\x01", "encoding/hex: invalid byte: U+0001"},
  };
  for (const auto& c : bad) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Strings, Base64) {
  // RFC 4648 test vectors.
  struct Vec {
    std::string_view plain, encoded;
  } vecs[] = {{"", ""},
              {"f", "Zg=="},
              {"fo", "Zm8="},
              {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="},
              {"fooba", "Zm9vYmE="},
              {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vecs) {
    EXPECT_EQ(Base64Encode(v.plain), v.encoded);
    auto d = Base64Decode(v.encoded);
    ASSERT_TRUE(d) << v.encoded << ": " << d.error().message();
    EXPECT_EQ(*d, v.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  // Line breaks are skipped anywhere, as PEM-style text has them.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(*Base64Decode("Zm\n8\r\n=\n"), "fo");

  struct Bad {
    std::string_view in;
    size_t pos;
  } bad[] = {
      {"Zg", 0},                   // missing padding
      {"Zg=", 3},                  // half the padding
      {"Zm9vY", 4},                // cut short
      {"Zh==", 1},                 // non-zero bits below the last byte
      {"Zm9=", 2},  {"Zm9v!", 4},  // not in the alphabet
      {"Zm 9v", 2},                // spaces are not skipped
      {"Zm9v=", 4}, {"Z===", 1},     {"====", 0}, {"Zg==Zg==", 4},  // data after padding
      {"Zg=A", 3},  {"Zm9v_-==", 4},                                // URL alphabet
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.pos))
        << c.in;
  }
}

TEST(Strings, URLEscapes) {
  const std::string s = "a b/c?d=e&f+g~h_i.j-k:l;m,n@o$p中%";
  EXPECT_EQ(PathEscape(s), "a%20b%2Fc%3Fd=e&f+g~h_i.j-k:l%3Bm%2Cn@o$p%E4%B8%AD%25");
  EXPECT_EQ(QueryEscape(s), "a+b%2Fc%3Fd%3De%26f%2Bg~h_i.j-k%3Al%3Bm%2Cn%40o%24p%E4%B8%AD%25");
  EXPECT_EQ(EscapeURLPath(s), "a%20b/c%3Fd=e&f+g~h_i.j-k:l;m,n@o$p%E4%B8%AD%25");
  EXPECT_EQ(EscapeRFC3986(s), "a%20b%2Fc%3Fd%3De%26f%2Bg~h_i.j-k%3Al%3Bm%2Cn%40o%24p%E4%B8%AD%25");
  EXPECT_EQ(EscapeRFC3986(s, true),
            "a%20b/c%3Fd%3De%26f%2Bg~h_i.j-k%3Al%3Bm%2Cn%40o%24p%E4%B8%AD%25");
  EXPECT_EQ(EscapeRFC3986(std::string(1, '\0') + "\x7f\xff"), "%00%7F%FF");

  EXPECT_EQ(*PathUnescape(PathEscape(s)), s);
  EXPECT_EQ(*PathUnescape(EscapeRFC3986(s)), s);
  EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
  EXPECT_EQ(*PathUnescape("a+b%2f"), "a+b/");
  EXPECT_EQ(*QueryUnescape("a+b%2F"), "a b/");

  struct Bad {
    std::string_view in, message;
  } bad[] = {
      {"%zz", "invalid URL escape \"%zz\""},
      {"abc%4", "invalid URL escape \"%4\""},
      {"%", "invalid URL escape \"%\""},
      {"%4g%41", "invalid URL escape \"%4g\""},
  };
  for (const auto& c : bad) {
    auto p = PathUnescape(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message(), c.message);
    EXPECT_FALSE(QueryUnescape(c.in));
  }
}

}  // namespace
}  // namespace brennix::base
