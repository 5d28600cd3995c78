#include "internal/base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace brennix::base {
namespace {

std::string Nested(int depth, const std::string& open, const std::string& close,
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
      {"lists at the bound", Nested(kMaxJsonDepth, "[", "]"), true},
      {"lists one past", Nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"objects at the bound", Nested(kMaxJsonDepth, R"({"a":)", "}"), true},
      {"objects one past", Nested(kMaxJsonDepth + 1, R"({"a":)", "}"), false},
      {"mixed one past", Nested((kMaxJsonDepth + 1) / 2, R"({"a":[)", "]}", "[]"), false},
      // Brackets inside texts are not nesting.
      {"brackets in a text", R"({"a":")" + std::string(5000, '[') + R"("})", true},
      // Wide is not deep.
      {"wide list", Wide(20000), true},
      {"a call nested 50,000 deep",
       R"({"method":"GetAppVersion","args":)" + Nested(50000, "[", "]") + "}", false},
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
  EXPECT_EQ(ParseJsonBounded(Nested(3, "[", "]"), 3).dump(), "[[[1]]]");
  EXPECT_TRUE(ParseJsonBounded(Nested(4, "[", "]"), 3).is_discarded());
}

}  // namespace
}  // namespace brennix::base
