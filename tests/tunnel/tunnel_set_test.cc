/*
 * Runs startTunnels on a loop thread against a fake server and checks when the whole set ends and
 * with which Status. The test body plays the server with blocking calls while the sessions run on
 * the loop, so scopes are cancelled or read through loop.call. A Status that tests true holds an
 * error, while one that tests false means success, which here follows only from cancelling the
 * root scope. In the other tests the set ends by itself, with the message of the session or check
 * that failed.
 */
#include "tunnel/tunnel_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>

#include "support/fake_tunnel_server.h"
#include "tunnel/protocol.h"

namespace vexlin {
namespace {

using test::FakePeer;
using test::FakeTunnelServer;
using test::LoopThread;

// Safety limit for the command's result: the events tested come long before it.
constexpr std::chrono::seconds kSafetyLimit{30};

std::shared_ptr<const Config> settingsFor(const FakeTunnelServer& server,
                                          std::map<std::string, Tunnel> tunnels) {
  Config config;
  config.Server = server.url();
  config.Token = server.token();
  config.Tunnels = std::move(tunnels);
  return std::make_shared<const Config>(std::move(config));
}

// Takes the value out of the future, so it can be called once per run. On timeout it returns an
// error, which still passes a caller's ASSERT_TRUE(result); the recorded failure is what fails the
// test.
Status resultOf(std::future<Status>& done) {
  if (done.wait_for(kSafetyLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the tunnel set did not end";
    return Error("no result");
  }
  return done.get();
}

TEST(TunnelSetTest, WithoutTunnelsThereIsNothingToStart) {
  LoopThread loop;
  FakeTunnelServer server;
  // Nothing else holds this scope, so no one can cancel it and the set has to end by itself.
  auto done = loop.start(startTunnels(Scope(), settingsFor(server, {})));
  Status result = resultOf(done);
  ASSERT_TRUE(result);
  EXPECT_EQ("no tunnels in YAML config", result->message());
  EXPECT_TRUE(server.attempts().empty());
}

TEST(TunnelSetTest, RunsEveryTunnelUnderItsNameOrKeyUntilInterrupted) {
  LoopThread loop;
  FakeTunnelServer server;
  Scope root;
  std::map<std::string, Tunnel> tunnels = {
      {"web", Tunnel{"http", "3000", "", ""}},
      {"ssh", Tunnel{"tcp", "22", "my-ssh", "ep-1"}},
  };
  auto done = loop.start(startTunnels(root, settingsFor(server, tunnels)));

  std::vector<FakePeer> controls;
  // The two sessions may connect in either order, so their requests are compared as a set.
  std::set<std::string> opened;
  for (int i = 0; i < 2; ++i) {
    auto control = server.nextControl();
    ASSERT_TRUE(control);
    auto open = control->readMessage();
    ASSERT_TRUE(open);
    opened.insert(open->data);
    ASSERT_TRUE(control->sendReady("https://t" + std::to_string(i) + ".example"));
    controls.push_back(*control);
  }
  // The key stands in for an empty name; a name given wins over the key.
  std::set<std::string> expected = {openRequest(Tunnel{"http", "3000", "web", ""}),
                                    openRequest(Tunnel{"tcp", "22", "my-ssh", "ep-1"})};
  EXPECT_EQ(expected, opened);
  // A wait of zero only polls: with both tunnels ready, the set must still be running.
  EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::seconds(0)));

  // The lambda cancels its own copy of root, which works because copies of a Scope share one
  // state.
  loop.call([root] { root.cancel(); });
  Status result = resultOf(done);
  EXPECT_FALSE(result) << result->message();
  // Every session closed its connection before the command returned.
  for (FakePeer& control : controls) EXPECT_NE("", control.waitEnd());
}

TEST(TunnelSetTest, TheFirstSessionToEndStopsTheOthers) {
  LoopThread loop;
  FakeTunnelServer server;
  Scope root;
  std::map<std::string, Tunnel> tunnels = {
      {"good", Tunnel{"http", "3000", "", ""}},
      {"bad", Tunnel{"ftp", "21", "", ""}},
  };
  // The test never answers the "good" session, so the result can come only from "bad", whose type
  // is rejected.
  auto done = loop.start(startTunnels(root, settingsFor(server, tunnels)));
  Status result = resultOf(done);
  ASSERT_TRUE(result);
  EXPECT_EQ("type must be http, tcp or udp", result->message());
  // The root scope was not touched: the set stopped its other session by itself.
  bool rootCancelled = true;
  // The flag starts as true, so the check passes only if this read really ran.
  loop.call([&] { rootCancelled = root.cancelled(); });
  EXPECT_FALSE(rootCancelled);
}

TEST(TunnelSetTest, ARefusedTokenEndsTheSetWithTheServersAnswer) {
  LoopThread loop;
  FakeTunnelServer server;
  server.refuseUpgrades(401, "bad token");
  std::map<std::string, Tunnel> tunnels = {
      {"one", Tunnel{"http", "3000", "", ""}},
      {"two", Tunnel{"tcp", "22", "", ""}},
  };
  auto done = loop.start(startTunnels(Scope(), settingsFor(server, tunnels)));
  Status result = resultOf(done);
  ASSERT_TRUE(result);
  EXPECT_EQ("access denied: token invalid or revoked", result->message());
  // One or two attempts are both right: the first refusal may stop the other session before it
  // connects.
  EXPECT_GE(server.attempts().size(), 1u);
}

TEST(TunnelSetTest, ASessionEndedForGoodStopsTheOthersBeforeTheSetReturns) {
  LoopThread loop;
  FakeTunnelServer server;
  std::map<std::string, Tunnel> tunnels = {
      {"a", Tunnel{"http", "3000", "", ""}},
      {"b", Tunnel{"udp", "5353", "", ""}},
  };
  auto done = loop.start(startTunnels(Scope(), settingsFor(server, tunnels)));
  std::vector<FakePeer> controls;
  // Both requests are read before the close is sent, so both sessions are connected by then.
  // controls[0] may belong to either tunnel.
  for (int i = 0; i < 2; ++i) {
    auto control = server.nextControl();
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->readMessage());
    controls.push_back(*control);
  }
  ASSERT_TRUE(controls[0].sendClose(4003, "over quota"));
  Status result = resultOf(done);
  ASSERT_TRUE(result);
  EXPECT_EQ("websocket: close 4003: over quota", result->message());
  // The other session was stopped by the set and closed its connection; it did not reconnect.
  EXPECT_NE("", controls[1].waitEnd());
  // One attempt per tunnel; a reconnect by either session would make it three.
  EXPECT_EQ(2u, server.attempts().size());
}

}  // namespace
}  // namespace vexlin
