// scripts/quickstart refuses, before it builds or starts anything, when one of its ports is
// taken, and says which.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "server_harness.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the script once per pair of ports and compares its exit status and error output with what
// that pair must give. The same taken port is tried in each role, since the message has to name
// the variable that set it.
TEST(QuickstartTest, RefusesATakenPortBeforeStartingAnything) {
  // Never run: the kernel completes connections to a listening socket by itself, and nothing here
  // accepts them.
  asio::io_context io;
  // A listener that never answers, like a stuck web server.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string takenPort = std::to_string(taken.local_endpoint().port());
  std::string freePort;
  {
    // Bound while `taken` still holds its port, so the two numbers differ; the end of this block
    // closes it, which frees the port before the script runs.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    freePort = std::to_string(probe.local_endpoint().port());
  }
  struct Case {
    std::string serverPort;
    std::string demoPort;
    // All of stderr, final newline included, because it is compared for equality.
    std::string error;
  } cases[] = {
      {freePort, takenPort,
       "quickstart: port " + takenPort +
           " is taken by another program; stop it or set VEXLIN_DEMO_PORT to a free port\n"},
      {takenPort, freePort,
       "quickstart: port " + takenPort +
           " is taken by another program; stop it or set VEXLIN_QUICKSTART_PORT to a free port\n"},
      {freePort, freePort,
       "quickstart: the server and the demo app need two ports, both are " + freePort + "\n"},
      {"70000", freePort,
       "quickstart: VEXLIN_QUICKSTART_PORT must be a port from 1 to 65535, not \"70000\"\n"},
  };
  for (const Case& c : cases) {
    SubprocessOptions options;
    options.setEnv = {{"VEXLIN_QUICKSTART_PORT", c.serverPort}, {"VEXLIN_DEMO_PORT", c.demoPort}};
    auto result = runProgram(std::string(VEXLIN_SOURCE_DIR) + "/scripts/quickstart", {}, options);
    // The expected message doubles as the label of the failing case.
    EXPECT_EQ(1, result.status) << c.error;
    EXPECT_EQ(c.error, result.err);
    EXPECT_THAT(result.out, Not(HasSubstr("It works")));
    EXPECT_THAT(result.out, Not(HasSubstr("Building")));
  }
}

}  // namespace
}  // namespace vexlin::test
