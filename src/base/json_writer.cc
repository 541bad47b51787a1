/*
 * Builds JSON text by appending to a single string. A writer's members go through key(), which
 * adds the comma, the quoted name and the colon; the value follows, escaped by string() or copied
 * unchanged by raw(). finish() closes the object and moves the text out, so it has to be the last
 * call on a writer.
 */
#include "base/json_writer.h"

#include <cstdint>

#include "base/text.h"

namespace vexlin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";  // each byte that starts no valid sequence
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // Legal inside a JSON string, but a line end to older JavaScript parsers.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

void JsonObjectWriter::key(std::string_view key) {
  // The text starts as "{", so size 1 means no member yet and no comma.
  if (out_.size() > 1) out_.push_back(',');
  appendJsonString(out_, key);
  out_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view key, std::string_view value) {
  this->key(key);
  appendJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view key, std::string_view json) {
  this->key(key);
  out_.append(json);
  return *this;
}

std::string JsonObjectWriter::finish() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace vexlin
