#pragma once
// Parsing JSON that comes from outside (a page's call, a server's reply, a state file) with its
// nesting bounded. The parser itself is iterative, but copying, dumping and comparing a value
// recurse once per level: a small body nested tens of thousands deep would overflow the stack
// there. Such text is refused before any value is built from it.

#include <nlohmann/json.hpp>
#include <string_view>

namespace brennix::base {

// Arrays and objects nested deeper than this are refused; no format of ours comes near it.
inline constexpr int kMaxJsonDepth = 64;

// Like J::parse(text, nullptr, false): a discarded value (is_discarded()) when text is not one
// valid JSON value, or when its arrays and objects nest deeper than max_depth levels.
template <typename J = nlohmann::json>
J ParseJsonBounded(std::string_view text, int max_depth = kMaxJsonDepth) {
  bool too_deep = false;
  // The callback sees each container open at its depth (0 for the outermost); refusing one
  // keeps nothing below it, so a deep body never grows a deep value.
  typename J::parser_callback_t bound = [&](int depth, typename J::parse_event_t event, J&) {
    if (event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) {
      if (depth >= max_depth) too_deep = true;
    }
    return !too_deep;
  };
  J value = J::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  if (too_deep) return J(J::value_t::discarded);
  return value;
}

}  // namespace brennix::base
