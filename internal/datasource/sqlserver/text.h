// Small text helpers of the package.
#pragma once

#include <string>
#include <string_view>

namespace brennix::datasource::sqlserver {

// Without white space (blank, tab, line feed, carriage return, vertical tab, form feed) at both
// ends: the trimming of names and users.
std::string TrimWhiteSpace(std::string_view text);

// The text with A-Z in lower case; other bytes as they are.
std::string LowerASCII(std::string_view s);

// Whether a trimmed instance name means the default instance (empty, or MSSQLSERVER in any case).
bool IsDefaultInstance(std::string_view trimmed_instance);

}  // namespace brennix::datasource::sqlserver
