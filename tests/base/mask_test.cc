#include "base/mask.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket/detail/mask.hpp>
#include <cstdint>
#include <vector>

namespace vexlin {
namespace {

namespace beast_mask = boost::beast::websocket::detail;

std::vector<std::uint8_t> bytePattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// WebSocket streams unmask through Beast's stateful key with our maskCopy: a payload taken in
// pieces of any size must come out as if unmasked byte by byte from its first byte.
TEST(Mask, BeastKeyCarriesAcrossPiecesOfEverySize) {
  const std::uint32_t key = 0x78563412;
  const std::uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
  const std::vector<std::uint8_t> source = bytePattern(200);
  for (std::size_t piece : {1, 2, 3, 5, 15, 16, 17, 33, 64, 199, 200}) {
    std::vector<std::uint8_t> data = source;
    beast_mask::prepared_key prepared;
    beast_mask::prepare_key(prepared, key);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      std::size_t n = std::min(piece, data.size() - at);
      beast_mask::mask_inplace(boost::asio::mutable_buffer(data.data() + at, n), prepared);
    }
    for (std::size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(source[i] ^ bytes[i % 4], data[i]) << "pieces of " << piece << ", byte " << i;
  }
}

TEST(Mask, InPlaceMatchesBytewiseAtEveryLength) {
  const std::array<std::uint8_t, 4> mask{0xa1, 0x00, 0xff, 0x5c};
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint8_t> data = bytePattern(n);
    maskCopy(data.data(), data.data(), n, mask);
    const std::vector<std::uint8_t> source = bytePattern(n);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(source[i] ^ mask[i % 4], data[i]) << n << " " << i;
  }
}

}  // namespace
}  // namespace vexlin
