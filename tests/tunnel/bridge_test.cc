#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/base64.h"
#include "support/own_sockets.h"
#include "tunnel/bridge_fixture.h"
#include "tunnel/peer_end_watch.h"

namespace vexlin::test {
namespace {

// The process trusts this certificate as its system store (made before any TLS context exists).
const TestCertificate& kTrusted = trustedTestCertificate();

std::string binaryOf(const std::optional<ReceivedMessage>& message) {
  if (!message) return "<none>";
  return (message->binary ? "binary:" : "text:") + message->data;
}

TEST_F(BridgeTest, PrefaceFirstThenBothDirections) {
  struct Case {
    const char* name;
    bool tls;
  } cases[] = {{"tcp", false}, {"https", true}};
  for (const Case& c : cases) {
    TcpTarget& service = tcpTarget(c.tls ? std::optional(kTrusted) : std::nullopt);
    std::string target = (c.tls ? "https://localhost:" : "") + std::to_string(service.port());
    auto bridged = startBridge("http", target, base64Encode("GET / HTTP/1.1\r\n"), "id 1");
    auto data = server_.nextData();
    ASSERT_TRUE(data) << c.name;
    EXPECT_EQ(data->path(), "/_data/id%201");
    EXPECT_EQ(data->attempt().authorization, "Bearer " + server_.token());
    // Sent at once, yet it reaches the service only after the preface.
    ASSERT_TRUE(data->sendBinary("Host: x\r\n\r\n"));
    auto peer = accept(service);
    EXPECT_EQ(on(peer->readExactly(27)), "GET / HTTP/1.1\r\nHost: x\r\n\r\n") << c.name;
    on(peer->write("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(binaryOf(data->readMessage()), "binary:HTTP/1.1 200 OK\r\n") << c.name;
    // The service ends its side: the whole stream ends, without a close frame.
    loop_.call([&] { peer->close(); });
    EXPECT_EQ(data->waitEnd(), "End of file") << c.name;
    finish(std::move(bridged));
  }
  EXPECT_TRUE(logLines().empty());
}

// Keep-alive is for connections that idle: a stream's two connections get it (the local one with
// the local service's periods) once the stream is old enough, and not before; no-delay at once.
// A udp stream's data connection, which carries flows that may idle, gets it at once.
TEST_F(BridgeTest, KeepAliveComesWithTheStreamsAge) {
  auto option = [](std::optional<int> fd, int level, int name) {
    return fd ? intSocketOption(*fd, level, name) : std::nullopt;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    bool set;
  } cases[] = {{"younger than the age", std::chrono::hours(1), false},
               {"at the age", std::chrono::milliseconds(0), true}};
  for (const Case& c : cases) {
    TcpTarget& service = tcpTarget();
    Tunnel tunnel{"tcp", std::to_string(service.port()), "", ""};
    Message message{"stream", "s1", "", "", ""};
    auto bridged = loop_.start(
        bridgeWithLimits(scope_, config(), tunnel, message, kPeerEndCheck, nullptr, c.age));
    auto data = server_.nextData();
    ASSERT_TRUE(data) << c.name;
    auto peer = accept(service);
    // A round trip each way: the stream's loop has turned since both connections opened.
    ASSERT_TRUE(data->sendBinary("ping"));
    EXPECT_EQ(on(peer->readExactly(4)), "ping") << c.name;
    on(peer->write("pong"));
    EXPECT_EQ(binaryOf(data->readMessage()), "binary:pong") << c.name;
    auto toServer = findOwnTcpSocket(std::nullopt, server_.port());
    auto toService = findOwnTcpSocket(std::nullopt, service.port());
    ASSERT_TRUE(toServer && toService) << c.name;
    EXPECT_EQ(option(toServer, IPPROTO_TCP, TCP_NODELAY), 1) << c.name;
    EXPECT_EQ(option(toService, IPPROTO_TCP, TCP_NODELAY), 1) << c.name;
    EXPECT_EQ(option(toServer, SOL_SOCKET, SO_KEEPALIVE), c.set ? 1 : 0) << c.name;
    EXPECT_EQ(option(toService, SOL_SOCKET, SO_KEEPALIVE), c.set ? 1 : 0) << c.name;
    if (c.set) {
      EXPECT_EQ(option(toServer, IPPROTO_TCP, TCP_KEEPIDLE), 15) << c.name;
      EXPECT_EQ(option(toService, IPPROTO_TCP, TCP_KEEPIDLE), 30) << c.name;
      EXPECT_EQ(option(toService, IPPROTO_TCP, TCP_KEEPINTVL), 15) << c.name;
      EXPECT_EQ(option(toService, IPPROTO_TCP, TCP_KEEPCNT), 9) << c.name;
    }
    loop_.call([&] { peer->close(); });
    EXPECT_EQ(data->waitEnd(), "End of file") << c.name;
    finish(std::move(bridged));
  }

  UdpTarget& flows = udpTarget();
  Tunnel tunnel{"udp", std::to_string(flows.port()), "", ""};
  Message message{"stream", "s2", "", "", ""};
  auto bridged = loop_.start(bridgeWithLimits(scope_, config(), tunnel, message, kPeerEndCheck,
                                              nullptr, std::chrono::hours(1)));
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->sendBinary("one"));
  EXPECT_EQ(on(flows.next()), "one");
  auto toServer = findOwnTcpSocket(std::nullopt, server_.port());
  EXPECT_EQ(option(toServer, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(toServer, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  cancel();
  finish(std::move(bridged));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(BridgeTest, FullReadIsOneMessage) {
  TcpTarget& service = tcpTarget();
  auto bridged = startBridge("tcp", std::to_string(service.port()));
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  auto peer = accept(service);
  on(peer->write(std::string(32768, 'x')));
  auto message = data->readMessage();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->binary);
  EXPECT_EQ(message->data, std::string(32768, 'x'));
  cancel();
  finish(std::move(bridged));
}

TEST_F(BridgeTest, ServerMessagesOfBothKindsFormOneByteStream) {
  TcpTarget& service = tcpTarget();
  auto bridged = startBridge("tcp", std::to_string(service.port()));
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  auto peer = accept(service);
  std::string big(200000, 'b');  // beyond any buffer: relayed as it arrives
  ASSERT_TRUE(data->sendText("text,"));
  ASSERT_TRUE(data->sendBinary(""));
  ASSERT_TRUE(data->sendBinary("binary,"));
  ASSERT_TRUE(data->sendText(""));
  ASSERT_TRUE(data->sendBinary(big));
  ASSERT_TRUE(data->sendText("end"));
  EXPECT_EQ(on(peer->readExactly(15 + big.size())), "text,binary," + big + "end");
  cancel();
  finish(std::move(bridged));
  EXPECT_TRUE(logLines().empty());
}

// Bytes that show where a piece went missing, doubled or out of order.
std::string pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * seed + i / 253) % 256);
  return bytes;
}

// Megabytes each way, with both ends slower at times than the relay: writes that the other
// side takes only in part, reads that find more waiting and reads that find nothing. Every
// byte arrives once and in order, and no message is longer than one local read.
TEST_F(BridgeTest, MegabytesEachWayArriveIntact) {
  for (bool tls : {false, true}) {
    TcpTarget& service = tcpTarget(tls ? std::optional(kTrusted) : std::nullopt);
    std::string target = (tls ? "https://localhost:" : "") + std::to_string(service.port());
    auto bridged = startBridge("tcp", target);
    auto data = server_.nextData();
    ASSERT_TRUE(data);
    auto peer = accept(service);

    const std::string up = pattern(6 << 20, 7);
    auto written = loop_.start(peer->write(up));
    std::string got;
    while (got.size() < up.size()) {
      auto message = data->readMessage();
      ASSERT_TRUE(message);
      ASSERT_TRUE(message->binary);
      ASSERT_LE(message->data.size(), 32768u);
      got += message->data;
    }
    EXPECT_TRUE(get(std::move(written)));
    EXPECT_TRUE(got == up) << "bytes to the server differ, tls " << tls;

    // Messages of many sizes, some of them across several of the connection's reads.
    const std::string down = pattern(6 << 20, 13);
    auto read = loop_.start(peer->readExactly(down.size()));
    for (std::size_t at = 0, step = 1; at < down.size(); at += step, step = step * 3 % 100003) {
      ASSERT_TRUE(data->sendBinary(std::string_view(down).substr(at, step)));
    }
    EXPECT_TRUE(get(std::move(read)) == down) << "bytes to the service differ, tls " << tls;
    loop_.call([&] { peer->close(); });
    EXPECT_EQ(data->waitEnd(), "End of file");
    finish(std::move(bridged));
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(BridgeTest, CloseFrameIsAnsweredAndEndsTheStream) {
  TcpTarget& service = tcpTarget();
  auto bridged = startBridge("tcp", std::to_string(service.port()));
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  auto peer = accept(service);
  ASSERT_TRUE(data->sendClose(1001, "bye"));
  EXPECT_EQ(data->closeAnswer(), 1001);
  EXPECT_EQ(on(peer->readToEnd()), "");
  finish(std::move(bridged));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(BridgeTest, BadPrefaceEndsTheStreamSilently) {
  const char* prefaces[] = {
      "R0VU-_8=",   // URL-safe alphabet
      "R0VUIA",     // padding missing
      "!!!!",       // not Base64 at all
      "R0VU IA==",  // a space is no line break
  };
  for (const char* preface : prefaces) {
    TcpTarget& service = tcpTarget();
    auto bridged = startBridge("tcp", std::to_string(service.port()), preface);
    auto data = server_.nextData();
    ASSERT_TRUE(data) << preface;
    auto peer = accept(service);
    ASSERT_TRUE(data->sendBinary("not relayed"));
    EXPECT_EQ(on(peer->readToEnd()), "") << preface;
    // The client closes the data connection as soon as it is open; when the message above
    // reached it first and lay unread, the close is a reset.
    EXPECT_THAT(data->waitEnd(), ::testing::AnyOf("End of file", "Connection reset by peer"))
        << preface;
    finish(std::move(bridged));
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(BridgeTest, PrefaceWithLineBreaksIsDecoded) {
  TcpTarget& service = tcpTarget();
  auto bridged = startBridge("tcp", std::to_string(service.port()), "R0VU\r\nIA==\n");
  auto peer = accept(service);
  EXPECT_EQ(on(peer->readExactly(4)), "GET ");
  cancel();
  finish(std::move(bridged));
}

TEST_F(BridgeTest, FailuresToOpenAreLoggedOnce) {
  // A port that nothing listens on: bound for a moment, never listened on, closed.
  std::string closedPort;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    closedPort = std::to_string(ntohs(address.sin_port));
    ::close(fd);
  }
  TcpTarget& untrusted = tcpTarget(makeSelfSignedCertificate());
  std::string tlsTarget = "https://localhost:" + std::to_string(untrusted.port());

  struct Case {
    std::string target;
    std::string line;  // the log line's start
  } cases[] = {
      {"ftp://host:21", "local service ftp://host:21: unsupported target scheme"},
      {closedPort, "local service " + closedPort + ": Connection refused"},
      {tlsTarget, "local service " + tlsTarget + ": certificate verify failed"},
      {"127.0.0.1:99999", "local service 127.0.0.1:99999: "},
      {"localhost", "local service localhost: address localhost: missing port in address"},
      // Looked up while the data connection opened, reported once it is open.
      {"localhost:no-such-service", "local service localhost:no-such-service: "},
  };
  for (const Case& c : cases) {
    auto bridged = startBridge("tcp", c.target);
    // The data connection is opened first, then simply closed.
    auto data = server_.nextData();
    ASSERT_TRUE(data) << c.target;
    EXPECT_EQ(data->waitEnd(), "End of file") << c.target;
    finish(std::move(bridged));
  }
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, cases[i].line.size()), cases[i].line) << lines[i];
  }
  EXPECT_EQ(untrusted.accepted(), 1u);
}

TEST_F(BridgeTest, RefusedDataConnectionIsLoggedAndNothingDialled) {
  TcpTarget& service = tcpTarget();
  const std::string port = std::to_string(service.port());
  // By address, and by a name that is looked up while the upgrade is under way.
  for (const std::string& target : {port, "localhost:" + port}) {
    for (int status : {401, 403, 500}) {
      server_.refuseUpgrades(status);
      finish(startBridge("tcp", target, "R0VUIC8="));
    }
  }
  std::vector<std::string> lines = logLines();
  EXPECT_EQ(lines, std::vector<std::string>(6, "stream: websocket: bad handshake"));
  EXPECT_EQ(service.accepted(), 0u);
}

TEST_F(BridgeTest, LocalServiceIsDialledOnlyOnceTheDataConnectionIsOpen) {
  TcpTarget& service = tcpTarget();
  server_.holdUpgrades();
  auto bridged = startBridge("tcp", "localhost:" + std::to_string(service.port()), "R0VUIC8=");
  ASSERT_TRUE(server_.waitAttempt(1));
  // The upgrade is never answered: cancelling ends the stream with the service untouched.
  cancel();
  finish(std::move(bridged));
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 8), "stream: ");
  EXPECT_EQ(service.accepted(), 0u);
}

TEST_F(BridgeTest, CancellingClosesBothSides) {
  TcpTarget& service = tcpTarget();
  auto bridged = startBridge("tcp", std::to_string(service.port()));
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  auto peer = accept(service);
  ASSERT_TRUE(data->sendBinary("ping"));
  EXPECT_EQ(on(peer->readExactly(4)), "ping");
  cancel();
  finish(std::move(bridged));
  EXPECT_EQ(data->waitEnd(), "End of file");
  EXPECT_EQ(on(peer->readToEnd()), "");
  EXPECT_TRUE(logLines().empty());
}

TEST_F(BridgeTest, CancellingBeforeTheDataConnectionOpens) {
  server_.holdUpgrades();
  auto bridged = startBridge("tcp", "1");
  ASSERT_TRUE(server_.waitAttempt(1));
  cancel();
  finish(std::move(bridged));
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 8), "stream: ");
}

