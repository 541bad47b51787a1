/*
 * Converts WebSocket close frames between wire bytes and CloseInfo, and wraps them in errors.
 * Incoming bytes pass through parseClosePayload, which checks the code before the text;
 * closePayload builds outgoing bytes and checks neither. closeError and closingError attach the
 * same kind of CloseInfo, but the first shows a full description and the second the bare reason.
 */
#include "net/close.h"

#include "base/text.h"

namespace vexlin::ws {
namespace {

const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    case 1015:
      return " (TLS handshake error)";
    // Codes without a name add nothing, so 4000 reads "websocket: close 4000".
    default:
      return "";
  }
}

}  // namespace

bool validReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::expected<CloseInfo, std::string> parseClosePayload(std::string_view payload) {
  if (payload.size() < 2) return CloseInfo{1005, ""};
  // The casts keep bytes above 0x7f from turning negative where char is signed: 0x03 0xE8 gives 3
  // * 256 + 232 = 1000.
  const int code =
      (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  if (!validReceivedCloseCode(code)) {
    return std::unexpected("bad close code " + std::to_string(code));
  }
  std::string_view text = payload.substr(2);
  if (!validUtf8(text)) return std::unexpected(std::string("invalid utf8 payload in close frame"));
  return CloseInfo{code, std::string(text)};
}

std::string closePayload(int code, std::string_view text) {
  // parseClosePayload reads this empty payload back as 1005.
  if (code == 1005) return {};
  std::string payload;
  payload.reserve(2 + text.size());
  payload += static_cast<char>((code >> 8) & 0xff);
  payload += static_cast<char>(code & 0xff);
  payload += text;
  if (payload.size() > 125) payload.resize(125);  // what a control frame holds
  return payload;
}

std::string closeErrorText(int code, std::string_view text) {
  std::string out = "websocket: close " + std::to_string(code) + closeCodeName(code);
  if (!text.empty()) {
    out += ": ";
    out += text;
  }
  return out;
}

Error closeError(int code, std::string text) {
  Error error(closeErrorText(code, text));
  // The text is moved only here, after closeErrorText has read it.
  error.withClose(CloseInfo{code, std::move(text)});
  return error;
}

Error closingError(CloseCode code, std::string reason) {
  Error error(reason);
  error.withClose(CloseInfo{codeOf(code), std::move(reason)});
  return error;
}

}  // namespace vexlin::ws
