// How a backup encryption key appears in the log, the audit and the key bundle.
#pragma once

#include <string>
#include <string_view>

namespace brennix::app {

// The 16-hex-character fingerprint of a key given as hexadecimal text; empty when the trimmed
// text is empty or not hexadecimal.
std::string fingerprintOf(std::string_view key_text);

}  // namespace brennix::app
