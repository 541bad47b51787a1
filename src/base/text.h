#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlin {

// ASCII letters compared without regard to case; every other byte as it is. Header names, URL
// schemes and host names are compared this way.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points beyond U+10FFFF are not valid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// s with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

}  // namespace vexlin
