#include "account/account_reply.h"

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>

namespace vexlin {
namespace {

namespace json = boost::json;

json::parse_options readerOptions() {
  json::parse_options options;
  // Members other than "email" are only skipped: deep nesting or stray bytes inside them must
  // not make a good reply fail. Bad UTF-8 in the address becomes U+FFFD below.
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  return options;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t n;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

std::string replaceBadUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // one U+FFFD for each byte that starts no valid sequence
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::unexpected<Error> readerError(json::error code) {
  return std::unexpected<Error>(Error(json::make_error_code(code).message()));
}

Result<std::string> emailOf(const json::value& reply) {
  if (reply.is_null()) return std::string();
  const json::object* object = reply.if_object();
  if (object == nullptr) return readerError(json::error::not_object);
  // The exact name wins; otherwise the last member that matches in another letter case, as a
  // later member overrides an earlier one.
  const json::value* email = object->if_contains("email");
  if (email == nullptr) {
    for (const auto& member : *object) {
      if (equalsIgnoringCase(member.key(), "email")) email = &member.value();
    }
  }
  if (email == nullptr || email->is_null()) return std::string();
  const json::string* text = email->if_string();
  if (text == nullptr) return readerError(json::error::not_string);
  return replaceBadUtf8(*text);
}

}  // namespace

AccountReplyReader::AccountReplyReader() = default;

// Each look for the first value parses everything gathered so far in one piece: this Boost.JSON
// release can misread a value whose text is split across writes to one parser. Looking again
// only once the body has doubled keeps the work linear in its size.
bool AccountReplyReader::write(std::string_view data) {
  if (value_ || !error_.empty()) return false;
  if (!sawText_) {
    std::size_t start = 0;
    while (start < data.size() && isJsonSpace(data[start])) ++start;
    if (start == data.size()) return true;
    sawText_ = true;
    data.remove_prefix(start);
  }
  body_.append(data);
  if (body_.size() < nextTry_) return true;
  nextTry_ = 2 * body_.size();
  json::stream_parser probe(json::storage_ptr(), readerOptions());
  boost::system::error_code ec;
  probe.write_some(body_.data(), body_.size(), ec);
  if (ec) {
    error_ = ec.message();
    return false;
  }
  if (!probe.done()) return true;
  value_ = probe.release();
  return false;
}

Result<std::string> AccountReplyReader::finish() {
  if (!error_.empty()) return fail(error_);
  if (value_) return emailOf(*value_);
  if (!sawText_) return fail("EOF");
  // The body has ended: a value at its very end (a bare number) is complete now.
  json::parser parser(json::storage_ptr(), readerOptions());
  boost::system::error_code ec;
  parser.write_some(body_.data(), body_.size(), ec);
  if (ec) return fail(ec.message());
  return emailOf(parser.release());
}

}  // namespace vexlin
