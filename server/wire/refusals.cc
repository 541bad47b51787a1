/*
 * Keeps close reasons within ws::kMaxCloseReason bytes by putting a shorter sentence in place of
 * one that is too long.
 */
#include "wire/refusals.h"

namespace vexlin::server {

std::string closeReason(const Error& refusal) {
  const CloseInfo close = refusal.close().value_or(CloseInfo{0, refusal.message()});
  if (close.text.size() <= ws::kMaxCloseReason) return close.text;
  switch (static_cast<ws::CloseCode>(close.code)) {
    case ws::CloseCode::Malformed:
      return "malformed open request";
    case ws::CloseCode::BadType:
      return "type must be http, tcp or udp";
    case ws::CloseCode::NameRefused:
      return "name refused";
    case ws::CloseCode::NoRoom:
      return "no room for this tunnel on the server";
    default:
      return "connection closed by the server";
  }
}

std::string nameSentence(std::string_view name, std::string_view rest) {
  bool printable = !name.empty();
  // Holds whether char is signed or not: a byte above 0x7F fails one bound or the other. Quotes
  // and backslashes are kept out so that the quoted name ends where it seems to.
  for (char c : name) printable = printable && c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  std::string quoted = "name \"" + std::string(name) + "\" " + std::string(rest);
  if (printable && quoted.size() <= ws::kMaxCloseReason) return quoted;
  return "name " + std::string(rest);
}

}  // namespace vexlin::server
