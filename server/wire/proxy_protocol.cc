/*
 * Recognises, decodes and builds PROXY protocol headers. parseProxyHeader picks the version by the
 * first bytes and hands over to parseV1 or parseV2; each of them gives an error when the bytes
 * cannot become a header, an empty optional when more are needed, or the finished header.
 * readProxyHeader runs it again over everything gathered so far after each arrival, so the parsers
 * keep no state between calls. The encoders go the other way and first bring both addresses into
 * one family.
 */
#include "wire/proxy_protocol.h"

#include <array>
#include <boost/asio/read.hpp>
#include <cstdint>
#include <vector>

namespace vexlin::server {
namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view kV1Start = "PROXY ";
// The length is given because the signature holds a zero byte, at which a view made from the bare
// literal would end.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::size_t kV2Fixed = 16;  // the signature, version and command, family, length

// True when `bytes` and `start` agree as far as both go.
bool beginsLike(std::string_view bytes, std::string_view start) {
  // A short beginning counts as a match, "PRO" for "PROXY " for instance, so callers still have to
  // check that the whole start is there.
  std::size_t n = std::min(bytes.size(), start.size());
  return bytes.substr(0, n) == start.substr(0, n);
}

std::optional<std::uint16_t> portOf(std::string_view text) {
  // Five digits at most keep the sum far from overflowing: the largest is 99999, which the range
  // check below refuses. Leading zeros pass, so "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The text has to be of the family the protocol word named: an IPv6 address after TCP4 gives
// nothing.
std::optional<asio::ip::address> addressOf(std::string_view text, bool v6) {
  boost::system::error_code ec;
  std::string copy(text);
  if (!v6) {
    auto address = asio::ip::make_address_v4(copy, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(address);
  }
  if (copy.find('%') != std::string::npos) return std::nullopt;  // no zone on the wire
  auto address = asio::ip::make_address_v6(copy, ec);
  if (ec) return std::nullopt;
  return asio::ip::address(address);
}

Result<std::optional<ProxyHeader>> parseV1(std::string_view bytes) {
  // The line end has to lie wholly within the first 107 bytes: a carriage return at offset 105 is
  // the last that counts, giving a length of 107.
  std::size_t end = bytes.substr(0, kMaxProxyV1Bytes).find("\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= kMaxProxyV1Bytes) return fail("a PROXY line longer than 107 bytes");
    // With no CRLF in sight, a line feed here is a bare one, and no later byte can mend it;
    // without this the reader would wait for more.
    if (bytes.find('\n') != std::string_view::npos)
      return fail("a PROXY line ends without its carriage return");
    return std::nullopt;
  }
  // A line feed inside the line is refused as it is before the line has ended, however many
  // bytes came at once.
  if (bytes.substr(0, end).find('\n') != std::string_view::npos)
    return fail("a PROXY line ends without its carriage return");
  // The caller has matched the whole of kV1Start, which has no line end in it, so `end` is never
  // smaller than its size.
  std::string_view line = bytes.substr(kV1Start.size(), end - kV1Start.size());
  ProxyHeader header{.length = end + 2, .source = {}, .destination = {}};
  // What follows UNKNOWN means nothing.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return header;
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  // Runs while `at` is still equal to the size, so a trailing space yields one more, empty field:
  // "TCP4 a b 1 2 " has six and is refused. Two spaces in a row give an empty field as well, and
  // an empty line gives one, so fields[0] is always set.
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t space = std::min(line.find(' ', at), line.size());
    if (count == fields.size()) return fail("a PROXY line with too many fields");
    fields[count++] = line.substr(at, space - at);
    at = space + 1;
  }
  bool v6 = fields[0] == "TCP6";
  if (!v6 && fields[0] != "TCP4") return fail("a PROXY line of an unknown protocol");
  if (count != 5) return fail("a PROXY line without both addresses and ports");
  auto source = addressOf(fields[1], v6);
  auto destination = addressOf(fields[2], v6);
  auto sourcePort = portOf(fields[3]);
  auto destinationPort = portOf(fields[4]);
  if (!source || !destination) return fail("a PROXY line with a malformed address");
  if (!sourcePort || !destinationPort) return fail("a PROXY line with a malformed port");
  header.source = tcp::endpoint(*source, *sourcePort);
  header.destination = tcp::endpoint(*destination, *destinationPort);
  return header;
}

// Takes unsigned bytes, as a signed one above 0x7F would spread its sign over the result: 0x01
// 0xBB gives 443.
std::uint16_t bigEndian16(const unsigned char* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

Result<std::optional<ProxyHeader>> parseV2(std::string_view bytes) {
  // The length field is the end of this fixed part, so nothing can be decided about the size
  // before it is there.
  if (bytes.size() < kV2Fixed) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // One byte holds both: 0x21 is version 2 in the upper half and command 1 in the lower.
  if ((b[12] >> 4) != 2) return fail("a PROXY header of an unknown version");
  unsigned command = b[12] & 0x0F;
  if (command > 1) return fail("a PROXY header with an unknown command");
  unsigned family = b[13] >> 4;
  unsigned transport = b[13] & 0x0F;
  // Unspecified goes only with unspecified: 0x00 and 0x11 pass, 0x10 and 0x01 do not.
  if (family > 3 || transport > 2 || (family == 0) != (transport == 0))
    return fail("a PROXY header of an unknown address family");
  // The field counts only what follows the fixed part: a value of 12 makes a header of 28 bytes.
  // Anything behind the addresses is inside this length too, so it is taken off the connection
  // with the header.
  std::size_t length = kV2Fixed + bigEndian16(b + 14);
  if (bytes.size() < length) return std::nullopt;
  ProxyHeader header{.length = length, .source = {}, .destination = {}};
  // LOCAL: the balancer's own connection (a health check); the peer is who it says.
  if (command == 0) return header;
  const unsigned char* at = b + kV2Fixed;
  if (family == 1) {
    // Only a lower bound, since more data may follow the addresses. The 12 bytes are the source
    // and destination addresses of 4 each, then the two ports of 2 each.
    if (length - kV2Fixed < 12) return fail("a PROXY header too short for its addresses");
    asio::ip::address_v4::bytes_type source, destination;
    std::copy(at, at + 4, source.begin());
    std::copy(at + 4, at + 8, destination.begin());
    header.source = tcp::endpoint(asio::ip::address_v4(source), bigEndian16(at + 8));
    header.destination = tcp::endpoint(asio::ip::address_v4(destination), bigEndian16(at + 10));
  } else if (family == 2) {
    // The same order with addresses of 16 bytes: 16 + 16 + 2 + 2 is 36.
    if (length - kV2Fixed < 36) return fail("a PROXY header too short for its addresses");
    asio::ip::address_v6::bytes_type source, destination;
    std::copy(at, at + 16, source.begin());
    std::copy(at + 16, at + 32, destination.begin());
    header.source = tcp::endpoint(asio::ip::address_v6(source), bigEndian16(at + 32));
    header.destination = tcp::endpoint(asio::ip::address_v6(destination), bigEndian16(at + 34));
  }
  // Unix sockets and an unspecified family name nothing the server can use.
  return header;
}

asio::ip::address unmappedAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// Both ends in one family: IPv4 when both are, else IPv6 (an IPv4 end mapped).
std::pair<asio::ip::address, asio::ip::address> oneFamily(const tcp::endpoint& source,
                                                          const tcp::endpoint& destination) {
  asio::ip::address from = unmappedAddress(source.address());
  asio::ip::address to = unmappedAddress(destination.address());
  // A header names one family for both ends, so a mixed pair has to be raised to IPv6.
  if (from.is_v4() != to.is_v4()) {
    if (from.is_v4()) from = asio::ip::make_address_v6(asio::ip::v4_mapped, from.to_v4());
    if (to.is_v4()) to = asio::ip::make_address_v6(asio::ip::v4_mapped, to.to_v4());
  }
  return {from, to};
}

}  // namespace

Result<std::optional<ProxyHeader>> parseProxyHeader(std::string_view bytes) {
  // An empty view would agree with either start; it is simply too early to tell.
  if (bytes.empty()) return std::nullopt;
  // The first byte already chooses: "P" waits for version 1, a carriage return for version 2, and
  // a "G" is refused at once.
  if (beginsLike(bytes, kV1Start))
    return bytes.size() < kV1Start.size() ? std::nullopt : parseV1(bytes);
  if (beginsLike(bytes, kV2Signature))
    return bytes.size() < kV2Signature.size() ? std::nullopt : parseV2(bytes);
  return fail("not a PROXY protocol header");
}

std::string encodeProxyV1(const tcp::endpoint& source, const tcp::endpoint& destination) {
  auto [from, to] = oneFamily(source, destination);
  // oneFamily has made both ends alike, so `from` alone decides the protocol word.
  return std::string("PROXY ") + (from.is_v4() ? "TCP4 " : "TCP6 ") + from.to_string() + " " +
         to.to_string() + " " + std::to_string(source.port()) + " " +
         std::to_string(destination.port()) + "\r\n";
}

std::string encodeProxyV2(const tcp::endpoint& source, const tcp::endpoint& destination) {
  auto [from, to] = oneFamily(source, destination);
  std::string out(kV2Signature);
  bool v4 = from.is_v4();
  // What follows the fixed part, as parseV2 counts it: the two addresses and two ports, and no
  // further data.
  std::size_t length = v4 ? 12 : 36;
  out += static_cast<char>(0x21);              // version 2, PROXY
  out += static_cast<char>(v4 ? 0x11 : 0x21);  // TCP over IPv4 or IPv6
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  auto append = [&out](const auto& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  if (v4) {
    append(from.to_v4().to_bytes());
    append(to.to_v4().to_bytes());
  } else {
    append(from.to_v6().to_bytes());
    append(to.to_v6().to_bytes());
  }
  // The ports come after both addresses, source first and high byte first, as parseV2 reads them.
  for (std::uint16_t port : {source.port(), destination.port()}) {
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xFF);
  }
  return out;
}

Task<ProxyRead> readProxyHeader(tcp::socket& socket) {
  // Only bytes known to belong to the header are taken off the connection: each time, what has
  // arrived is looked at in place (peeked) and the header's part of it read.
  std::string taken;
  std::vector<char> seen(1024);
  for (;;) {
    auto [peekError, n] =
        co_await socket.async_receive(asio::buffer(seen), asio::socket_base::message_peek, kAwait);
    if (peekError || n == 0) co_return ProxyRead{};
    std::size_t before = taken.size();
    taken.append(seen.data(), n);
    auto parsed = parseProxyHeader(taken);
    if (!parsed) co_return ProxyRead{.whole = false, .bad = true, .source = {}};
    // What came in earlier rounds is off the socket already and is subtracted. For a header of 28
    // bytes, a first peek of 10 takes all 10; if the next shows 100, 18 are taken and 82 stay for
    // the next reader.
    std::size_t take = *parsed ? (*parsed)->length - before : n;
    taken.resize(before + take);
    // Peeking leaves the bytes in place, so they are now really read, over their own copy in
    // `seen`. Without this the next peek would show the same bytes again.
    auto [readError, m] = co_await asio::async_read(socket, asio::buffer(seen, take), kAwait);
    if (readError) co_return ProxyRead{};
    if (*parsed) {
      std::optional<tcp::endpoint> source = (*parsed)->source;
      // A visitor given in mapped form is handed on as plain IPv4.
      if (source) source = tcp::endpoint(unmappedAddress(source->address()), source->port());
      co_return ProxyRead{.whole = true, .bad = false, .source = source};
    }
  }
}

}  // namespace vexlin::server
