// `vexlin http` as a user runs it: the test build of the program against the fake tunnel server.

#include <gtest/gtest.h>

#include <string>

#include "support/fake_tunnel_server.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::FakeTunnelServer;
using test::Stream;
using test::Subprocess;
using test::SubprocessOptions;
using test::TempDir;

// Drives the `http` command as a child process against a FakeTunnelServer, with the token passed
// in so that one test can use the server's own and the other a wrong one. The first test answers
// the open message with a public URL, waits for the forwarding line and then interrupts the child;
// the second lets the refusal end it.
SubprocessOptions environmentFor(const FakeTunnelServer& server, const TempDir& home,
                                 const std::string& token) {
  SubprocessOptions options;
  options.setEnv = {{"VEXLIN_TEST_SERVER", server.url()},
                    {"VEXLIN_TOKEN", token},
                    {"HOME", home.path()},
                    {"XDG_CONFIG_HOME", home / "config"}};
  options.unsetEnv = {"VEXLIN_CONFIG"};
  return options;
}

TEST(HttpCommand, ForwardsUntilCtrlCAndExitsWithZero) {
  FakeTunnelServer server;
  TempDir home;
  // Nothing has to listen on port 3000: the test announces no visitor stream, so only the control
  // connection is exercised.
  Subprocess vexlin(test::testBinary(), {"http", "3000"},
                    environmentFor(server, home, server.token()));

  auto control = server.nextControl();
  ASSERT_TRUE(control.has_value());
  auto open = control->readMessage();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ("{\"endpoint\":\"\",\"name\":\"\",\"op\":\"open\",\"type\":\"http\"}\n", open->data);
  ASSERT_TRUE(control->sendReady("https://t1.tunnel.test"));
  ASSERT_TRUE(vexlin.waitFor("Forwarding https://t1.tunnel.test -> 3000\n", Stream::Out));

  vexlin.interrupt();
  EXPECT_EQ(0, vexlin.wait());
  // Compared again after the exit, now as the whole output, so anything printed during shutdown
  // would show.
  EXPECT_EQ("Forwarding https://t1.tunnel.test -> 3000\n", vexlin.out());
  EXPECT_EQ("", vexlin.err());
  EXPECT_EQ("End of file", control->waitEnd());  // the control connection was closed
}

TEST(HttpCommand, RefusedTokenEndsWithOneErrorLine) {
  FakeTunnelServer server;
  TempDir home;
  Subprocess vexlin(test::testBinary(), {"http", "3000"},
                    environmentFor(server, home, "revoked-token"));
  EXPECT_EQ(1, vexlin.wait());
  EXPECT_EQ("", vexlin.out());
  EXPECT_EQ("vexlin: access denied: token invalid or revoked\n", vexlin.err());
  // Exactly one attempt means that the refusal was not retried; the assertion also guards the
  // index below.
  ASSERT_EQ(1u, server.attempts().size());
  EXPECT_EQ("Bearer revoked-token", server.attempts()[0].authorization);
}

}  // namespace
}  // namespace vexlin
