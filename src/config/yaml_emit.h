#pragma once

// The written form of the settings: block-style YAML with 4-space indentation, tunnel keys in
// natural order, and values quoted only where plain text would read back as something else.

#include <string>
#include <string_view>

#include "config/config.h"

namespace vexlin {

// The whole file for config (Server is never written).
std::string encodeConfig(const Config& config);

// One scalar as written: plain where YAML reads it back as the same text, otherwise in single
// quotes, or in double quotes with escapes.
std::string yamlScalar(std::string_view text);

// Natural order of keys: digit runs compare as numbers, so "web2" comes before "web10".
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace vexlin
