/*
 * Turns the checkpoint of a multipart upload into JSON text and back. Encoding fills an
 * order-keeping document field by field, so equal states give equal text. Decoding parses into a
 * plain document, then moves each known field across behind a type check, and returns the first
 * error instead of a half-filled state.
 */
#include "internal/storage/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"

namespace brennix::storage {

namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

Error TypeError(std::string_view field, std::string_view want) {
  return Error::New(
      fmt::format("json: cannot unmarshal into field \"{}\" of type {}", field, want));
}

// A missing or null field succeeds and leaves out as it was, so the caller's default stays.
Error GetString(const json& obj, const char* field, std::string& out) {
  auto it = obj.find(field);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return TypeError(field, "string");
  out = it->get<std::string>();
  return Error();
}

Error GetInt64(const json& obj, const char* field, int64_t& out) {
  auto it = obj.find(field);
  if (it == obj.end() || it->is_null()) return Error();
  if (it->is_number_integer()) {
    // Without this test 9223372036854775808 would wrap to a negative number in the conversion
    // below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return TypeError(field, "int64");
    }
    out = it->get<int64_t>();
    return Error();
  }
  // Floating-point numbers end here too, even whole ones such as 1.0.
  return TypeError(field, "int64");
}

}  // namespace

std::string EncodeMultipartState(const MultipartState& state) {
  ordered_json j;
  j["key"] = state.Key;
  j["uploadId"] = state.UploadID;
  j["size"] = state.Size;
  j["partSize"] = state.PartSize;
  // Map keys are written in text order, the way encoding/json sorts them ("10" before "2").
  std::vector<std::pair<std::string, const std::string*>> parts;
  // The ETag pointers refer into state.Parts, which must stay unchanged until they are used below.
  for (const auto& [num, etag] : state.Parts) parts.emplace_back(std::to_string(num), &etag);
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Starts as an object so that a state without parts writes {} and not null.
  ordered_json pj = ordered_json::object();
  for (const auto& [num, etag] : parts) pj[num] = *etag;
  j["parts"] = std::move(pj);
  if (!state.Identity.empty()) j["identity"] = state.Identity;
  if (!state.Backend.empty()) j["backend"] = state.Backend;
  if (!state.Extra.empty()) {
    ordered_json ej = ordered_json::object();
    for (const auto& [k, v] : state.Extra) ej[k] = v;
    j["extra"] = std::move(ej);
  }
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw on them.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<MultipartState> DecodeMultipartState(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  MultipartState st;
  if (j.is_null()) return st;
  if (!j.is_object()) return Fail(Error::New("json: cannot unmarshal into MultipartState"));
  // All six reads run before the loop starts; the first error in list order is returned.
  for (auto err : {GetString(j, "key", st.Key), GetString(j, "uploadId", st.UploadID),
                   GetInt64(j, "size", st.Size), GetInt64(j, "partSize", st.PartSize),
                   GetString(j, "identity", st.Identity), GetString(j, "backend", st.Backend)}) {
    if (err) return Fail(err);
  }
  if (auto it = j.find("parts"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(TypeError("parts", "map[int]string"));
    for (const auto& [k, v] : it->items()) {
      int num = 0;
      auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), num);
      // The whole key must be a number that fits int: "12a" stops early and is refused, while "-1"
      // and "01" pass. "01" and "1" land on the same part, where the one visited later wins.
      if (ec != std::errc() || end != k.data() + k.size() || k.empty()) {
        return Fail(TypeError("parts", "map[int]string"));
      }
      if (v.is_null()) {
        // A null ETag keeps its part number in the map, with empty text.
        st.Parts[num] = "";
      } else if (v.is_string()) {
        st.Parts[num] = v.get<std::string>();
      } else {
        return Fail(TypeError("parts", "map[int]string"));
      }
    }
  }
  if (auto it = j.find("extra"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(TypeError("extra", "map[string]string"));
    for (const auto& [k, v] : it->items()) {
      if (v.is_null()) {
        st.Extra[k] = "";
      } else if (v.is_string()) {
        st.Extra[k] = v.get<std::string>();
      } else {
        return Fail(TypeError("extra", "map[string]string"));
      }
    }
  }
  return st;
}

}  // namespace brennix::storage
