/*
 * Checks the functions that read and write WebSocket frame bytes, with no connection involved.
 * Several tests walk a table of raw bytes and expected results; others compare two routes to the
 * same answer, such as writing a header and parsing it back. headerSize is asked how far a header
 * reaches before parseHeader takes its fields out. Close frames are covered from three sides: the
 * payload as received, the payload as sent, and the error built from a code and a text.
 */
#include "net/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexlin::ws {
namespace {

// byte0 holds FIN (0x80), the RSV bits (0x40, 0x20, 0x10) and the opcode; byte1 holds MASK (0x80)
// and a 7-bit length. So 0x78 0xff is FIN clear, three RSV bits, opcode 8, MASK set and length
// 127: six faults, joined in a fixed order.
TEST(FrameHeader, FaultsAreNamedInOrderAndJoined) {
  struct Case {
    std::uint8_t byte0, byte1;
    // True while a fragmented message is open. It decides the data opcodes: 0x80 passes when true
    // and is a fault when false, 0x82 the reverse. A ping passes either way.
    bool inProgress;
    // Empty for a valid header. A reserved opcode is not also held to the FIN rule for control
    // frames: 0x4c is opcode 12 with FIN clear, yet no FIN fault is expected.
    const char* faults;
  } cases[] = {
      {0x81, 0x05, false, ""},  // final text
      {0x01, 0x05, false, ""},  // first fragment
      {0x80, 0x05, true, ""},   // last continuation
      {0x89, 0x7d, false, ""},  // ping of 125 bytes
      {0x89, 0x7d, true, ""},   // control inside a message
      {0xc1, 0x00, false, "RSV1 set"},
      {0xa1, 0x00, false, "RSV2 set"},
      {0x91, 0x00, false, "RSV3 set"},
      {0xf1, 0x00, false, "RSV1 set, RSV2 set, RSV3 set"},
      {0x80, 0x00, false, "continuation after FIN"},
      {0x82, 0x00, true, "data before FIN"},
      {0x81, 0x00, true, "data before FIN"},
      {0x83, 0x00, false, "bad opcode 3"},
      {0x87, 0x00, false, "bad opcode 7"},
      {0x8b, 0x00, false, "bad opcode 11"},
      {0x8f, 0x00, false, "bad opcode 15"},
      {0x89, 0x7e, false, "len > 125 for control"},
      {0x08, 0x00, false, "FIN not set on control"},
      {0x0a, 0x7f, false, "len > 125 for control, FIN not set on control"},
      {0x82, 0x80, false, "bad MASK"},
      {0xf0, 0x80, false, "RSV1 set, RSV2 set, RSV3 set, continuation after FIN, bad MASK"},
      {0x4c, 0x85, false, "RSV1 set, bad opcode 12, bad MASK"},
      {0x78, 0xff, true,
       "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
  };
  for (const auto& c : cases) {
    // The int casts matter because a std::uint8_t would be streamed as a character.
    EXPECT_EQ(headerFaults(c.byte0, c.byte1, c.inProgress), c.faults)
        << std::hex << int(c.byte0) << " " << int(c.byte1) << " " << c.inProgress;
  }
}

// A 7-bit length of 126 or 127 announces a big-endian length in the next two or eight bytes. So 7e
// 00 7e means 126, and the eight bytes ending in 01 00 00 mean 65536, in a header of 2 + 8 bytes.
TEST(FrameHeader, LengthFormsAndMaskParse) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t size;
    std::uint64_t length;
  } cases[] = {
      {{0x82, 0x7d}, 2, 125},
      {{0x82, 0x7e, 0x00, 0x7e}, 4, 126},
      {{0x82, 0x7e, 0xff, 0xff}, 4, 65535},
      {{0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}, 10, 65536},
      {{0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}, 10, 1ull << 63},
  };
  for (const auto& c : cases) {
    // parseHeader gets a bare pointer without a length, so the size must agree with the row's
    // bytes before it is called.
    ASSERT_EQ(headerSize(c.bytes[0], c.bytes[1]), c.size);
    FrameHeader h = parseHeader(c.bytes.data());
    EXPECT_EQ(h.length, c.length);
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.opcode, kBinary);
  }
}

TEST(FrameHeader, ClientHeaderRoundTripsThroughTheParser) {
  const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  // The values sit on both sides of each change of length form: 125 and 126, 65535 and 65536.
  for (std::uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    std::uint8_t out[kMaxHeaderSize];
    // Tying FIN to the parity of the length exercises both values without a second loop: 125 goes
    // out with FIN clear, 126 with it set.
    const std::size_t size = writeClientHeader(out, length % 2 == 0, kText, length, mask);
    // The four mask bytes count as header here, so the three length forms take 6, 8 and 14 bytes.
    ASSERT_EQ(size, headerSize(out[0], out[1])) << length;
    FrameHeader h = parseHeader(out);
    EXPECT_EQ(h.length, length);
    EXPECT_EQ(h.fin, length % 2 == 0);
    EXPECT_EQ(h.opcode, kText);
    EXPECT_TRUE(h.masked);
    EXPECT_EQ(h.mask, mask);
  }
}

