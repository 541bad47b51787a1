/*
 * Builds the quoted form in one pass from the front of the text. ASCII bytes are copied or escaped
 * singly; a byte of 0x80 or more starts a UTF-8 decode, whose result is copied, shown as a code
 * point escape or, if decoding fails, shown as a byte escape.
 */
#include "config/quote.h"

#include <cstdio>

namespace vexlin {

namespace {

// Code points that print as nothing or break lines: shown as escapes so that a value can be
// told apart from its look-alikes.
bool invisible(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    Utf8Char u = decodeUtf8(text);
    // Length 0 means no valid sequence starts here. One byte is escaped and dropped, so decoding
    // starts afresh at the next: C3 41 gives \xc3 and then A.
    if (u.length == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    if (invisible(u.code)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u.code));
      out += buf;
    } else {
      out.append(text.substr(0, u.length));
    }
    text.remove_prefix(u.length);
  }
  out += '"';
  return out;
}

}  // namespace vexlin
