#pragma once
// Parsing JSON that comes from outside the process (server replies, state files, bundles, the
// page's calls). The library parses deep nesting without trouble, but copying, comparing, dumping
// and freeing such a value recurse once per level, so a small hostile document can exhaust the
// stack long after the parse. Every outside document therefore goes through ParseJson (or
// ParseJsonBounded), which refuses deep nesting before building anything.

#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::base {

// Far deeper than any record we read or write, far shallower than what the stack can bear.
inline constexpr int kJsonMaxDepth = 128;

// The cause of every refusal for depth; the refusal's text is "json: nesting deeper than <limit>
// levels".
extern const Error ErrJsonTooDeep;

// Refuses text whose arrays and objects nest deeper than max_depth (strings are skipped; the rest
// of the syntax is left to the parser).
Error CheckJsonDepth(std::string_view text, int max_depth = kJsonMaxDepth);

// The whole text as one JSON value (nlohmann::json or nlohmann::ordered_json); the parser's own
// error for malformed text, ErrJsonTooDeep for nesting beyond max_depth.
template <typename Json = nlohmann::json>
Result<Json> ParseJson(std::string_view text, int max_depth = kJsonMaxDepth) {
  if (Error err = CheckJsonDepth(text, max_depth)) return Fail(std::move(err));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

// Like Json::parse(text, nullptr, false), for callers that answer any unusable text alike: a
// discarded value (is_discarded()) for malformed text and for nesting beyond max_depth.
template <typename Json = nlohmann::json>
Json ParseJsonBounded(std::string_view text, int max_depth = kJsonMaxDepth) {
  if (CheckJsonDepth(text, max_depth)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace brennix::base
