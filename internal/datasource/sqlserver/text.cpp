#include "internal/datasource/sqlserver/text.h"

#include "internal/base/strings.h"

namespace brennix::datasource::sqlserver {

std::string TrimWhiteSpace(std::string_view text) { return base::Trim(text, " \t\n\r\v\f"); }

std::string LowerASCII(std::string_view s) { return base::ToLower(s); }

bool IsDefaultInstance(std::string_view trimmed_instance) {
  return trimmed_instance.empty() || base::EqualFold(trimmed_instance, "MSSQLSERVER");
}

}  // namespace brennix::datasource::sqlserver
