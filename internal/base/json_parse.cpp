#include "internal/base/json_parse.h"

#include <fmt/format.h>

namespace brennix::base {

const Error ErrJsonTooDeep = Error::New("json: nesting too deep");

Error CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return WrapText(fmt::format("json: nesting deeper than {} levels", max_depth),
                          ErrJsonTooDeep);
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace brennix::base
