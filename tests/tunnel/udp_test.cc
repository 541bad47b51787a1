#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tunnel/bridge_fixture.h"

namespace vexlin::test {
namespace {

using UdpBridgeTest = BridgeTest;

std::string describe(const std::optional<ReceivedMessage>& message) {
  if (!message) return "<none>";
  return (message->binary ? "binary:" : "text:") + message->data;
}

TEST_F(UdpBridgeTest, DatagramsBothWaysOnePerMessage) {
  // Over IPv6 a datagram may be longer than the 65507 bytes that are forwarded.
  UdpTarget& service = udpTarget(0, "::1");
  // The preface of a udp stream is not used.
  auto bridged = startBridge("udp", "[::1]:" + std::to_string(service.port()), "UFJFRkFDRQ==");
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->sendBinary("one"));
  ASSERT_TRUE(data->sendBinary("two"));
  EXPECT_EQ(on(service.next()), "one");
  EXPECT_EQ(on(service.next()), "two");

  struct Case {
    std::size_t size;
  } replies[] = {{5}, {0}, {32768}, {40000}, {65507}};
  for (const Case& c : replies) {
    EXPECT_TRUE(on(service.reply(std::string(c.size, 'r'))));
    auto message = data->readMessage();
    ASSERT_TRUE(message) << c.size;
    EXPECT_TRUE(message->binary);
    EXPECT_EQ(message->data.size(), c.size);
  }
  // One byte too many is dropped, and the stream goes on.
  EXPECT_TRUE(on(service.reply(std::string(65508, 'x'))));
  EXPECT_TRUE(on(service.reply("after")));
  EXPECT_EQ(describe(data->readMessage()), "binary:after");

  // The largest datagram from the server passes whole.
  ASSERT_TRUE(data->sendBinary(std::string(65507, 'y')));
  EXPECT_EQ(on(service.next()), std::string(65507, 'y'));
  cancel();
  finish(std::move(bridged));
  EXPECT_EQ(data->waitEnd(), "End of file");
  EXPECT_TRUE(logLines().empty());
}

TEST_F(UdpBridgeTest, WhatEndsTheStream) {
  struct Case {
    const char* name;
    std::string message;  // sent as binary unless text
    bool text;
    const char* end;  // how the data connection ends; any way when null
  } cases[] = {
      // The client sends close 1009 and hangs up at once, with the rest of the message unread:
      // the reset that follows can overtake the close frame on its way to the server.
      {"message beyond the limit", std::string(65508, 'z'), false, nullptr},
      {"text message", "stop", true, "End of file"},
  };
  for (const Case& c : cases) {
    UdpTarget& service = udpTarget();
    auto bridged = startBridge("udp", std::to_string(service.port()));
    auto data = server_.nextData();
    ASSERT_TRUE(data) << c.name;
    ASSERT_TRUE(c.text ? data->sendText(c.message) : data->sendBinary(c.message)) << c.name;
    std::string end = data->waitEnd();
    if (c.end) {
      EXPECT_EQ(end, c.end) << c.name;
    }
    finish(std::move(bridged));
    EXPECT_EQ(service.received(), 0u) << c.name;
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(UdpBridgeTest, TargetForms) {
  UdpTarget& service = udpTarget();
  std::string port = std::to_string(service.port());
  struct Case {
    std::string target;
    bool works;
  } cases[] = {
      {port, true},
      {"127.0.0.1:" + port, true},
      {"udp://127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"udp://" + port, false},
      {"UDP://127.0.0.1:" + port, false},
  };
  std::size_t failures = 0;
  for (const Case& c : cases) {
    auto bridged = startBridge("udp", c.target);
    auto data = server_.nextData();
    ASSERT_TRUE(data) << c.target;
    if (c.works) {
      ASSERT_TRUE(data->sendBinary(c.target));
      EXPECT_EQ(on(service.next()), c.target);
      cancel();
      loop_.call([this] { scope_ = Scope(); });
    } else {
      ++failures;
    }
    EXPECT_EQ(data->waitEnd(), "End of file") << c.target;
    finish(std::move(bridged));
  }
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), failures);
  for (const std::string& line : lines) EXPECT_EQ(line.substr(0, 12), "UDP target: ") << line;
}

// Datagrams sent to a port with no listener come back as port-unreachable reports: they must not
// end the stream.
std::uint64_t udpNoPorts() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp: ", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number) {
      if (name == "NoPorts") return std::stoull(number);
    }
  }
  return 0;
}

TEST_F(UdpBridgeTest, ServiceThatStartsLaterGetsItsDatagrams) {
  std::uint16_t port = freeUdpPort();
  auto bridged = startBridge("udp", std::to_string(port));
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  std::uint64_t before = udpNoPorts();
  ASSERT_TRUE(data->sendBinary("lost 1"));
  ASSERT_TRUE(data->sendBinary("lost 2"));
  // Until the system has reported the closed port (or the safety limit passes).
  for (int i = 0; i < 5000 && udpNoPorts() < before + 2; ++i) std::this_thread::yield();

  UdpTarget& service = udpTarget(port);
  std::string got;
  for (int i = 0; got != "found" && i < 100; ++i) {
    ASSERT_TRUE(data->sendBinary("found"));
    got = on(service.next());  // a lost datagram may still arrive if the report came late
  }
  EXPECT_EQ(got, "found");
  EXPECT_TRUE(on(service.reply("back")));
  EXPECT_EQ(describe(data->readMessage()), "binary:back");
  cancel();
  finish(std::move(bridged));
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace vexlin::test
