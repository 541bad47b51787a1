/*
 * Prepares and checks a WebSocket opening handshake as plain text, leaving the sending to the
 * caller. parseWsUrl splits the URL, and its target goes into upgradeRequest together with a key
 * from newKey. The caller must hold on to that key, because answerAccepts needs it again to work
 * out, through acceptKey, the reply it expects.
 */
#include "net/handshake.h"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/beast/version.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cstdint>

#include "base/base64.h"
#include "base/text.h"
#include "net/random.h"

namespace vexlin::ws {

namespace {

// True if any field named name holds token in its comma-separated list.
bool hasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [key, value] : headers) {
    if (!equalsIgnoringCase(key, name)) continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      // On the last item comma is npos, and substr then takes all that is left, so a list without
      // commas is tested as one token.
      if (equalsIgnoringCase(trimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

Result<WsTarget> parseWsUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  WsTarget target;
  std::string scheme = asciiLower(u.scheme());
  if (scheme == "wss") {
    target.tls = true;
  } else if (scheme != "ws") {
    return fail("malformed ws or wss URL");
  }
  target.host = u.host_address();
  if (target.host.empty()) return fail("malformed ws or wss URL");
  // A colon with nothing after it counts as no port, so the scheme's default applies.
  target.port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                                  : std::string(target.tls ? "443" : "80");
  target.hostHeader = u.encoded_host_and_port();
  // Path and query stay percent-encoded, since they go into the request line unchanged. A fragment
  // is not copied.
  target.requestTarget = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    target.requestTarget += '?';
    target.requestTarget += u.encoded_query();
  }
  return target;
}

std::string upgradeRequest(const WsTarget& target, const Headers& extra, std::string_view key) {
  Headers headers = extra;
  headers.emplace_back("Connection", "Upgrade");
  headers.emplace_back("Sec-WebSocket-Key", std::string(key));
  headers.emplace_back("Sec-WebSocket-Version", "13");
  headers.emplace_back("Upgrade", "websocket");
  // The sort is stable, so fields with equal names keep their order and a caller's own come before
  // those added here. Byte order puts capitals before small letters.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string request = "GET " + target.requestTarget + " HTTP/1.1\r\n";
  request += "Host: " + target.hostHeader + "\r\n";
  request += "User-Agent: " BOOST_BEAST_VERSION_STRING "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  return request;
}

std::string acceptKey(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Sixteen bytes become 24 Base64 characters, the last two of them padding.
std::string newKey() {
  // Only a nonce the server must echo transformed, never a secret (net/random.h).
  std::uint64_t bytes[2] = {net::nextRandom(), net::nextRandom()};
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool answerAccepts(int status, const Headers& headers, std::string_view key) {
  if (status != 101) return false;
  if (!hasToken(headers, "Upgrade", "websocket")) return false;
  if (!hasToken(headers, "Connection", "upgrade")) return false;
  const std::string expected = acceptKey(key);
  for (const auto& [name, value] : headers) {
    // The first such field decides, even if a later one would match. Values are compared exactly,
    // since letter case carries meaning in Base64.
    if (equalsIgnoringCase(name, "Sec-WebSocket-Accept")) return value == expected;
  }
  return false;
}

}  // namespace vexlin::ws
