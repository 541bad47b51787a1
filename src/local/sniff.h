#pragma once

// Content-type sniffing for a resource whose type is not given, by the rules of the WHATWG MIME
// Sniffing Standard (HTML and script-capable types included).

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlin {

// Bytes of a resource's start that sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// The type of a resource from its first bytes (at most kSniffLength are looked at):
// "text/plain; charset=utf-8" for text without a known signature and "application/octet-stream"
// for other bytes.
std::string sniffContentType(std::string_view head);

}  // namespace vexlin
