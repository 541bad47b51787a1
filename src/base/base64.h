#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexlin {

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string base64Encode(std::string_view bytes);

// Decodes standard Base64 whose padding must be present. Carriage returns and line feeds are
// skipped wherever they stand; any other character outside the alphabet, a missing or misplaced
// "=", or data after the padding gives nothing.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vexlin
