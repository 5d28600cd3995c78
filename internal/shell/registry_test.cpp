/*
 * Checks the path of a call from argument text to dumped result: a fixture binds one small service
 * to a registry, parses the arguments from JSON text and compares either the value or the exact
 * error text. A table holds plain results, rejections and number limits; separate tests take
 * records, null against an empty list, and the dumping of bad UTF-8. Each fixture test starts with
 * a fresh registry and service, so state does not carry over.
 */
#include "internal/shell/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace brennix::shell {
namespace {

struct Target {
  std::string Host;
  int Port = 0;
  bool Secure = false;
  std::vector<std::string> Tags;
  std::optional<int64_t> Limit;
  // The order given here is the order of the keys in the output, which the record test compares as
  // text.
  static auto JSONFields() {
    return std::tuple{Field("host", &Target::Host), Field("port", &Target::Port),
                      Field("secure", &Target::Secure), Field("tags", &Target::Tags),
                      Field("limit", &Target::Limit)};
  }
};

// A record of another package, described from outside.
struct Foreign {
  std::string ID;
  std::string Name;
};

}  // namespace

// Specialised in brennix::shell itself, as the language requires, hence the break in the unnamed
// namespace. It must come before the first use of Codec<Foreign>, which picks the record codec by
// finding Fields().
template <>
struct JSONRecord<Foreign> {
  static auto Fields() {
    return std::tuple{Field("ID", &Foreign::ID), Field("Name", &Foreign::Name)};
  }
};

namespace {

// Between them the methods use the forms Bind handles: plain value, void, Error and Result, const
// and non-const, and a parameter taken by reference, which is first decoded into a tuple of plain
// values.
class Service {
 public:
  std::string Echo(const std::string& s, int n) { return s + ":" + std::to_string(n); }
  Target Describe(Target t) { return t; }
  base::Error Fail(bool fail) { return fail ? base::Error::New("写入失败") : base::Error(); }
  int64_t Wide(int64_t n) { return n; }
  base::Result<int> Half(int n) {
    if (n % 2 != 0) return base::Fail("odd");
    return n / 2;
  }
  void Set(bool v) { flag = v; }
  std::optional<std::vector<std::string>> Runs() const { return runs; }
  std::vector<Foreign> Targets() const { return {{"a", "甲"}}; }
  std::map<std::string, int> Counts() const { return {{"x", 1}}; }
  int Boom() { throw std::runtime_error("boom"); }

  bool flag = false;
  std::optional<std::vector<std::string>> runs;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binder may go at the end of SetUp: each handler holds its own pointer to svc_, and reg_
    // holds the handlers.
    Binder<Service> b(reg_, svc_);
    b.Bind("Echo", &Service::Echo);
    b.Bind("Describe", &Service::Describe);
    b.Bind("Fail", &Service::Fail);
    b.Bind("Half", &Service::Half);
    b.Bind("Wide", &Service::Wide);
    b.Bind("Set", &Service::Set);
    b.Bind("Runs", &Service::Runs);
    b.Bind("Targets", &Service::Targets);
    b.Bind("Counts", &Service::Counts);
    b.Bind("Boom", &Service::Boom);
  }
  base::Result<Json> Call(const std::string& name, const std::string& args) {
    return reg_.Call(name, Json::parse(args));
  }

  Registry reg_;
  Service svc_;
};

