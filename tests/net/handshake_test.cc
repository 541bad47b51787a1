/*
 * Checks the opening handshake as plain data, without a socket: a URL is split into its parts,
 * those parts and a key become the request text, and the server's status and headers are judged
 * against the same key. The key links the last two steps, since the accept value is derived from
 * it.
 */
#include "net/handshake.h"

#include <gtest/gtest.h>

#include <boost/beast/version.hpp>

namespace vexlin::ws {
namespace {

// The port defaults by scheme, but hostHeader repeats only what the URL spelled out: "[::1]:80"
// keeps its port although 80 is the default. Brackets are dropped from host and kept in
// hostHeader. An empty path becomes "/", and escapes such as %3F stay encoded.
TEST(WsUrl, PartsOfTheUrl) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"wss://host/_control", true, "host", "443", "host", "/_control"},
      {"ws://127.0.0.1:3000/_data/s1", false, "127.0.0.1", "3000", "127.0.0.1:3000", "/_data/s1"},
      {"WSS://Host:8443/_data/a%3Fb", true, "Host", "8443", "Host:8443", "/_data/a%3Fb"},
      {"ws://[::1]:80/x?y=1", false, "::1", "80", "[::1]:80", "/x?y=1"},
      {"ws://[::1]", false, "::1", "80", "[::1]", "/"},
  };
  for (const auto& c : cases) {
    auto target = parseWsUrl(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error().message();
    EXPECT_EQ(target->tls, c.tls) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(target->requestTarget, c.target) << c.url;
  }
  EXPECT_FALSE(parseWsUrl("http://host/x"));
  EXPECT_FALSE(parseWsUrl("not a url"));
}

// The caller's headers go between User-Agent and Connection. The whole text is compared, so a
// moved or added header fails.
TEST(UpgradeRequest, BytesInTheirFixedOrder) {
  auto target = parseWsUrl("wss://tunnel.example.com/_data/s%20x");
  ASSERT_TRUE(target);
  const std::string request =
      upgradeRequest(*target, {{"Authorization", "Bearer tok"}}, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(request,
            "GET /_data/s%20x HTTP/1.1\r\n"
            "Host: tunnel.example.com\r\n"
            "User-Agent: " BOOST_BEAST_VERSION_STRING
            "\r\n"
            "Authorization: Bearer tok\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

TEST(UpgradeRequest, KeysAreFreshSixteenByteBase64) {
  const std::string a = newKey();
  const std::string b = newKey();
  // Sixteen bytes make five groups of three and one byte left over: six groups of four characters,
  // the last ending in "==".
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_NE(a, b);
}

TEST(UpgradeAnswer, AcceptedOnlyWithStatusTokensAndKey) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // RFC 6455's example
  EXPECT_EQ(acceptKey(key), accept);
  // The accepted rows vary what must not matter: letter case, a token inside a comma list, a
  // repeated header and surrounding spaces. Each refused row spoils one thing; "websocketx" shows
  // that tokens are compared whole.
  struct Case {
    int status;
    Headers headers;
    bool accepted;
  } cases[] = {
      {101,
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}},
       true},
      {101,
       {{"upgrade", "WebSocket"},
        {"connection", "keep-alive, upgrade"},
        {"sec-websocket-accept", accept}},
       true},
      {101,
       {{"Upgrade", "h2c"},
        {"Upgrade", " websocket "},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Accept", accept}},
       true},
      {200,
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}},
       false},
      {101, {{"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}}, false},
      {101,
       {{"Upgrade", "websocket"}, {"Connection", "close"}, {"Sec-WebSocket-Accept", accept}},
       false},
      {101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, false},
      {101,
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", "x"}},
       false},
      {101,
       {{"Upgrade", "websocketx"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}},
       false},
  };
  // The index identifies the row on failure, as several rows share a status.
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(answerAccepts(c.status, c.headers, key), c.accepted) << "case " << i;
    ++i;
  }
}

}  // namespace
}  // namespace vexlin::ws