TEST(FrameMask, WordAtATimeMatchesBytewiseAtEveryLength) {
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  // 67 is 8 * 8 + 3, so the lengths 0 to 67 include every possible tail after whole words of four
  // or eight bytes.
  std::vector<std::uint8_t> source(67);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t n = 0; n <= source.size(); ++n) {
    std::vector<std::uint8_t> out(n);
    // The first round passes n = 0, which must write nothing.
    maskCopy(out.data(), source.data(), n, mask);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], source[i] ^ mask[i % 4]) << n << " " << i;
    }
  }
}

// The refused rows are sequences cut short, overlong forms (c0 af and e0 80 af both spell '/'), a
// surrogate (ed a0 80), a value just above U+10FFFF (f4 90 80 80), and bytes that cannot start a
// character.
TEST(FrameUtf8, Validation) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xff", false},
      {"\x80", false},
      {"a\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.text), c.valid) << c.text;
}

// The first two bytes are the code, high byte first: 03 e8 is 1000. Fewer than two bytes yield
// 1005, while a peer that actually sends 1005 is at fault. The rows at 2999, 3000, 4999 and 5000
// pin both ends of the accepted upper range.
TEST(ClosePayload, CodesAndTextsAreCheckedOnReceipt) {
  struct Case {
    std::string payload;
    int code;  // 0: a fault
    const char* textOrFault;
  } cases[] = {
      {"", 1005, ""},
      {"\x03", 1005, ""},
      {std::string("\x03\xe8", 2), 1000, ""},
      {"\x03\xe9going", 1001, "going"},
      {std::string("\x03\xeb", 2), 1003, ""},
      {std::string("\x03\xec", 2), 0, "bad close code 1004"},
      {std::string("\x03\xed", 2), 0, "bad close code 1005"},
      {std::string("\x03\xee", 2), 0, "bad close code 1006"},
      {std::string("\x03\xef", 2), 1007, ""},
      {std::string("\x03\xf5", 2), 1013, ""},
      {std::string("\x03\xf6", 2), 0, "bad close code 1014"},
      {std::string("\x03\xf7", 2), 0, "bad close code 1015"},
      {std::string("\x07\xd0", 2), 0, "bad close code 2000"},
      {std::string("\x0b\xb7", 2), 0, "bad close code 2999"},
      {std::string("\x0b\xb8", 2), 3000, ""},
      {"\x0f\xa1x", 4001, "x"},
      {std::string("\x13\x87", 2), 4999, ""},
      {std::string("\x13\x88", 2), 0, "bad close code 5000"},
      {std::string("\x00\x00", 2), 0, "bad close code 0"},
      {"\x03\xe8\xff", 0, "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    auto result = parseClosePayload(c.payload);
    if (c.code == 0) {
      ASSERT_FALSE(result) << c.textOrFault;
      EXPECT_EQ(result.error(), c.textOrFault);
    } else {
      ASSERT_TRUE(result) << c.code;
      EXPECT_EQ(result->code, c.code);
      EXPECT_EQ(result->text, c.textOrFault);
    }
  }
}

TEST(ClosePayload, SentPayloadIsCodeAndTextCutTo125Bytes) {
  EXPECT_EQ(closePayload(1005, "ignored"), "");
  EXPECT_EQ(closePayload(1000, ""), std::string("\x03\xe8", 2));
  // The literal is split because a hex escape takes in every hex digit that follows, and "bad"
  // consists of hex digits.
  EXPECT_EQ(closePayload(1002, "bad MASK"),
            "\x03\xea"
            "bad MASK");
  // A control frame carries at most 125 bytes; the code uses two, which leaves 123 of the 200
  // characters.
  const std::string payload = closePayload(1002, std::string(200, 'r'));
  EXPECT_EQ(payload.size(), 125u);
  EXPECT_EQ(payload, "\x03\xea" + std::string(123, 'r'));
}

// A code without a name, such as 1012, gets no parentheses, and an empty text gets no colon.
TEST(CloseError, TextFormNamesTheCodesOfTheTable) {
  struct Case {
    int code;
    const char* text;
    const char* expected;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},
      {1013, "later", "websocket: close 1013: later"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {3000, "", "websocket: close 3000"},
      {4000, "", "websocket: close 4000"},
      {4001, "x", "websocket: close 4001: x"},
      {4002, "x", "websocket: close 4002: x"},
  };
  for (const auto& c : cases) {
    Error error = closeError(c.code, c.text);
    EXPECT_EQ(error.message(), c.expected);
    // The code and text stay readable as values, so callers need not parse the message.
    ASSERT_TRUE(error.close());
    EXPECT_EQ(error.close()->code, c.code);
    EXPECT_EQ(error.close()->text, c.text);
  }
}

}  // namespace
}  // namespace vexlin::ws
