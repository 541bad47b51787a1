#pragma once

// WebSocket frames without any I/O: header parsing and validation, client frame headers,
// masking, close payloads and the texts in which close frames reach the user.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mask.h"

namespace vexlin::ws {

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxHeaderSize = 14;  // 2 + 8 bytes of length + 4 of mask

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;  // may have its top bit set: the caller refuses such frames
  std::array<std::uint8_t, 4> mask{};
};

inline bool isControl(std::uint8_t opcode) { return opcode >= 8; }

// Every fault of a server frame that its first two bytes show, in this order, joined with ", ":
// "RSV1 set", "RSV2 set", "RSV3 set", "continuation after FIN" / "data before FIN" /
// "bad opcode N" / "len > 125 for control", "FIN not set on control", then "bad MASK".
// messageInProgress: a fragmented data message has started and its final frame not yet come.
// Empty when the header is sound.
std::string headerFaults(std::uint8_t byte0, std::uint8_t byte1, bool messageInProgress);

// The size of the whole header whose first two bytes these are.
std::size_t headerSize(std::uint8_t byte0, std::uint8_t byte1);

// Parses a whole header; bytes holds at least headerSize(bytes[0], bytes[1]) bytes.
FrameHeader parseHeader(const std::uint8_t* bytes);

// Writes a masked client frame header into out (room for kMaxHeaderSize); returns its size.
std::size_t writeClientHeader(std::uint8_t* out, bool fin, std::uint8_t opcode,
                              std::uint64_t length, std::array<std::uint8_t, 4> mask);

using vexlin::maskCopy;  // base/mask.h

// A close code a peer may send: the assigned ones and the registered and private ranges
// (3000-4999); 1005, 1006, 1015 and every other code are a protocol fault.
bool validReceivedCloseCode(int code);

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool validUtf8(std::string_view text);

// A received close payload: the code and text, or the protocol fault ("bad close code N",
// "invalid utf8 payload in close frame"). Fewer than two bytes give code 1005 and no text.
std::expected<CloseInfo, std::string> parseClosePayload(std::string_view payload);

// The payload of a close frame the client sends: the code, most significant byte first, and the
// text, the whole cut to 125 bytes; empty for 1005 (no status).
std::string closePayload(int code, std::string_view text);

// "websocket: close <code>[ (<name>)][: <text>]".
std::string closeErrorText(int code, std::string_view text);

// The close error: closeErrorText with the code and text attached.
Error closeError(int code, std::string text);

}  // namespace vexlin::ws
