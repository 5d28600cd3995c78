// The file extensions the operating system knows as file types (the extension classes of the
// registry on Windows; the shared media-type table on Linux).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brennix::platform {

// Every registered extension, lower-cased and with its leading dot (".pdf"), without
// duplicates. Fails when the system's table cannot be read.
base::Result<std::vector<std::string>> RegisteredFileExtensions();

// The extensions named in a media-type table in the mime.types layout: one type per line
// followed by its extensions, "#" starting a comment. Lower-cased, with a leading dot, in
// order of first appearance.
std::vector<std::string> ParseMimeTypesExtensions(std::string_view text);

}  // namespace brennix::platform