TEST_F(RegistryTest, ResultsAndRejections) {
  struct Case {
    const char* method;
    const char* args;
    const char* result;  // dumped result, or nullptr when the call is rejected
    const char* error;   // the rejection's text
  };
  // The error text shows which decoding branch refused a number. 4294967296 (2^32) is written as
  // an integer, so it fails as out of range; 2147483648.0 (2^31) is a float, fails d < 2^31 and
  // ends in the plain mismatch. For int64, 9223372036854774784 is 2^63 - 1024, the largest double
  // below 2^63, and -9223372036854777856 is -2^63 - 2048, the first double below the minimum.
  const Case cases[] = {
      {"Echo", R"(["a", 3])", R"("a:3")", nullptr},
      {"Echo", R"(["a", 3.0])", R"("a:3")", nullptr},
      {"Fail", "[false]", "null", nullptr},
      {"Fail", "[true]", nullptr, "写入失败"},
      {"Half", "[8]", "4", nullptr},
      {"Half", "[3]", nullptr, "odd"},
      {"Set", "[true]", "null", nullptr},
      {"Targets", "[]", R"([{"ID":"a","Name":"甲"}])", nullptr},
      {"Counts", "[]", R"({"x":1})", nullptr},
      // Malformed calls: each names the method and what is wrong.
      {"Nope", "[]", nullptr, "unknown method \"Nope\""},
      {"Echo", R"({"s":"a"})", nullptr, "arguments of Echo must be a list, got an object"},
      {"Echo", R"(["a"])", nullptr, "Echo takes 2 arguments, received 1"},
      {"Set", "[]", nullptr, "Set takes 1 argument, received 0"},
      {"Echo", R"([1, 3])", nullptr, "argument 1 of Echo: expected a text, got an integer"},
      {"Echo", R"(["a", 3.5])", nullptr, "argument 2 of Echo: expected an integer, got a number"},
      {"Echo", R"(["a", 4294967296])", nullptr,
       "argument 2 of Echo: expected an integer in range, got an integer"},
      {"Set", "[null]", nullptr, "argument 1 of Set: expected a boolean, got null"},
      {"Describe", R"([{"port":"80"}])", nullptr,
       "argument 1 of Describe: key \"port\": expected an integer, got a text"},
      {"Describe", R"([{"tags":["a",2]}])", nullptr,
       "argument 1 of Describe: key \"tags\": item 2: expected a text, got an integer"},
      {"Boom", "[]", nullptr, "Boom failed: boom"},
      // Whole numbers written with a fraction at the edges of the type: 2^63 is one past the
      // largest int64 (and what 9223372036854775807.0 reads as), so it is out of range.
      {"Wide", "[9223372036854775807.0]", nullptr,
       "argument 1 of Wide: expected an integer, got a number"},
      {"Wide", "[9223372036854774784.0]", "9223372036854774784", nullptr},
      {"Wide", "[-9223372036854775808.0]", "-9223372036854775808", nullptr},
      {"Wide", "[-9223372036854777856.0]", nullptr,
       "argument 1 of Wide: expected an integer, got a number"},
      {"Echo", R"(["a", 2147483647.0])", R"("a:2147483647")", nullptr},
      {"Echo", R"(["a", 2147483648.0])", nullptr,
       "argument 2 of Echo: expected an integer, got a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto r = Call(c.method, c.args);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(DumpJSON(*r), c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << DumpJSON(*r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Still true from the one Set call that decoded: [] and [null] were refused before the method
  // ran.
  EXPECT_TRUE(svc_.flag);
}

TEST_F(RegistryTest, RecordsByKeyWithZeroValuesAndDeclaredOrder) {
  // Absent and null keys stay zero, unknown keys are ignored, keys come out in declared order.
  auto r = Call("Describe", R"([{"port": 8080, "unknown": {"x": 1}, "host": null, "tags": null}])");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(DumpJSON(*r), R"({"host":"","port":8080,"secure":false,"tags":[],"limit":null})");

  r = Call("Describe", R"([{"host":"h","secure":true,"tags":["x"],"limit":5}])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(DumpJSON(*r), R"({"host":"h","port":0,"secure":true,"tags":["x"],"limit":5})");

  // A null record argument is the zero record.
  r = Call("Describe", "[null]");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["port"], 0);
}

TEST_F(RegistryTest, NullVersusEmptyListFollowsTheResultType) {
  EXPECT_EQ(DumpJSON(*Call("Runs", "[]")), "null");
  // The optional now holds an empty vector, so the vector's codec writes the list.
  svc_.runs.emplace();
  EXPECT_EQ(DumpJSON(*Call("Runs", "[]")), "[]");
}

TEST(JSONCodec, DumpReplacesInvalidUTF8) {
  // Joined from two literals because a hex escape takes in every hex digit that follows, and b is
  // one; the expected text is split for the same reason.
  Json j = std::string("a\xff") + "b";
  EXPECT_EQ(DumpJSON(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace brennix::shell
