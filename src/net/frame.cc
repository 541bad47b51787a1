/*
 * Reads the headers of server frames and writes those of client frames, working on raw bytes with
 * no stored state. The first two bytes are enough to start: headerFaults judges them, and
 * headerSize tells how many bytes must be there before parseHeader may run. parseHeader refuses
 * nothing itself, so a caller that wants sound frames has to consult headerFaults.
 * writeClientHeader sets the mask bit on every header it builds.
 */
#include "net/frame.h"

#include <cstring>

#include "base/text.h"

namespace vexlin::ws {

namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kRsv1Bit = 0x40;
constexpr std::uint8_t kRsv2Bit = 0x20;
constexpr std::uint8_t kRsv3Bit = 0x10;
constexpr std::uint8_t kMaskBit = 0x80;

void addFault(std::string& faults, std::string_view fault) {
  if (!faults.empty()) faults += ", ";
  faults += fault;
}

}  // namespace

std::string headerFaults(std::uint8_t byte0, std::uint8_t byte1, bool messageInProgress) {
  std::string faults;
  if (byte0 & kRsv1Bit) addFault(faults, "RSV1 set");
  if (byte0 & kRsv2Bit) addFault(faults, "RSV2 set");
  if (byte0 & kRsv3Bit) addFault(faults, "RSV3 set");
  const std::uint8_t opcode = byte0 & 0x0f;
  switch (opcode) {
    case kContinuation:
      if (!messageInProgress) addFault(faults, "continuation after FIN");
      break;
    case kText:
    case kBinary:
      if (messageInProgress) addFault(faults, "data before FIN");
      break;
    case kClose:
    case kPing:
    case kPong:
      // The seven length bits are compared as they stand. The codes 126 and 127, which announce a
      // longer length field, also exceed 125, so no further bytes are needed to judge a control
      // frame.
      if ((byte1 & 0x7f) > kMaxControlPayload) addFault(faults, "len > 125 for control");
      if (!(byte0 & kFinBit)) addFault(faults, "FIN not set on control");
      break;
    default:
      addFault(faults, "bad opcode " + std::to_string(opcode));
  }
  if (byte1 & kMaskBit) addFault(faults, "bad MASK");
  return faults;
}

// For byte1 = 0xFE the mask bit is set and the length code is 126, which gives 2 + 2 + 4 = 8
// bytes.
std::size_t headerSize(std::uint8_t /*byte0*/, std::uint8_t byte1) {
  std::size_t size = 2;
  const std::uint8_t len = byte1 & 0x7f;
  if (len == 126) size += 2;
  if (len == 127) size += 8;
  if (byte1 & kMaskBit) size += 4;
  return size;
}

FrameHeader parseHeader(const std::uint8_t* bytes) {
  FrameHeader h;
  h.fin = (bytes[0] & kFinBit) != 0;
  h.opcode = bytes[0] & 0x0f;
  h.masked = (bytes[1] & kMaskBit) != 0;
  const std::uint8_t len = bytes[1] & 0x7f;
  const std::uint8_t* p = bytes + 2;
  if (len == 126) {
    h.length = (std::uint64_t{p[0]} << 8) | p[1];
    p += 2;
  } else if (len == 127) {
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[i];
    p += 8;
  } else {
    h.length = len;
  }
  if (h.masked) std::memcpy(h.mask.data(), p, 4);
  return h;
}

std::size_t writeClientHeader(std::uint8_t* out, bool fin, std::uint8_t opcode,
                              std::uint64_t length, std::array<std::uint8_t, 4> mask) {
  out[0] = static_cast<std::uint8_t>((fin ? kFinBit : 0) | opcode);
  std::size_t size = 2;
  // The shortest form is chosen: 125 fits the second byte, 126 needs two more bytes because 126
  // and 127 are codes there, and 65536 needs eight.
  if (length <= 125) {
    out[1] = static_cast<std::uint8_t>(kMaskBit | length);
  } else if (length <= 0xffff) {
    out[1] = kMaskBit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    size = 4;
  } else {
    out[1] = kMaskBit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    size = 10;
  }
  std::memcpy(out + size, mask.data(), 4);
  return size + 4;
}

}  // namespace vexlin::ws
