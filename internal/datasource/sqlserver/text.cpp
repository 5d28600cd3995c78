#include "internal/datasource/sqlserver/text.h"

#include "internal/base/strings.h"

namespace brennix::datasource::sqlserver {

std::string TrimWhiteSpace(std::string_view text) { return base::Trim(text, " \t\n\r\v\f"); }

}  // namespace brennix::datasource::sqlserver
