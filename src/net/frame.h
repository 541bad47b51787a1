#pragma once

// WebSocket frames without any I/O: header parsing and validation, client frame headers,
// masking. What close frames carry is net/close.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mask.h"
#include "net/close.h"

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

}  // namespace vexlin::ws
