// The PROXY protocol header a balancer in front sends: what the parser takes from versions 1 and
// 2, what it refuses, and that the encoder's headers read back.
#include "wire/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlin::test {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// Version 2: signature, version and command, family, length, then `body`.
std::string v2(int command, int family, const std::string& body) {
  return kSignature +
         bytes({command, family, static_cast<int>(body.size() >> 8),
                static_cast<int>(body.size() & 0xFF)}) +
         body;
}

const std::string kV2Tcp4Body = bytes({203, 0, 113, 7, 10, 0, 0, 1, 0x1F, 0x90, 0x00, 0x50});
const std::string kV6Source = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
const std::string kV6Destination = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(ProxyProtocolTest, ReadsTheVisitorsAddressAndLeavesWhatFollows) {
  const std::string after = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string header;
    const char* source;  // "" when the header names none
    std::uint16_t port;
  } cases[] = {
      {"v1 tcp4", "PROXY TCP4 203.0.113.7 10.0.0.1 8080 80\r\n", "203.0.113.7", 8080},
      {"v1 tcp6", "PROXY TCP6 2001:db8::7 ::1 65535 443\r\n", "2001:db8::7", 65535},
      {"v1 unknown", "PROXY UNKNOWN\r\n", "", 0},
      {"v1 unknown with addresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2 and more\r\n", "", 0},
      {"v1 of 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", "", 0},
      {"v1 at its longest",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "65535 65535\r\n",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v2 tcp4", v2(0x21, 0x11, kV2Tcp4Body), "203.0.113.7", 8080},
      {"v2 tcp4 with TLVs", v2(0x21, 0x11, kV2Tcp4Body + bytes({0x04, 0, 2, 'h', 'i'})),
       "203.0.113.7", 8080},
      {"v2 tcp6", v2(0x21, 0x21, kV6Source + kV6Destination + bytes({0x30, 0x39, 0x01, 0xBB})),
       "2001:db8::7", 12345},
      {"v2 local", v2(0x20, 0x00, ""), "", 0},
      {"v2 local with addresses", v2(0x20, 0x11, kV2Tcp4Body), "", 0},
      {"v2 unix", v2(0x21, 0x31, std::string(216, 'u')), "", 0},
      {"v2 unspecified", v2(0x21, 0x00, ""), "", 0},
  };
  for (const Case& c : cases) {
    std::string input = c.header + after;
    auto parsed = server::parseProxyHeader(input);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    ASSERT_TRUE(*parsed) << c.name;
    const server::ProxyHeader& header = **parsed;
    EXPECT_EQ(c.header.size(), header.length) << c.name;
    EXPECT_EQ(after, input.substr(header.length)) << c.name;
    if (*c.source == '\0') {
      EXPECT_FALSE(header.source) << c.name;
    } else {
      ASSERT_TRUE(header.source) << c.name;
      EXPECT_EQ(tcp::endpoint(make_address(c.source), c.port), *header.source) << c.name;
    }
    // Every beginning of it asks for more.
    for (std::size_t n = 1; n < c.header.size(); ++n) {
      auto part = server::parseProxyHeader(std::string_view(c.header).substr(0, n));
      ASSERT_TRUE(part) << c.name << " at " << n << ": " << part.error().message();
      EXPECT_FALSE(*part) << c.name << " at " << n;
    }
  }
}

TEST(ProxyProtocolTest, RefusesWhatIsNoHeader) {
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "not a PROXY protocol header"},
      {"PROXX TCP4", "not a PROXY protocol header"},
      {"\r\n\r\nX", "not a PROXY protocol header"},
      {"PROXY TCP4 " + std::string(100, '1'), "a PROXY line longer than 107 bytes"},
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", "a PROXY line longer than 107 bytes"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "a PROXY line ends without its carriage return"},
      // Refused whether the line's end has come or not.
      {"PROXY UNKNOWN a\nb\r\n", "a PROXY line ends without its carriage return"},
      {"PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "a PROXY line of an unknown protocol"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "a PROXY line without both addresses and ports"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "a PROXY line with too many fields"},
      {"PROXY TCP4 ::1 5.6.7.8 1 2\r\n", "a PROXY line with a malformed address"},
      {"PROXY TCP6 1.2.3.4 ::1 1 2\r\n", "a PROXY line with a malformed address"},
      {"PROXY TCP6 fe80::1%lo ::1 1 2\r\n", "a PROXY line with a malformed address"},
      {"PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", "a PROXY line with too many fields"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "a PROXY line with a malformed port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", "a PROXY line with a malformed port"},
      {v2(0x11, 0x11, kV2Tcp4Body), "a PROXY header of an unknown version"},
      {v2(0x22, 0x11, kV2Tcp4Body), "a PROXY header with an unknown command"},
      {v2(0x21, 0x41, kV2Tcp4Body), "a PROXY header of an unknown address family"},
      {v2(0x21, 0x13, kV2Tcp4Body), "a PROXY header of an unknown address family"},
      {v2(0x21, 0x11, kV2Tcp4Body.substr(0, 11)), "a PROXY header too short for its addresses"},
      {v2(0x21, 0x21, kV6Source + kV6Destination), "a PROXY header too short for its addresses"},
  };
  for (const Case& c : cases) {
    auto parsed = server::parseProxyHeader(c.bytes);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(c.error, parsed.error().message());
  }
}

TEST(ProxyProtocolTest, EncodedHeadersReadBack) {
  struct Case {
    tcp::endpoint source, destination;
    const char* v1;
    tcp::endpoint read;  // what the parser gives back
  } cases[] = {
      {{make_address("203.0.113.7"), 40000},
       {make_address("10.0.0.1"), 3000},
       "PROXY TCP4 203.0.113.7 10.0.0.1 40000 3000\r\n",
       {make_address("203.0.113.7"), 40000}},
      {{make_address("2001:db8::7"), 1},
       {make_address("::1"), 65535},
       "PROXY TCP6 2001:db8::7 ::1 1 65535\r\n",
       {make_address("2001:db8::7"), 1}},
      // An IPv4 visitor on a dual-stack listener is given as IPv4.
      {{make_address("::ffff:192.0.2.1"), 5},
       {make_address("::ffff:127.0.0.1"), 6},
       "PROXY TCP4 192.0.2.1 127.0.0.1 5 6\r\n",
       {make_address("192.0.2.1"), 5}},
      // Mixed families travel as IPv6.
      {{make_address("192.0.2.1"), 5},
       {make_address("::1"), 6},
       "PROXY TCP6 ::ffff:192.0.2.1 ::1 5 6\r\n",
       {make_address("::ffff:192.0.2.1"), 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v1, server::encodeProxyV1(c.source, c.destination));
    for (const std::string& encoded : {server::encodeProxyV1(c.source, c.destination),
                                       server::encodeProxyV2(c.source, c.destination)}) {
      auto parsed = server::parseProxyHeader(encoded);
      ASSERT_TRUE(parsed && *parsed) << c.v1;
      EXPECT_EQ(encoded.size(), (*parsed)->length) << c.v1;
      EXPECT_EQ(c.read, (*parsed)->source) << c.v1;
    }
  }
  EXPECT_EQ(v2(0x21, 0x11, kV2Tcp4Body), server::encodeProxyV2({make_address("203.0.113.7"), 8080},
                                                               {make_address("10.0.0.1"), 80}));
}

}  // namespace
}  // namespace vexlin::test
