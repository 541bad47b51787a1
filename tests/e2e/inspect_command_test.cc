// VEXLIN_INSPECT as a user sets it: the test build of the program against the fake tunnel
// server, a real local service, and the inspector's API over loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "base/base64.h"
#include "local/loopback_http.h"
#include "support/fake_tunnel_server.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::FakeTunnelServer;
using test::Stream;
using test::Subprocess;
using test::SubprocessOptions;
using test::TempDir;
using ::testing::HasSubstr;

SubprocessOptions inspectingEnvironment(const FakeTunnelServer& server, const TempDir& home,
                                        const std::string& inspect) {
  SubprocessOptions options;
  options.setEnv = {{"VEXLIN_TEST_SERVER", server.url()},
                    {"VEXLIN_TOKEN", server.token()},
                    {"VEXLIN_INSPECT", inspect},
                    {"HOME", home.path()},
                    {"XDG_CONFIG_HOME", home / "config"}};
  options.unsetEnv = {"VEXLIN_CONFIG"};
  return options;
}

TEST(InspectCommand, RecordsTunnelledRequestsAndReplaysThemToTheLocalService) {
  int served = 0;
  std::string lastSeen;
  test::LoopbackServer service(
      [&](const HttpRequest& request) {
        ++served;
        lastSeen = request.method + " " + request.target + " " + request.body;
        HttpResponse response;
        response.setHeader("Content-Type", "text/plain");
        response.body.push_back({.bytes = "served " + std::to_string(served)});
        return response;
      },
      HttpServerOptions{.bodyLimit = 1024});
  FakeTunnelServer server;
  TempDir home;
  Subprocess vexlin(test::testBinary(), {"http", std::to_string(service.port()), "--name", "shop"},
                    inspectingEnvironment(server, home, "127.0.0.1:0"));

  // The one extra line, once the listener is up, before anything else.
  ASSERT_TRUE(vexlin.waitFor("\n", Stream::Err));
  std::smatch found;
  std::string err = vexlin.err();
  ASSERT_TRUE(std::regex_match(
      err, found,
      std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} Inspecting http://127\\.0\\.0\\.1:([0-9]+)\n")))
      << err;
  auto port = static_cast<std::uint16_t>(std::stoi(found[1]));
  std::string host = "127.0.0.1:" + std::to_string(port);

  auto control = server.nextControl();
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->readMessage());
  ASSERT_TRUE(control->sendReady("https://t1.tunnel.test"));
  ASSERT_TRUE(vexlin.waitFor("Forwarding", Stream::Out));

  // The event feed, listening before anything is recorded (its first line says it is).
  test::Client feed(port);
  feed.send("GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  std::string events;
  // Reads the feed until pattern has come.
  auto waitEvent = [&](const std::regex& pattern) {
    while (!std::regex_search(events, pattern)) {
      char chunk[4096];
      boost::system::error_code ec;
      std::size_t n = feed.socket().read_some(asio::buffer(chunk), ec);
      if (ec) return false;
      events.append(chunk, n);
    }
    return true;
  };
  ASSERT_TRUE(waitEvent(std::regex("retry: 1000\n\n")));

  // A visitor's request through the tunnel, its head in the preface.
  ASSERT_TRUE(
      control->sendStream("s1", base64Encode("POST /webhook?id=7 HTTP/1.1\r\nHost: t1\r\n")));
  auto data = server.nextData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->sendBinary("Content-Length: 5\r\n\r\nhello"));
  std::string answer;
  while (answer.find("served 1") == std::string::npos) {
    auto message = data->readMessage();
    ASSERT_TRUE(message);
    answer += message->data;
  }
  EXPECT_EQ("POST /webhook?id=7 hello", service.onLoop([&] { return lastSeen; }));
  // Recorded once the answer has been relayed.
  ASSERT_TRUE(waitEvent(std::regex("\"id\":1,[^\n]*\"state\":\"complete\"")));

  test::Client client(port);
  auto list = client.roundTrip("GET /api/exchanges HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_THAT(list.body(), HasSubstr("\"method\":\"POST\",\"path\":\"/webhook?id=7\""));
  EXPECT_THAT(list.body(), HasSubstr("\"status\":200"));
  EXPECT_THAT(list.body(), HasSubstr("\"tunnel\":\"shop\""));

  // Replayed with the page's token: straight to the local service, not through the tunnel.
  auto page = client.roundTrip("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  auto at = page.body().find("name=\"vexlin-token\" content=\"");
  ASSERT_NE(std::string::npos, at);
  std::string token = page.body().substr(at + 29, 32);
  auto replayed =
      client.roundTrip("POST /api/exchanges/1/replay HTTP/1.1\r\nHost: " + host +
                       "\r\nX-Vexlin-Token: " + token + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(202u, replayed.result_int());
  // The replay's answer is recorded as a new exchange, which the event feed tells of.
  ASSERT_TRUE(waitEvent(std::regex("\"id\":2,[^\n]*\"state\":\"complete\"")));
  auto detail = client.roundTrip("GET /api/exchanges/2 HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_THAT(detail.body(), HasSubstr("\"replayOf\":1"));
  EXPECT_THAT(detail.body(), HasSubstr("\"body\":\"served 2\""));
  EXPECT_EQ("POST /webhook?id=7 hello", service.onLoop([&] { return lastSeen; }));
  EXPECT_EQ(2, service.onLoop([&] { return served; }));
  // The control connection and the one visitor stream: the replay did not go through the tunnel.
  EXPECT_EQ(2u, server.attempts().size());

  vexlin.interrupt();
  EXPECT_EQ(0, vexlin.wait());
  EXPECT_EQ(err, vexlin.err());  // nothing logged but the one line
}

