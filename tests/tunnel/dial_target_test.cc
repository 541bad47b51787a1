/*
 * Follows a target string from text to a live connection. The first tests feed tables of strings
 * to the parsing functions and compare the pieces or the error text, without opening a connection.
 * The later ones run coroutines through runOnLoop, each of which starts its own TcpTarget, puts
 * that service's port into the target and dials it with dialTarget under a Scope. Inside those
 * coroutines a failed dial is reported with ADD_FAILURE and co_return, because the ASSERT macros
 * contain a plain return, which a coroutine can't have.
 */
#include "tunnel/dial_target.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/local_targets.h"

namespace vexlin {
namespace {

TEST(ParseTarget, EveryTargetForm) {
  struct Case {
    const char* target;
    const char* address;
    bool tls;
    const char* serverName;
  } cases[] = {
      {"3000", "127.0.0.1:3000", false, ""},
      {"-1", "127.0.0.1:-1", false, ""},
      {"+3000", "127.0.0.1:+3000", false, ""},
      {"localhost:3000", "localhost:3000", false, ""},
      {"192.168.1.20:22", "192.168.1.20:22", false, ""},
      {"[::1]:3000", "[::1]:3000", false, ""},
      {"localhost", "localhost", false, ""},
      {"99999999999999999999", "99999999999999999999", false, ""},  // beyond int64: not a port
      {"tcp://dbhost:5432", "dbhost:5432", false, ""},
      {"tcp://dbhost", "dbhost:80", false, ""},
      {"tcp://[::1]", "[::1]:80", false, ""},
      {"http://localhost:3000/app?x=1", "localhost:3000", false, ""},
      {"http://user:pw@localhost:3000/p#f", "localhost:3000", false, ""},
      {"http://localhost", "localhost:80", false, ""},
      {"http://localhost:", "localhost:80", false, ""},
      {"https://localhost:8443/", "localhost:8443", true, "localhost"},
      {"https://localhost", "localhost:443", true, "localhost"},
      {"HTTPS://localhost", "localhost:443", true, "localhost"},
      {"Tcp://dbhost:1", "dbhost:1", false, ""},
      {"https://[::1]", "[::1]:443", true, "::1"},
      {"https://[::1]:8443", "[::1]:8443", true, "::1"},
      {"https://127.0.0.1", "127.0.0.1:443", true, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Result<TargetAddress> got = parseTarget(c.target);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(got) << c.target << ": " << got.error().message();
    EXPECT_EQ(got->address, c.address) << c.target;
    EXPECT_EQ(got->tls, c.tls) << c.target;
    EXPECT_EQ(got->serverName, c.serverName) << c.target;
  }
}

// The scheme is matched without regard to case here too, and the invalid port is quoted together
// with its colon.
TEST(ParseTarget, RefusedForms) {
  struct Case {
    const char* target;
    const char* error;
  } cases[] = {
      {"ftp://host:21", "unsupported target scheme"},
      {"udp://host:53", "unsupported target scheme"},
      {"FTP://host", "unsupported target scheme"},
      {"http://host:80abc", "parse \"http://host:80abc\": invalid port \":80abc\" after host"},
  };
  for (const Case& c : cases) {
    Result<TargetAddress> got = parseTarget(c.target);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().message(), c.error) << c.target;
  }
  // A URL that can't be parsed reports the parser's error.
  EXPECT_FALSE(parseTarget("http://a b"));
}

// Brackets are stripped from the host. An empty port after the colon is accepted, while no colon
// at all is an error. "::1:80" is refused because without brackets the host's end can't be told
// from its colons.
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    // Null marks a row that must succeed. In the other rows host and port are null and must not be
    // compared, so the loop branches on this field first.
    const char* error;
  } cases[] = {
      {"127.0.0.1:3000", "127.0.0.1", "3000", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"localhost:", "localhost", "", nullptr},
      {"localhost", nullptr, nullptr, "address localhost: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = splitHostPort(c.address);
    if (c.error) {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.address;
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    }
  }
}

// The limits are those of a signed 64-bit integer: 9223372036854775807 passes and one more does
// not. One sign is allowed, but at least one digit must follow it, and nothing may surround the
// number.
TEST(IsDecimalInteger, Forms) {
  struct Case {
    const char* text;
    bool integer;
  } cases[] = {
      {"0", true},
      {"3000", true},
      {"-5", true},
      {"+5", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"9223372036854775808", false},
      {"", false},
      {"+", false},
      {"-", false},
      {"1e3", false},
      {" 1", false},
      {"1 ", false},
      {"0x10", false},
      {"+-1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDecimalInteger(c.text), c.integer) << c.text;
}

// Only an IP literal with a numeric port in range skips the lookup on the worker pool.
TEST(ReadTarget, AddressAtOnceOnlyForIpLiterals) {
  struct Case {
    const char* target;
    const char* endpoint;  // "" when a lookup is needed
  } cases[] = {
      {"3000", "127.0.0.1:3000"},
      {"[::1]:22", "[::1]:22"},
      {"https://[::1]", "[::1]:443"},
      {"tcp://10.0.0.1", "10.0.0.1:80"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", ""},  // the lookup refuses it as an invalid port
      {"127.0.0.1:ssh", ""},
      {"localhost:3000", ""},
      {"-1", ""},
  };
  for (const Case& c : cases) {
    Result<TargetDial> dial = readTarget(c.target);
    ASSERT_TRUE(dial) << c.target << ": " << dial.error().message();
    std::string got;
    // The endpoints are joined without a separator, so a second one would spoil the match, and an
    // empty list leaves the "" that the table uses for a lookup.
    for (const auto& endpoint : dial->endpoints) {
      std::ostringstream text;
      text << endpoint;
      got += text.str();
    }
    EXPECT_EQ(got, c.endpoint) << c.target;
  }
  Result<TargetDial> refused = readTarget("ftp://host:21");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported target scheme");
}

// ---- Connecting, over real loopback sockets ----

using test::runOnLoop;
using test::TcpTarget;

// The process trusts this certificate as its system store (made before any TLS context exists).
const test::TestCertificate& kTrusted = test::trustedTestCertificate();

// Replaces the first PORT only: "[::1]:PORT" with port 4000 gives "[::1]:4000". A form without the
// word comes back unchanged, which the row with a missing port relies on.
std::string withPort(std::string form, std::uint16_t port) {
  std::size_t at = form.find("PORT");
  if (at != std::string::npos) form.replace(at, 4, std::to_string(port));
  return form;
}

// Dials the target, sends a line and expects the service to answer it.
Task<void> dialsAndTalks(std::string form, bool tls, std::string host) {
  auto executor = co_await asio::this_coro::executor;
  // The service's accept is awaited only after the dial has returned, so for TLS the service has
  // to carry out its side of the handshake on this same executor while dialTarget is suspended.
  TcpTarget service(executor, tls ? std::optional(kTrusted) : std::nullopt, host);
  std::string target = withPort(form, service.port());
  Scope scope;
  Result<LocalConn> conn = co_await dialTarget(scope, target);
  if (!conn) {
    ADD_FAILURE() << target << ": " << conn.error().message();
    co_return;
  }
  EXPECT_EQ(conn->isTls(), tls) << target;
  auto peer = co_await service.accept();
  // The result is an error value, so false means success. The temporary string lives until the
  // whole expression ends, and so outlasts the suspended write.
  EXPECT_FALSE(co_await conn->write(asio::buffer(std::string("hello"))));
  EXPECT_EQ(co_await peer->readExactly(5), "hello") << target;
  co_await peer->write("world");
  char buffer[5];
  std::size_t have = 0;
  // A stream may deliver the answer in pieces: after "wo", the next read starts at buffer + 2 with
  // room for 3 bytes. The count is added before the error is looked at, so bytes that come with an
  // error are kept, and a short answer fails the comparison below.
  while (have < 5) {
    auto [ec, n] = co_await conn->readSome(asio::buffer(buffer + have, 5 - have));
    have += n;
    if (ec) break;
  }
  EXPECT_EQ(std::string(buffer, have), "world") << target;
  conn->close();
}

TEST(DialTarget, ConnectsEveryLocalForm) {
  struct Case {
    const char* form;  // PORT stands for the service's port
    bool tls;
    // The address the service listens on. The localhost rows listen on IPv4 only, so the dial has
    // to arrive there whatever else the name resolves to.
    const char* serviceHost;
  } cases[] = {
      {"PORT", false, "127.0.0.1"},
      {"127.0.0.1:PORT", false, "127.0.0.1"},
      {"localhost:PORT", false, "127.0.0.1"},
      {"[::1]:PORT", false, "::1"},
      {"tcp://127.0.0.1:PORT", false, "127.0.0.1"},
      {"TCP://[::1]:PORT", false, "::1"},
      {"http://localhost:PORT/app?x=1", false, "127.0.0.1"},
      {"https://localhost:PORT/", true, "127.0.0.1"},
      {"HTTPS://127.0.0.1:PORT", true, "127.0.0.1"},
      {"https://[::1]:PORT", true, "::1"},
  };
  for (const Case& c : cases) {
    // The strings made from the row are taken by value and live in the coroutine's frame, so they
    // outlast this return statement.
    runOnLoop([&](asio::any_io_executor) { return dialsAndTalks(c.form, c.tls, c.serviceHost); });
  }
}

Task<void> failsToDial(std::string form, std::optional<test::TestCertificate> tls,
                       std::string expected, bool expectContact) {
  auto executor = co_await asio::this_coro::executor;
  TcpTarget service(executor, tls);
  std::string target = withPort(form, service.port());
  Scope scope;
  Result<LocalConn> conn = co_await dialTarget(scope, target);
  if (conn) {
    ADD_FAILURE() << target << " connected";
    co_return;
  }
  // Only a part is compared, as the full message may carry more around it.
  EXPECT_NE(conn.error().message().find(expected), std::string::npos)
      << target << ": " << conn.error().message();
  // A target refused while it is read must never show up as a connection at the service.
  if (!expectContact) {
    EXPECT_EQ(service.accepted(), 0u) << target;
  }
}

TEST(DialTarget, Failures) {
  struct Case {
    const char* form;
    bool untrustedTls;
    const char* error;  // part of the error text
    bool contact;       // whether the service is reached at all
  } cases[] = {
      // The certificate is not in the trust store: the handshake fails on verification.
      {"https://localhost:PORT", true, "certificate verify failed", true},
      {"ftp://127.0.0.1:PORT", false, "unsupported target scheme", false},
      {"udp://127.0.0.1:PORT", false, "unsupported target scheme", false},
      {"127.0.0.1", false, "missing port in address", false},
      // Out of range: refused before any lookup (the resolver would wrap it to another port).
      {"127.0.0.1:99999", false, "address 99999: invalid port", false},
  };
  for (const Case& c : cases) {
    std::optional<test::TestCertificate> tls;
    // Without a certificate the service speaks plain TCP.
    if (c.untrustedTls) tls = test::makeSelfSignedCertificate();
    runOnLoop([&](asio::any_io_executor) { return failsToDial(c.form, tls, c.error, c.contact); });
  }
}

// Waiting for the accept first makes the cancellation land after the TCP connection is made, in
// the handshake. The scope is a copy, yet cancelling it must end the caller's dial, so copies have
// to share their state. The service is a reference and has to outlive this task.
Task<void> cancelOnAccept(TcpTarget& service, Scope scope) {
  co_await service.accept();
  scope.cancel();
}

// A TLS service that accepts but never answers: cancelling the scope ends the handshake at once.
Task<void> cancelsHandshake() {
  auto executor = co_await asio::this_coro::executor;
  TcpTarget silent(executor);
  Scope scope;
  // Started before the dial, because this coroutine stays suspended in dialTarget until the
  // handshake ends and could not cancel it itself.
  spawn(executor, cancelOnAccept(silent, scope));
  Result<LocalConn> conn =
      co_await dialTarget(scope, "https://127.0.0.1:" + std::to_string(silent.port()));
  if (conn) {
    ADD_FAILURE() << "connected";
    co_return;
  }
  EXPECT_EQ(conn.error().message(), "Operation canceled");
}

TEST(DialTarget, CancellingAbortsTheHandshake) {
  runOnLoop([](asio::any_io_executor) { return cancelsHandshake(); });
}

Task<void> timesOut() {
  auto executor = co_await asio::this_coro::executor;
  TcpTarget silent(executor);
  Scope scope;
  std::string target = "https://127.0.0.1:" + std::to_string(silent.port());
  // Taken before the dial so that the whole limit is measured. Only the lower bound is checked,
  // since a busy machine may finish later than 300 ms.
  auto start = std::chrono::steady_clock::now();
  Result<LocalConn> conn = co_await dialTarget(scope, target, std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  if (conn) {
    ADD_FAILURE() << "connected";
    co_return;
  }
  EXPECT_EQ(conn.error().message(), "Connection timed out");
}

// The one limit covers the handshake too.
TEST(DialTarget, SilentTlsServiceTimesOut) {
  // The dial below passes a short limit of its own, so the default is checked by value instead of
  // being waited out.
  EXPECT_EQ(std::chrono::seconds(10), kTargetDialLimit);  // what tunnels use
  runOnLoop([](asio::any_io_executor) { return timesOut(); });
}

}  // namespace
}  // namespace vexlin
