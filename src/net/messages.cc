/*
 * Builds and reads the text exchanged on the control connection, and converts between stream ids
 * and data paths. openRequestText and parseOpenRequest are the two ends of the open request;
 * readyMessage and streamMessage write what decodeMessage reads. The two readers differ in
 * strictness: parseOpenRequest wants exact keys and a single JSON value, while decodeMessage first
 * mends lone surrogates, ignores letter case in keys and replaces invalid UTF-8 in values. Nothing
 * is kept between calls.
 */
#include "net/messages.h"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>

#include "base/json_writer.h"
#include "base/text.h"
#include "net/close.h"

namespace vexlin {
namespace {

// Gives nullopt when fewer than four characters remain or one is no hex digit. The digits 00e9
// give 0xE9, or 233.
std::optional<std::uint32_t> hexQuad(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = hexValue(s[i]);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// A \u escape of a lone UTF-16 surrogate is well-formed JSON (a JavaScript server writes one for
// a string cut inside a surrogate pair), but the JSON reader refuses it. Each such escape becomes
// the escape of U+FFFD, which has the same length; surrogate pairs and everything else stay.
// Outside strings a backslash is malformed anyway, so escapes need no tracking of strings.
std::string_view withoutLoneSurrogates(std::string_view text, std::string& storage) {
  // The result views either text or storage, so both must outlive it. storage must come in empty,
  // because emptiness marks that no copy was made yet.
  std::string_view in = text;
  auto isHigh = [](std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; };
  auto isLow = [](std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    if (in[i] != '\\') {
      ++i;
      continue;
    }
    std::optional<std::uint32_t> unit;
    if (in[i + 1] == 'u') unit = hexQuad(in, i + 2);
    if (!unit) {
      i += 2;  // any other escape, an escaped backslash included
      continue;
    }
    if (isHigh(*unit) && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u') {
      std::optional<std::uint32_t> next = hexQuad(in, i + 8);
      if (next && isLow(*next)) {
        i += 12;
        continue;
      }
    }
    if (isHigh(*unit) || isLow(*unit)) {
      // The text is copied only at the first lone surrogate. Later replacements are six characters
      // for six, so the view into storage and the index both stay valid.
      if (storage.empty()) {
        storage.assign(in);
        in = storage;
      }
      storage.replace(i, 6, "\\uFFFD");
    }
    i += 6;
  }
  return in;
}

bool onlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

std::string dataPath(std::string_view id) {
  std::string path(kDataPathPrefix);
  path.append(id);
  return path;
}

// The bare prefix gives an empty id too, the same result as a foreign path.
std::string_view streamIdOf(std::string_view path) {
  if (!path.starts_with(kDataPathPrefix)) return {};
  return path.substr(kDataPathPrefix.size());
}

std::string openRequestText(const OpenRequest& request) {
  std::string text = JsonObjectWriter()
                         .string("endpoint", request.endpoint)
                         .string("name", request.name)
                         .string("op", "open")
                         .string("type", request.type)
                         .finish();
  text.push_back('\n');
  return text;
}

Result<OpenRequest> parseOpenRequest(std::string_view text) {
  auto malformed = [](std::string why) {
    return std::unexpected(
        ws::closingError(ws::CloseCode::Malformed, "malformed open request: " + why));
  };
  boost::system::error_code ec;
  // The line feed that openRequestText appends is white space and passes, but other text after the
  // value is an error.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return malformed(ec.message());
  const boost::json::object* object = value.if_object();
  if (!object) return malformed("not a JSON object");
  OpenRequest request;
  std::string op;
  struct Member {
    const char* key;
    std::string* field;
  } members[] = {{"op", &op},
                 {"type", &request.type},
                 {"name", &request.name},
                 {"endpoint", &request.endpoint}};
  for (const Member& member : members) {
    const boost::json::value* found = object->if_contains(member.key);
    // An absent member leaves its field empty. A missing op or type is then refused by the checks
    // below, while name and endpoint may stay empty.
    if (!found) continue;
    const boost::json::string* s = found->if_string();
    if (!s) return malformed(std::string("\"") + member.key + "\" must be a string");
    member.field->assign(s->data(), s->size());
  }
  if (op != "open") return malformed("\"op\" must be \"open\"");
  if (request.endpoint.size() > kMaxEndpoint)
    return malformed("\"endpoint\" is longer than " + std::to_string(kMaxEndpoint) + " bytes");
  if (request.type != "http" && request.type != "tcp" && request.type != "udp")
    return std::unexpected(
        ws::closingError(ws::CloseCode::BadType, "type must be http, tcp or udp"));
  return request;
}

std::string readyMessage(std::string_view url) {
  return JsonObjectWriter().string("op", "ready").string("url", url).finish();
}

std::string streamMessage(std::string_view id, std::string_view preface) {
  JsonObjectWriter message;
  message.string("op", "stream").string("id", id);
  if (!preface.empty()) message.string("preface", preface);
  return message.finish();
}

Result<Message> decodeMessage(std::string_view text) {
  if (onlyWhiteSpace(text)) return fail("unexpected EOF");

  boost::json::parse_options options;
  options.max_depth = 10000;
  // Invalid bytes pass the parser here because replaceInvalidUtf8 mends the values below.
  options.allow_invalid_utf8 = true;
  boost::json::parser parser({}, options);
  boost::system::error_code ec;
  std::string repaired;
  std::string_view json = withoutLoneSurrogates(text, repaired);
  // write_some stops at the end of the first value: whatever follows it is not looked at.
  parser.write_some(json.data(), json.size(), ec);
  // release needs a completed value, so a failed or cut-off parse has to leave first.
  if (ec) return fail(ec.message());
  boost::json::value value = parser.release();

  Message message;
  if (value.is_null()) return message;
  if (!value.is_object()) {
    return fail(boost::json::make_error_code(boost::json::error::not_object).message());
  }
  struct Field {
    std::string_view key;
    std::string Message::*member;
  };
  static constexpr std::array<Field, 5> kFields{{
      {"op", &Message::Op},
      {"id", &Message::ID},
      {"url", &Message::URL},
      {"error", &Message::Error},
      {"preface", &Message::Preface},
  }};
  for (const auto& member : value.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    // A key that matches no field runs through this loop without a type check: {"x":5} is skipped,
    // whereas {"id":5} fails.
    for (const Field& field : kFields) {
      // The keys differ in more than letter case, so the first match is also the exact one
      // whenever there is an exact one.
      if (!equalsIgnoringCase(key, field.key)) continue;
      const boost::json::value& v = member.value();
      if (v.is_null()) break;
      if (!v.is_string()) {
        return fail(boost::json::make_error_code(boost::json::error::not_string).message());
      }
      const auto& s = v.get_string();
      message.*field.member = replaceInvalidUtf8(std::string_view(s.data(), s.size()));
      break;
    }
  }
  return message;
}

}  // namespace vexlin
