#include "account/account_reply.h"

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>

#include "base/text.h"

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
  return replaceInvalidUtf8(*text);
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
