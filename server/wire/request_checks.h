#pragma once

// The checks every request head passes before the server routes it, on a fresh connection and
// on each request that follows on a kept-alive one: a head that two readers could take for two
// different requests (which Host, where the body ends) is refused with 400 rather than guessed.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vexlin::server {

// The size of the head at the start of `bytes`, its blank line included, or 0 while its end has
// not come.
std::size_t headLength(std::string_view bytes);

// True when a line feed in `bytes` comes without its carriage return.
bool bareLineFeed(std::string_view bytes);

// Why the head (its blank line included) is refused, or nothing: a bare line feed, a folded
// header line, more than one Host, a Host other than the request target's authority, both
// Content-Length and Transfer-Encoding, or a Transfer-Encoding whose last coding is not chunked.
std::optional<std::string_view> headFault(std::string_view head);

}  // namespace vexlin::server
