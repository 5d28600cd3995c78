// The YAML codec of config.yaml: yaml-cpp parses, a small writer of our own encodes.
//
// Decoding works over a starting configuration: an absent key keeps its value, a present key
// replaces it, a present list replaces the whole list and its elements start from empty values,
// unknown keys are ignored. Scalars are checked strictly: a quoted "5" is text (and so not an
// integer), `~`, `null` and an empty value are null. A null leaves a text, number, flag or
// section as it was and empties a list. Any value of the wrong type fails the whole decode with
// an error naming the line and the key; values of wrong-typed numbers and flags are quoted in it,
// other values never are (they may be secrets).
//
// Encoding writes the keys in table order, block style, four spaces per level, leaves out the
// keys marked omit-when-empty that hold empty values, writes other empty lists as [] and quotes
// every text that would read back as something else.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace brennix::config {

// Decodes text over Default().
base::Result<Config> DecodeYAML(std::string_view text);
// Decodes text over cfg. On failure cfg may be partly changed; callers discard it.
[[nodiscard]] base::Error DecodeYAMLInto(std::string_view text, Config& cfg);

// True when text's top level is a mapping that holds key (whatever its value, null included). A
// text that does not parse, or whose top level is not a mapping, holds no key.
bool HasTopLevelKey(std::string_view text, std::string_view key);

// The file form of cfg (values written as they are: protecting secrets is the store's job).
std::string EncodeYAML(const Config& cfg);

}  // namespace brennix::config
