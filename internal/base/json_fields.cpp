#include "internal/base/json_fields.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace brennix::base {

using json = nlohmann::json;

std::string JsonKindOf(const json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return v.type_name();
}

Error JsonTypeError(const json& v, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindOf(v),
                                field, type));
}

Error JsonExpectObject(const json& v, std::string_view type) {
  if (v.is_object() || v.is_null()) return {};
  return Error::New(
      fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindOf(v), type));
}

void JsonFields::Text(const char* key, std::string& out) {
  if (const json* v = Find(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Mismatch(*v, key, "string");
    }
  }
}

void JsonFields::Flag(const char* key, bool& out) {
  if (const json* v = Find(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Mismatch(*v, key, "bool");
    }
  }
}

const json* JsonFields::Find(const char* key) const {
  if (!obj_.is_object()) return nullptr;
  const json* found = nullptr;
  if (auto it = obj_.find(key); it != obj_.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj_.begin(); it2 != obj_.end(); ++it2) {
      if (EqualFold(it2.key(), key)) {
        found = &*it2;
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

void JsonFields::Mismatch(const json& v, const char* key, const char* type) {
  Keep(JsonTypeError(v, type_ + "." + key, type));
}

void JsonFields::Keep(Error err) {
  if (err && !*err_) *err_ = std::move(err);
}

}  // namespace brennix::base
