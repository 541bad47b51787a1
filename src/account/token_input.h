#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlin {

// s without the white space at both ends: ASCII space, tab, line feed, vertical tab, form feed
// and carriage return, and the other characters Unicode counts as white space (U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view trimUnicodeSpace(std::string_view s);

// Reads one line from the file descriptor: everything up to and including the first line feed,
// of any length, or what there is when the input ends first (possibly nothing).
Result<std::string> readLine(int fd);

// Writes prompt to errFd and reads one line from fd as readLine does. When fd is a terminal its
// echo is off from before the prompt until the line is read, so the token never shows; echo is
// restored on every way out (end of input, a failed or interrupted read, a signal that ends the
// process) and a line feed then goes to errFd. Otherwise the bytes are exactly those of
// writing the prompt and calling readLine.
Result<std::string> readSecretLine(int fd, int errFd, std::string_view prompt);

}  // namespace vexlin
