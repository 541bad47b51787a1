#pragma once

// The XOR mask of WebSocket frames, shared by the client's frames and the server's.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexlin {

// dst[i] = src[i] ^ mask[i % 4], sixteen bytes at a time. dst and src may be the same.
void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t size,
              std::array<std::uint8_t, 4> mask);

}  // namespace vexlin
