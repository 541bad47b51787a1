// start through the real program: every configured tunnel against the fake tunnel server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_tunnel_server.h"
#include "support/subprocess.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fixture runs the program with a home directory and config file of its own, so settings of
// the machine running the tests stay out. Each test has to write configFile() before it starts the
// program, as nothing here creates it.
class StartCommandTest : public ::testing::Test {
 protected:
  SubprocessOptions options() const {
    SubprocessOptions o;
    // With VEXLIN_TOKEN gone from the environment, the token has to come from the config file; the
    // case below without a token line depends on that.
    o.unsetEnv = {"VEXLIN_TOKEN", "http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"};
    o.setEnv = {{"VEXLIN_TEST_SERVER", server_.url()},
                {"VEXLIN_CONFIG", configFile()},
                {"HOME", home_.path()},
                {"XDG_CONFIG_HOME", home_ / "xdg"}};
    return o;
  }
  std::string configFile() const { return home_ / "vexlin.yml"; }

  FakeTunnelServer server_;
  TempDir home_;
};

TEST_F(StartCommandTest, NeedsATokenAndAtLeastOneTunnel) {
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {"token: " + server_.token() + "\n", "vexlin: no tunnels in YAML config\n"},
      {"token: " + server_.token() + "\ntunnels: {}\n", "vexlin: no tunnels in YAML config\n"},
      {"tunnels:\n  web: {type: http, target: 3000}\n",
       "vexlin: set VEXLIN_TOKEN or run vexlin auth\n"},
  };
  for (const auto& c : cases) {
    writeFile(configFile(), c.file);
    RunResult result = runProgram(testBinary(), {"start"}, options());
    EXPECT_EQ(1, result.status) << c.file;
    EXPECT_EQ("", result.out) << c.file;
    EXPECT_EQ(c.err, result.err) << c.file;
  }
  // Every case must fail before the program contacts the server, so one check after the loop
  // covers all of them.
  EXPECT_TRUE(server_.attempts().empty());
}

TEST_F(StartCommandTest, InterruptEndsEverySessionWithSuccess) {
  writeFile(configFile(), "token: " + server_.token() +
                              "\ntunnels:\n  web: {type: http, target: 3000}\n"
                              "  game: {type: udp, target: 5353, name: arena}\n");
  Subprocess program(testBinary(), {"start"}, options());
  std::vector<FakePeer> controls;
  for (int i = 0; i < 2; ++i) {
    auto control = server_.nextControl();
    ASSERT_TRUE(control);
    auto open = control->readMessage();
    ASSERT_TRUE(open);
    // The two sessions may connect in either order, so the URL is picked by what the open message
    // holds and not by the loop index: the message with "arena" in quotes gets the arena URL, the
    // other one the web URL.
    std::string url = open->data.find("\"arena\"") != std::string::npos ? "https://arena.example"
                                                                        : "https://web.example";
    ASSERT_TRUE(control->sendReady(url));
    controls.push_back(*control);
  }
  // Both lines are awaited before the interrupt, so that it meets two established sessions and not
  // one still connecting.
  ASSERT_TRUE(program.waitFor("Forwarding https://web.example -> 3000\n", Stream::Out));
  ASSERT_TRUE(program.waitFor("Forwarding https://arena.example -> 5353\n", Stream::Out));
  program.interrupt();
  EXPECT_EQ(0, program.wait()) << program.err();
  EXPECT_THAT(program.err(), Not(HasSubstr("Connection lost")));
  for (FakePeer& control : controls) EXPECT_NE("", control.waitEnd());
}

// One bad entry ends the whole run with status 1, although the web tunnel beside it is valid. Only
// the end of the error output is compared, which leaves room for lines before it.
TEST_F(StartCommandTest, ATunnelOfAnUnknownTypeEndsTheSet) {
  writeFile(configFile(), "token: " + server_.token() +
                              "\ntunnels:\n  web: {type: http, target: 3000}\n"
                              "  old: {type: ftp, target: 21}\n");
  RunResult result = runProgram(testBinary(), {"start"}, options());
  EXPECT_EQ(1, result.status);
  EXPECT_THAT(result.err, testing::EndsWith("vexlin: type must be http, tcp or udp\n"));
}

// The peak resident memory of a process, from /proc; -1 when it can't be read.
long peakResidentKiB(pid_t pid) {
  auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  auto at = status->find("VmHWM:");
  if (at == std::string::npos) return -1;
  // The 6 skips "VmHWM:" itself; stol then passes over the blanks and stops at the unit, so
  // "VmHWM:   5120 kB" gives 5120.
  return std::stol(status->substr(at + 6));
}

TEST_F(StartCommandTest, ThousandsOfTunnelsShareOneSettingsRecord) {
  // A copy of the settings per session grows memory with the square of the tunnels: 2,000 of
  // them took 826 MiB that way. Shared, they take about 8 KiB each on top of the program.
  const int tunnels = 2000;
  std::string file = "token: " + server_.token() + "\ntunnels:\n";
  for (int i = 0; i < tunnels; ++i) {
    // Names and targets are all distinct, from t0 on 3000 to t1999 on 4999.
    file +=
        "  t" + std::to_string(i) + ": {type: http, target: " + std::to_string(3000 + i) + "}\n";
  }
  writeFile(configFile(), file);
  server_.holdUpgrades();  // no answer, so no log line fills the pipe while the test waits
  Subprocess program(testBinary(), {"start"}, options());
  ASSERT_TRUE(server_.waitAttempt(tunnels));
  const long peak = peakResidentKiB(program.pid());
  // A failed reading is -1, which would pass the upper bound below unnoticed.
  EXPECT_GT(peak, 0);
  // The bound is 128 MiB: 2,000 tunnels at 8 KiB come to about 16 MiB, which leaves ample room for
  // the program itself, while a copy per session would go far past it.
  EXPECT_LT(peak, 128 * 1024) << "KiB at the peak";
  program.interrupt();
  EXPECT_EQ(0, program.wait()) << program.err();
}

}  // namespace
}  // namespace vexlin::test
