/*
 * Turns JSON values into text for two uses: naming a value's kind inside the error for a mismatch,
 * and writing a value out as one compact line.
 */
#include "internal/shell/json_codec.h"

namespace brennix::shell {

std::string JSONKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    // Reached by the library's binary and discarded kinds.
    default:
      return "an unsupported value";
  }
}

base::Error DecodeMismatch(const char* expected, const Json& got) {
  return base::Error::New(std::string("expected ") + expected + ", got " + JSONKindName(got));
}

std::string DumpJSON(const Json& j) {
  // Text outside ASCII stays as it is, unescaped.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brennix::shell
