#include "base/mask.h"

#include <cstring>

namespace vexlin {

void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t size,
              std::array<std::uint8_t, 4> mask) {
  // The mask repeats every 4 bytes, so a word of it applies at every multiple of 8.
  std::uint8_t wide[8];
  for (int i = 0; i < 8; ++i) wide[i] = mask[i % 4];
  std::uint64_t word;
  std::memcpy(&word, wide, 8);
  std::size_t i = 0;
  // Two words at a time, as one vector register where the machine has them.
  using Pair = std::uint64_t __attribute__((vector_size(16)));
  const Pair pair = {word, word};
  for (; i + 16 <= size; i += 16) {
    Pair chunk;
    std::memcpy(&chunk, src + i, 16);
    chunk ^= pair;
    std::memcpy(dst + i, &chunk, 16);
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, src + i, 8);
    chunk ^= word;
    std::memcpy(dst + i, &chunk, 8);
  }
  for (; i < size; ++i) dst[i] = src[i] ^ mask[i % 4];
}

}  // namespace vexlin
