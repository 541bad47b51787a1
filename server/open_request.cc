/*
 * Checks the client's open message and words the refusals. parseOpenRequest() yields either a
 * request or a Refusal with a code and full text; closeReason() then makes that text fit a close
 * frame, and nameSentence() does the same for sentences about a name.
 */
#include "open_request.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace vexlin::server {

std::string closeReason(const Refusal& refusal) {
  if (refusal.text.size() <= kMaxCloseReason) return refusal.text;
  // Reached only by texts over 123 bytes, such as one carrying a long parser message.
  switch (refusal.code) {
    case kCloseMalformed:
      return "malformed open request";
    case kCloseBadType:
      return "type must be http, tcp or udp";
    case kCloseName:
      return "name refused";
    case kCloseNoPort:
      return "no room for this tunnel on the server";
    default:
      return "connection closed by the server";
  }
}

std::string nameSentence(std::string_view name, std::string_view rest) {
  bool printable = !name.empty();
  // Accepts 0x21 to 0x7e except the quote and backslash, so a space also rules the name out. Bytes
  // from 0x80 fail whether char is signed or not.
  for (char c : name) printable = printable && c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  std::string quoted = "name \"" + std::string(name) + "\" " + std::string(rest);
  // The quoting adds 8 bytes, so name and rest may take 115 together. The fallback is not
  // measured: `rest` itself must stay within 118.
  if (printable && quoted.size() <= kMaxCloseReason) return quoted;
  return "name " + std::string(rest);
}

std::expected<OpenRequest, Refusal> parseOpenRequest(std::string_view text) {
  auto malformed = [](std::string why) {
    return std::unexpected(Refusal{kCloseMalformed, "malformed open request: " + why});
  };
  boost::system::error_code ec;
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
    // An absent member leaves its field empty, which the checks below refuse for "op" and "type".
    // Unknown members are ignored.
    if (!found) continue;
    const boost::json::string* s = found->if_string();
    if (!s) return malformed(std::string("\"") + member.key + "\" must be a string");
    member.field->assign(s->data(), s->size());
  }
  if (op != "open") return malformed("\"op\" must be \"open\"");
  if (request.endpoint.size() > kMaxEndpoint)
    return malformed("\"endpoint\" is longer than " + std::to_string(kMaxEndpoint) + " bytes");
  if (request.type != "http" && request.type != "tcp" && request.type != "udp")
    return std::unexpected(Refusal{kCloseBadType, "type must be http, tcp or udp"});
  return request;
}

}  // namespace vexlin::server
