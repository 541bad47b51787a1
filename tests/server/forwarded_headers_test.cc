// The forwarding headers each routed request head carries to the local service: what is added,
// what a visitor's own are replaced with, how a trusted proxy's chain goes on, and that no other
// byte of the head changes.
#include "wire/forwarded_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/exchange_follower.h"

namespace vexlin::test {
namespace {

using boost::asio::ip::make_address;

// For an untrusted visitor every line of the four names is dropped, in any case, and one fresh set
// goes in before the blank line. For a trusted proxy each name is handled on its own: the chains
// grow at their last line, a proto or host already there stays, and what is missing is added.
TEST(ForwardedHeadersTest, ReplacesTheVisitorsOwnOrExtendsATrustedProxysChain) {
  const std::string line = "GET /p?q HTTP/1.1\r\n";
  struct Case {
    const char* name;
    // The address of the connection's peer; for a trusted case that is the proxy itself, not the
    // visitor behind it.
    const char* visitor;
    // Chooses https or http for the proto values that are added; it does not change one kept from
    // a trusted proxy.
    bool tls;
    bool trusted;
    std::string head;      // after the request line
    std::string expected;  // after the request line
  } cases[] = {
      {"none sent", "203.0.113.7", false, false, "Host: a.x\r\nAccept: */*\r\n\r\n",
       "Host: a.x\r\nAccept: */*\r\nX-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Proto: http\r\n"
       "X-Forwarded-Host: a.x\r\nForwarded: for=203.0.113.7;proto=http;host=a.x\r\n\r\n"},
      {"spoofed, any case, replaced", "203.0.113.7", true, false,
       "x-forwarded-for: 1.1.1.1\r\nHost: a.x:8443\r\nX-FORWARDED-PROTO: http\r\nA: 1\r\n"
       "X-Forwarded-Host: evil\r\nforwarded: for=1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\nB: "
       "2\r\n\r\n",
       "Host: a.x:8443\r\nA: 1\r\nB: 2\r\nX-Forwarded-For: 203.0.113.7\r\n"
       "X-Forwarded-Proto: https\r\nX-Forwarded-Host: a.x:8443\r\n"
       "Forwarded: for=203.0.113.7;proto=https;host=\"a.x:8443\"\r\n\r\n"},
      {"IPv6, quoted and bracketed", "2001:db8::7", false, false, "Host: a.x\r\n\r\n",
       "Host: a.x\r\nX-Forwarded-For: 2001:db8::7\r\nX-Forwarded-Proto: http\r\n"
       "X-Forwarded-Host: a.x\r\nForwarded: for=\"[2001:db8::7]\";proto=http;host=a.x\r\n\r\n"},
      {"IPv4-mapped given as IPv4", "::ffff:192.0.2.1", false, false, "Host: a.x\r\n\r\n",
       "Host: a.x\r\nX-Forwarded-For: 192.0.2.1\r\nX-Forwarded-Proto: http\r\n"
       "X-Forwarded-Host: a.x\r\nForwarded: for=192.0.2.1;proto=http;host=a.x\r\n\r\n"},
      {"trusted proxy: chain extended, proto and host kept", "10.0.0.2", false, true,
       "Host: a.x\r\nX-Forwarded-For: 198.51.100.1\r\nx-forwarded-proto: https\r\n"
       "X-Forwarded-Host: a.example\r\nForwarded: for=198.51.100.1;proto=https  \r\nC: 3\r\n\r\n",
       "Host: a.x\r\nX-Forwarded-For: 198.51.100.1, 10.0.0.2\r\nx-forwarded-proto: https\r\n"
       "X-Forwarded-Host: a.example\r\n"
       "Forwarded: for=198.51.100.1;proto=https, for=10.0.0.2;proto=http;host=a.x  \r\n"
       "C: 3\r\n\r\n"},
      {"trusted proxy: the last of several lines extended", "10.0.0.2", false, true,
       "X-Forwarded-For: 1.1.1.1\r\nHost: a.x\r\nX-Forwarded-For: 2.2.2.2 \r\nX-Forwarded-For:\r\n"
       "\r\n",
       "X-Forwarded-For: 1.1.1.1\r\nHost: a.x\r\nX-Forwarded-For: 2.2.2.2 \r\n"
       "X-Forwarded-For: 10.0.0.2\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: a.x\r\n"
       "Forwarded: for=10.0.0.2;proto=http;host=a.x\r\n\r\n"},
      {"trusted proxy that sent none", "10.0.0.2", true, true, "Host: a.x\r\n\r\n",
       "Host: a.x\r\nX-Forwarded-For: 10.0.0.2\r\nX-Forwarded-Proto: https\r\n"
       "X-Forwarded-Host: a.x\r\nForwarded: for=10.0.0.2;proto=https;host=a.x\r\n\r\n"},
      {"other bytes untouched, a host quoted with escapes", "203.0.113.7", false, false,
       "Host: a.x:\"7\\\r\nX-Obs: caf\xC3\xA9 \xFF\t\r\nX-Forwarded-Fort: kept\r\nEmpty:\r\n\r\n",
       "Host: a.x:\"7\\\r\nX-Obs: caf\xC3\xA9 \xFF\t\r\nX-Forwarded-Fort: kept\r\nEmpty:\r\n"
       "X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: a.x:\"7\\\r\n"
       "Forwarded: for=203.0.113.7;proto=http;host=\"a.x:\\\"7\\\\\"\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto forwarding = server::forwardingFor(make_address(c.visitor), c.tls, c.trusted);
    // Text already in out has to survive, since the head is appended to it.
    std::string out = "before";
    server::appendForwardedHead(line + c.head, forwarding, out);
    EXPECT_EQ("before" + line + c.expected, out) << c.name;
  }
}

// Every request of a kept-alive connection gets the headers; bodies, and bodies that read like
// heads, go on as they came.
TEST(ForwardedHeadersTest, TheFollowerRewritesEachHeadAndNoBody) {
  server::ExchangeFollower follower("a.x",
                                    server::forwardingFor(make_address("192.0.2.9"), false, false));
  // This body is a complete head of 59 bytes with a forwarding header of its own, so rewriting it
  // by mistake would change the output.
  const std::string fake = "GET /fake HTTP/1.1\r\nHost: a.x\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n";
  // Two whole requests and the start of a third in one read. "GET /3 HT" is 9 bytes and has no end
  // of head, so it is held back.
  const std::string bytes =
      "POST /1 HTTP/1.1\r\nHost: a.x\r\nX-Forwarded-For: 6.6.6.6\r\n"
      "Content-Length: " +
      std::to_string(fake.size()) + "\r\n\r\n" + fake +
      "GET /2 HTTP/1.1\r\nhost: a.x\r\n\r\nGET /3 HT";
  // Ends with the blank line, so in the expected text it also closes the head it is added to.
  const std::string added =
      "X-Forwarded-For: 192.0.2.9\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: a.x\r\n"
      "Forwarded: for=192.0.2.9;proto=http;host=a.x\r\n\r\n";
  server::ExchangeFollower::Step step = follower.fromVisitor(bytes);
  EXPECT_EQ(bytes.size() - 9, step.deliver);
  EXPECT_TRUE(step.rewrite);
  std::string out;
  // Comes after fromVisitor, which decided how far the bytes go on. The whole buffer is passed
  // again, yet the unfinished third head must not appear in out.
  follower.forwarded(bytes, out);
  EXPECT_EQ("POST /1 HTTP/1.1\r\nHost: a.x\r\nContent-Length: " + std::to_string(fake.size()) +
                "\r\n" + added + fake + "GET /2 HTTP/1.1\r\nhost: a.x\r\n" + added,
            out);
  // Within a body nothing is rewritten.
  server::ExchangeFollower uploading(
      "a.x", server::forwardingFor(make_address("192.0.2.9"), false, false));
  std::string head = "PUT / HTTP/1.1\r\nHost: a.x\r\nContent-Length: 100\r\n\r\n";
  EXPECT_TRUE(uploading.fromVisitor(head).rewrite);
  // The head announced 100 body bytes and these are 59, so all of them lie inside the body. With
  // rewrite false the bytes can go on as they are, without a call to forwarded.
  step = uploading.fromVisitor(fake);
  EXPECT_EQ(fake.size(), step.deliver);
  EXPECT_FALSE(step.rewrite);
}

}  // namespace
}  // namespace vexlin::test