// Bad input ends the one stream quietly and releases everything (run under AddressSanitizer).
TEST_F(BridgeTest, BadInputEndsOnlyThatStream) {
  TcpTarget& service = tcpTarget();
  std::string target = std::to_string(service.port());

  // The data connection dies in the middle of a message: what came is relayed, then the end.
  {
    auto bridged = startBridge("tcp", target);
    auto data = server_.nextData();
    ASSERT_TRUE(data);
    auto peer = accept(service);
    ASSERT_TRUE(data->sendRaw(std::string("\x82\x7e\x03\xe8", 4) + "0123456789"));
    EXPECT_EQ(on(peer->readExactly(10)), "0123456789");
    data->drop();
    EXPECT_EQ(on(peer->readToEnd()), "");
    finish(std::move(bridged));
  }
  // The local service resets its connection.
  {
    auto bridged = startBridge("tcp", target);
    auto data = server_.nextData();
    ASSERT_TRUE(data);
    auto peer = accept(service);
    loop_.call([&] { peer->reset(); });
    EXPECT_EQ(data->waitEnd(), "End of file");
    finish(std::move(bridged));
  }
  // A flood of tiny messages arrives whole and in order.
  {
    auto bridged = startBridge("tcp", target);
    auto data = server_.nextData();
    ASSERT_TRUE(data);
    auto peer = accept(service);
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
      std::string one(1, static_cast<char>('a' + i % 26));
      expected += one;
      ASSERT_TRUE(i % 2 ? data->sendBinary(one) : data->sendText(one));
    }
    EXPECT_EQ(on(peer->readExactly(expected.size())), expected);
    loop_.call([&] { peer->close(); });
    finish(std::move(bridged));
  }
  EXPECT_TRUE(logLines().empty());
}

