#pragma once

#include <string>
#include <string_view>

namespace vexlin {

// Appends s as a JSON string literal, escaped so that the text is safe inside HTML:
// " and \ with a backslash; \b \t \n \f \r; other control characters as \u00xx; <, >, & as
// \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028, \u2029; each byte that is not part of valid
// UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Builds one JSON object, members in the order they are added, no white space.
class JsonObjectWriter {
 public:
  JsonObjectWriter& string(std::string_view key, std::string_view value);
  // Adds a member whose value is already JSON text.
  JsonObjectWriter& raw(std::string_view key, std::string_view json);
  // The finished object text.
  std::string finish();

 private:
  void key(std::string_view key);
  std::string out_ = "{";
};

}  // namespace vexlin
