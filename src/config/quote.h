#pragma once

#include <string>
#include <string_view>

namespace vexlin {

// text in double quotes with backslash escapes, as messages show user-given values: \" and \\,
// \a \b \f \n \r \t \v, \xNN for other control bytes and bytes that are not UTF-8, \uNNNN for
// invisible or separator code points; every other character is kept as it is.
std::string quoteText(std::string_view text);

// Decodes one UTF-8 character at the start of text: its code point and length, or length 0
// when the bytes there are not valid UTF-8.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};
Utf8Char decodeUtf8(std::string_view text);

}  // namespace vexlin