TEST(InspectCommand, ANonLoopbackAddressIsRefusedAtStartAndTcpTunnelsIgnoreTheVariable) {
  struct Case {
    std::vector<std::string> args;
    std::string inspect;
    std::string error;  // empty: the tunnel runs
  } cases[] = {
      {{"http", "3000"},
       "0.0.0.0:4040",
       "vexlin: VEXLIN_INSPECT: 0.0.0.0:4040 is not a loopback address; the inspector shows "
       "recorded traffic and is only served on this machine (such as 127.0.0.1:4040)\n"},
      {{"files", "."},
       "4040",
       "vexlin: VEXLIN_INSPECT: want a loopback address and port such as 127.0.0.1:4040, not "
       "\"4040\"\n"},
      {{"tcp", "22"}, "0.0.0.0:4040", ""},
      {{"http", "3000"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.inspect);
    FakeTunnelServer server;
    TempDir home;
    Subprocess vexlin(test::testBinary(), c.args, inspectingEnvironment(server, home, c.inspect));
    if (!c.error.empty()) {
      EXPECT_EQ(1, vexlin.wait());
      EXPECT_EQ(c.error, vexlin.err());
      EXPECT_TRUE(server.attempts().empty());  // refused before any connection
      continue;
    }
    auto control = server.nextControl();
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->readMessage());
    ASSERT_TRUE(control->sendReady("https://t1.tunnel.test"));
    ASSERT_TRUE(vexlin.waitFor("Forwarding", Stream::Out));
    vexlin.interrupt();
    EXPECT_EQ(0, vexlin.wait());
    EXPECT_EQ("", vexlin.err());
  }
}

// Every command that publishes an http tunnel starts the inspector; start only when one of its
// tunnels is http.
TEST(InspectCommand, TheCommandsWithHttpTunnelsSayWhereTheyInspect) {
  TempDir shared;
  test::writeFile(shared / "index.html", "hi");
  struct Case {
    std::vector<std::string> args;
    std::string tunnels;  // the configuration file's tunnels, for start
    bool inspects;
  } cases[] = {
      {{"files", shared.path()}, "", true},
      {{"start"},
       "tunnels:\n  web: {type: http, target: 3000}\n  ssh: {type: tcp, target: 22}\n",
       true},
      {{"start"}, "tunnels:\n  ssh: {type: tcp, target: 22}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.tunnels);
    FakeTunnelServer server;
    TempDir home;
    auto options = inspectingEnvironment(server, home, "127.0.0.1:0");
    if (!c.tunnels.empty()) {
      test::writeFile(home / "vexlin.yml", c.tunnels);
      options.setEnv["VEXLIN_CONFIG"] = home / "vexlin.yml";
    }
    Subprocess vexlin(test::testBinary(), c.args, options);
    std::size_t sessions = std::count(c.tunnels.begin(), c.tunnels.end(), '{');
    if (sessions == 0) sessions = 1;
    std::vector<test::FakePeer> controls;  // open until the interrupt
    for (std::size_t i = 0; i < sessions; ++i) {
      auto control = server.nextControl();
      ASSERT_TRUE(control);
      ASSERT_TRUE(control->readMessage());
      ASSERT_TRUE(control->sendReady("https://t" + std::to_string(i) + ".tunnel.test"));
      ASSERT_TRUE(vexlin.waitFor("Forwarding https://t" + std::to_string(i), Stream::Out));
      controls.push_back(*control);
    }
    vexlin.interrupt();
    EXPECT_EQ(0, vexlin.wait());
    if (c.inspects) {
      EXPECT_TRUE(std::regex_match(
          vexlin.err(), std::regex("[0-9:]{8} Inspecting http://127\\.0\\.0\\.1:[0-9]+\n")))
          << vexlin.err();
    } else {
      EXPECT_EQ("", vexlin.err());
    }
  }
}

}  // namespace
}  // namespace vexlin