// Makes the path from the client to a service that does not read take little: the service's
// connections get a small receive buffer (set on its listener before the client connects) and
// the client's connection to it (the one socket of this process connected to the service's
// port) a small send buffer, whatever the kernel's autotuning would give them.
void shrinkServiceReceiveBuffer(std::uint16_t servicePort) {
  auto fd = findOwnTcpListener(servicePort);
  ASSERT_TRUE(fd) << "the service's listener";
  int size = 4096;
  ASSERT_EQ(0, setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size));
}
void shrinkClientSendBuffer(std::uint16_t servicePort) {
  auto fd = findOwnTcpSocket(std::nullopt, servicePort);
  ASSERT_TRUE(fd) << "the client's connection to the service";
  int size = 4096;
  ASSERT_EQ(0, setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size));
}

// More than the shrunk path to the service takes (the client blocks writing them), yet little
// enough that the rest waits in the client's receive buffer of the data connection: the server's
// end of the connection then reaches the client, behind bytes it has not read.
const std::string kBacklog(96 * 1024, 'v');

TEST_F(BridgeTest, AStreamWhoseServiceStopsReadingEndsWithItsDataConnection) {
  struct Case {
    const char* name;
    bool tls;
  } cases[] = {{"tcp", false}, {"https", true}};
  for (const Case& c : cases) {
    TcpTarget& service = tcpTarget(c.tls ? std::optional(kTrusted) : std::nullopt);
    shrinkServiceReceiveBuffer(service.port());
    std::string target = (c.tls ? "https://localhost:" : "") + std::to_string(service.port());
    auto bridged = startBridge("http", target);
    auto data = server_.nextData();
    ASSERT_TRUE(data) << c.name;
    auto peer = accept(service);  // never reads
    shrinkClientSendBuffer(service.port());
    // The client blocks writing to the service with the rest of the bytes unread; then the
    // server ends the data connection, which the client can't read up to.
    ASSERT_TRUE(data->sendBinary(kBacklog)) << c.name;
    data->drop();
    finish(std::move(bridged));
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(BridgeTest, ASlowServiceIsNeverCutOff) {
  const auto check = std::chrono::milliseconds(1);
  TcpTarget& service = tcpTarget();
  shrinkServiceReceiveBuffer(service.port());
  auto bridged = startBridgeChecking("tcp", std::to_string(service.port()), check);
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  auto peer = accept(service);
  shrinkClientSendBuffer(service.port());
  ASSERT_TRUE(data->sendBinary(kBacklog));
  // The service takes nothing for a hundred periods of the check (the stall under test, not a
  // wait for an event): the stream stays, and every byte arrives.
  std::this_thread::sleep_for(100 * check);
  EXPECT_EQ(on(peer->readExactly(kBacklog.size())), kBacklog);
  on(peer->write("still here"));
  EXPECT_EQ(binaryOf(data->readMessage()), "binary:still here");
  cancel();
  finish(std::move(bridged));
}

TEST_F(BridgeTest, AServiceThatKeepsReadingGetsEveryByteAfterTheDataConnectionEnded) {
  // Long enough that the service's reads move the blocked write within every period.
  const auto check = std::chrono::milliseconds(500);
  TcpTarget& service = tcpTarget();
  shrinkServiceReceiveBuffer(service.port());
  auto bridged = startBridgeChecking("tcp", std::to_string(service.port()), check);
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  auto peer = accept(service);
  shrinkClientSendBuffer(service.port());
  ASSERT_TRUE(data->sendBinary(kBacklog));
  data->drop();
  EXPECT_EQ(on(peer->readToEnd()), kBacklog);
  finish(std::move(bridged));
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace vexlin::test
