// Small text helpers of the package.
#pragma once

#include <string>
#include <string_view>

namespace brennix::datasource::sqlserver {

// Without white space (blank, tab, line feed, carriage return, vertical tab, form feed) at both
// ends: the trimming of names and users.
std::string TrimWhiteSpace(std::string_view text);

}  // namespace brennix::datasource::sqlserver
