#pragma once

// WebSocket close frames as both programs speak them: the codes this system sends and what each
// means, which codes a peer may send, the payload both ways, and the texts in which a close
// reaches the user.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace vexlin::ws {

// The close codes this system sends.
enum class CloseCode : int {
  Normal = 1000,
  GoingAway = 1001,       // the server shuts down: the client reconnects
  ProtocolError = 1002,   // a frame that breaks the protocol
  NoStatus = 1005,        // a close frame without a code (never sent in one)
  InvalidPayload = 1007,  // a text message that is not UTF-8
  Revoked = 1008,         // policy violation: the access token was revoked
  MessageTooBig = 1009,
  TryAgainLater = 1013,  // the server could not keep its promise now: the client retries
  // The server closes with 4000-4003 to end a session for good: the client does not reconnect.
  Malformed = 4000,    // malformed open request
  BadType = 4001,      // type not http, tcp or udp
  NameRefused = 4002,  // name not valid, held by another tunnel or account, or released
  NoRoom = 4003,       // no free port, or one open tunnel too many for the account
};

constexpr int codeOf(CloseCode code) { return static_cast<int>(code); }

// A close with this code ends the client's session for good (4000-4003).
constexpr bool endsSession(int code) {
  return code >= codeOf(CloseCode::Malformed) && code <= codeOf(CloseCode::NoRoom);
}

// A close frame's reason holds at most 123 bytes; every reason the server sends is written to
// fit whole rather than cut.
inline constexpr std::size_t kMaxCloseReason = 123;

// A close code a peer may send: the assigned ones and the registered and private ranges
// (3000-4999); 1005, 1006, 1015 and every other code are a protocol fault.
bool validReceivedCloseCode(int code);

// A received close payload: the code and text, or the protocol fault ("bad close code N",
// "invalid utf8 payload in close frame"). Fewer than two bytes give code 1005 and no text.
std::expected<CloseInfo, std::string> parseClosePayload(std::string_view payload);

// The payload of a close frame: the code, most significant byte first, and the text, the whole
// cut to 125 bytes; empty for 1005 (no status).
std::string closePayload(int code, std::string_view text);

// "websocket: close <code>[ (<name>)][: <text>]".
std::string closeErrorText(int code, std::string_view text);

using vexlin::validUtf8;  // base/text.h: close reasons are UTF-8

// The close error: closeErrorText with the code and text attached.
Error closeError(int code, std::string text);

// An error that ends a connection with this close: the text is the reason sent.
Error closingError(CloseCode code, std::string reason);

}  // namespace vexlin::ws
