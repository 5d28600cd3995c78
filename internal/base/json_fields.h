#pragma once
// Reading JSON records the way a typed JSON decoder fills a struct: unknown keys are ignored, a
// null leaves the zero value, a value of another kind is an error, and a key matches in any
// letter case when no exact match exists. Shared by the readers of the platform's and the update
// server's replies.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::base {

// "bool", "number" or the JSON type name of v, as decoding errors name it.
std::string JsonKindOf(const nlohmann::json& v);

// "json: cannot unmarshal <kind> into field <field> of type <type>".
Error JsonTypeError(const nlohmann::json& v, std::string_view field, std::string_view type);

// Checks that v can hold a record of the named type: an object, or null for the zero record.
Error JsonExpectObject(const nlohmann::json& v, std::string_view type);

// Fields of one JSON object decoded into typed values. The first problem is kept in *err and
// decoding goes on, as a typed decoder does; errors name a field as "<type>.<key>".
class JsonFields {
 public:
  JsonFields(const nlohmann::json& obj, std::string type, Error* err)
      : obj_(obj), type_(std::move(type)), err_(err) {}

  void Text(const char* key, std::string& out);
  void Flag(const char* key, bool& out);

  // Whole numbers that fit Int; anything else is a mismatch ("int64" or "int").
  template <typename Int>
  void Integer(const char* key, Int& out) {
    const nlohmann::json* v = Find(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      const uint64_t n = v->get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(n);
        return;
      }
    } else if (v->is_number_integer()) {
      const int64_t n = v->get<int64_t>();
      if (n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max()) {
        out = static_cast<Int>(n);
        return;
      }
    }
    Mismatch(*v, key, sizeof(Int) == 8 ? "int64" : "int");
  }

  // A nested record; decode(value, out, type) fills it from a non-null value.
  template <typename T, typename Decode>
  void Record(const char* key, T& out, Decode decode) {
    if (const nlohmann::json* v = Find(key)) Keep(decode(*v, out, type_ + "." + key));
  }

  // The value under key (exact match first, then any letter case); null counts as absent.
  const nlohmann::json* Find(const char* key) const;

 private:
  void Mismatch(const nlohmann::json& v, const char* key, const char* type);
  void Keep(Error err);

  const nlohmann::json& obj_;
  std::string type_;
  Error* err_;
};

}  // namespace brennix::base
