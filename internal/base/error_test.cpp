/*
 * Pins down how Error values behave: empty means success, wrapping and joining build a tree of
 * causes, and Is and As search that tree by identity and by type. System error codes are checked
 * against the shared sentinels, and Result is checked for carrying a value or an error.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brennix::base {
namespace {

// A node with data of its own, so that As has a payload to find which the message text alone would
// not give as a number.
class ExitStatus : public ErrorNode {
 public:
  explicit ExitStatus(int code) : code(code) {}
  std::string Message() const override { return "exit status " + std::to_string(code); }
  int code;
};

// One shared object, because Is compares identity: each test must wrap this very error, not a new
// one with equal text.
const Error ErrKey = Error::New("key mismatch");

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  // Wrapping success stays success, so a caller can wrap a returned error without testing it
  // first.
  EXPECT_FALSE(Wrap("x", Error()));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, WrapKeepsCauseThroughChain) {
  Error inner = Wrap("decrypt backup", ErrKey);
  Error outer = Wrap("restore", inner);
  EXPECT_EQ(outer.message(), "restore: decrypt backup: key mismatch");
  EXPECT_TRUE(Is(outer, ErrKey));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrEOF));
  // Same text is not the same error.
  EXPECT_FALSE(Is(outer, Error::New("key mismatch")));
  // WrapText takes the whole message as given, so the cause's text may sit in the middle, and the
  // cause is still linked.
  Error mid = WrapText("upload a (try 2): " + ErrEOF.message() + " at end", ErrEOF);
  EXPECT_TRUE(Is(mid, ErrEOF));
}

TEST(Error, JoinTextAndIdentity) {
  // The empty entry is dropped and leaves no blank line in the message.
  Error j = Join({Error::New("a"), Error(), Wrap("b", ErrUnexpectedEOF)});
  EXPECT_EQ(j.message(), "a\nb: unexpected EOF");
  EXPECT_TRUE(Is(j, ErrUnexpectedEOF));
  EXPECT_TRUE(Is(Wrap("outer", j), ErrUnexpectedEOF));
}

TEST(Error, AsFindsTypedPayload) {
  // The payload is the second branch of a join below a wrap, so the search must go past the first
  // branch.
  Error e = Wrap("run sqlcmd", Join({Error::New("x"), Error::Make<ExitStatus>(3)}));
  const ExitStatus* st = As<ExitStatus>(e);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(e.message(), "run sqlcmd: x\nexit status 3");
  EXPECT_EQ(As<ExitStatus>(Error::New("y")), nullptr);
}

TEST(Error, SystemErrorsMatchSentinels) {
  Error e = Wrap("load", SysError("open /x/y", ENOENT));
  EXPECT_EQ(e.message(), "load: open /x/y: no such file or directory");
  // SysError made its own object, so this match comes from the code ENOENT, not from identity.
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrPermission));
  EXPECT_TRUE(Is(SysError("mkdir", EACCES), ErrPermission));
  EXPECT_TRUE(Is(SysError("mkdir", EEXIST), ErrExist));
  ASSERT_NE(As<SystemError>(e), nullptr);
  EXPECT_EQ(As<SystemError>(e)->code().value(), ENOENT);
}

#ifdef _WIN32
// Win32 codes have values unlike errno's (ERROR_ACCESS_DENIED is 5, which is EIO as an errno);
// they must still match the sentinels.
TEST(Error, Win32CodesMatchSentinels) {
  struct Case {
    int code;
    // A pointer, so that the inner loop can skip the expected sentinel by address.
    const Error* sentinel;
  } cases[] = {{2, &ErrNotExist},  {3, &ErrNotExist},   {5, &ErrPermission},
               {80, &ErrExist},    {183, &ErrExist},    {145, &ErrExist}};
  for (const auto& c : cases) {
    Error e = SysError("op", std::error_code(c.code, Win32Category()));
    EXPECT_TRUE(Is(e, *c.sentinel)) << c.code << " " << e.message();
    // Each code must match its own sentinel and neither of the other two.
    for (const Error* other : {&ErrNotExist, &ErrExist, &ErrPermission}) {
      if (other != c.sentinel) {
        EXPECT_FALSE(Is(e, *other)) << c.code;
      }
    }
  }
  // ERROR_SHARING_VIOLATION is none of them: a file in use is neither missing nor forbidden.
  for (const Error* sentinel : {&ErrNotExist, &ErrExist, &ErrPermission}) {
    EXPECT_FALSE(Is(SysError("op", std::error_code(32, Win32Category())), *sentinel));
  }
  // The C++ library's own category still matches too.
  EXPECT_TRUE(Is(SysError("op", std::error_code(2, std::system_category())), ErrNotExist));
}
#endif

// The lambda returns a plain int or a Fail, and both convert to Result<int>.
TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "nope");
}

}  // namespace
}  // namespace brennix::base
