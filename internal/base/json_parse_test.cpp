#include "internal/base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace brennix::base {
namespace {

std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParse, DepthLimit) {
  struct Case {
    const char* name;
    std::string text;
    int max_depth;
    bool too_deep;
  };
  const Case cases[] = {
      {"flat", R"({"a":1,"b":[1,2]})", 2, false},
      {"at the limit", Nested(4), 4, false},
      {"one past the limit", Nested(5), 4, true},
      {"objects count too", R"({"a":{"b":{"c":{}}}})", 3, true},
      {"siblings do not add up", "[[],[],[],[]]", 2, false},
      {"brackets inside strings", R"(["[[[[{{{{"])", 1, false},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1, false},
      {"escaped backslash ends the string", R"(["\\",[[]]])", 2, true},
      // A platform reply of about 60 KB nested in "data": copying it used to end the process.
      {"deep reply", R"({"code":0,"data":)" + Nested(30000) + "}", kJsonMaxDepth, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckJsonDepth(c.text, c.max_depth);
    EXPECT_EQ(Is(err, ErrJsonTooDeep), c.too_deep) << err.message();
    auto parsed = ParseJson(c.text, c.max_depth);
    EXPECT_EQ(!parsed && Is(parsed.error(), ErrJsonTooDeep), c.too_deep);
  }
  EXPECT_EQ(CheckJsonDepth(Nested(129)).message(), "json: nesting deeper than 128 levels");
}

TEST(JsonParse, ValuesAndParserErrors) {
  auto ordered = ParseJson<nlohmann::ordered_json>(R"({"z":1,"a":[true,null]})");
  ASSERT_TRUE(ordered) << ordered.error().message();
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":[true,null]})");

  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} trailing", "]]]"}) {
    SCOPED_TRACE(bad);
    auto parsed = ParseJson(bad);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(Is(parsed.error(), ErrJsonTooDeep));
    EXPECT_NE(parsed.error().message().find("parse error"), std::string::npos)
        << parsed.error().message();
  }
}

std::string NestedAround(int depth, const std::string& open, const std::string& close,
                   const std::string& inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// [[],[],...] with n inner lists: wide, not deep.
std::string Wide(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",[]" : "[]";
  return s + "]";
}

TEST(JsonParseBounded, RefusesNestingPastTheBound) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"scalar", "5", true},
      {"lists at the bound", NestedAround(kJsonMaxDepth, "[", "]"), true},
      {"lists one past", NestedAround(kJsonMaxDepth + 1, "[", "]"), false},
      {"objects at the bound", NestedAround(kJsonMaxDepth, R"({"a":)", "}"), true},
      {"objects one past", NestedAround(kJsonMaxDepth + 1, R"({"a":)", "}"), false},
      {"mixed one past", NestedAround((kJsonMaxDepth + 1) / 2, R"({"a":[)", "]}", "[]"), false},
      // Brackets inside texts are not nesting.
      {"brackets in a text", R"({"a":")" + std::string(5000, '[') + R"("})", true},
      // Wide is not deep.
      {"wide list", Wide(20000), true},
      {"a call nested 50,000 deep",
       R"({"method":"GetAppVersion","args":)" + NestedAround(50000, "[", "]") + "}", false},
      {"invalid", "[1,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!ParseJsonBounded(c.text).is_discarded(), c.ok);
    EXPECT_EQ(!ParseJsonBounded<nlohmann::ordered_json>(c.text).is_discarded(), c.ok);
  }
}

TEST(JsonParseBounded, KeepsTheWholeValueAndItsOrder) {
  const std::string text = R"({"z":[1,{"b":true,"a":null}],"a":"x"})";
  const auto plain = ParseJsonBounded(text);
  EXPECT_EQ(plain, nlohmann::json::parse(text));
  const auto ordered = ParseJsonBounded<nlohmann::ordered_json>(text);
  EXPECT_EQ(ordered.dump(), text);
  EXPECT_EQ(ParseJsonBounded(NestedAround(3, "[", "]"), 3).dump(), "[[[1]]]");
  EXPECT_TRUE(ParseJsonBounded(NestedAround(4, "[", "]"), 3).is_discarded());
}

}  // namespace
}  // namespace brennix::base
