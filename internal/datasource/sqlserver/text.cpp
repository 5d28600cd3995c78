#include "internal/datasource/sqlserver/text.h"

namespace brennix::datasource::sqlserver {

std::string TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(kSpace);
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace brennix::datasource::sqlserver
