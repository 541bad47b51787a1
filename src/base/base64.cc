/*
 * Converts between bytes and Base64 text, three bytes to four characters, through one alphabet and
 * the reverse table built from it. Both directions gather a group in a 32-bit integer, first byte
 * highest, and cut it up by shifts. The encoder treats a short tail separately; the decoder checks
 * strictly and gives up at the first misplaced character.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace vexlin {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its six bits, or to -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Exact size, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the missing low bits being zero: "M" becomes "TQ==".
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int inGroup = 0;  // characters of the current 4-character group seen so far
  int padding = 0;  // "=" seen in the current group
  bool finished = false;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (finished) return std::nullopt;  // data after the padding
    if (ch == '=') {
      // Padding may only take the last one or two places of a group.
      if (inGroup < 2) return std::nullopt;
      ++padding;
      ++inGroup;
    } else {
      int v = kDecode[static_cast<unsigned char>(ch)];
      // A character after "=" within a group is refused, as in "TQ=A".
      if (v < 0 || padding > 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
      ++inGroup;
    }
    if (inGroup == 4) {
      // Moves the bits to where a full group has them: "TQ==" holds 12 bits, shifted by 12 to
      // 0x4D0000.
      group <<= 6 * padding;
      out.push_back(static_cast<char>(group >> 16 & 0xFF));
      if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
      if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
      finished = padding > 0;
      group = 0;
      inGroup = 0;
      padding = 0;
    }
  }
  // "TWE" ends here with three characters pending; empty text passes and gives an empty string.
  if (inGroup != 0) return std::nullopt;  // padding required
  return out;
}

}  // namespace vexlin
