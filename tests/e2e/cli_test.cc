// The program as a user runs it: arguments, environment, configuration file, and what comes out
// on standard output, standard error and in the exit status.
#include <gtest/gtest.h>

#include "cli/usage.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::RunResult;
using test::SubprocessOptions;
using test::TempDir;

const char* kMalformed = "token: [not, text]\n";
const char* kMalformedError = "vexlin: yaml: line 1: \"token\" must be text, not a sequence\n";
const char* kTokenError = "vexlin: set VEXLIN_TOKEN or run vexlin auth\n";

// Each test has a home of its own; no variable of the machine points anywhere else, and the
// server URL is a loopback address nothing listens on.
class CliTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_ / "home"; }
  std::string defaultPath() const { return dir_ / "home/.config/vexlin/config.yml"; }

  SubprocessOptions options(std::map<std::string, std::string> extra = {}) const {
    SubprocessOptions o;
    o.unsetEnv = {"XDG_CONFIG_HOME", "VEXLIN_CONFIG", "VEXLIN_TOKEN"};
    o.setEnv = {{"HOME", home()}, {"VEXLIN_TEST_SERVER", "http://127.0.0.1:9"}};
    for (auto& [name, value] : extra) o.setEnv[name] = value;
    o.workDir = dir_.path();
    return o;
  }

  RunResult run(const std::vector<std::string>& args,
                std::map<std::string, std::string> extra = {}) const {
    return test::runProgram(test::testBinary(), args, options(std::move(extra)));
  }

  std::string usageWithDefaultPath() const { return usageText(defaultPath()); }

  std::string listing(const std::string& command) const {
    return "Usage of vexlin " + command +
           ":\n"
           "  -config string\n"
           "    \tconfig path (default \"" +
           defaultPath() +
           "\")\n"
           "  -endpoint string\n"
           "    \tendpoint ID\n"
           "  -name string\n"
           "    \treserved name\n"
           "  -port int\n"
           "    \tdemo listen port (default 3000)\n"
           "  -token string\n"
           "    \ttoken (prefer VEXLIN_TOKEN)\n";
  }

  TempDir dir_;
};

struct Expect {
  std::string out;
  std::string err;
  int status;
};

void check(const RunResult& r, const Expect& e, const std::string& label) {
  EXPECT_EQ(r.out, e.out) << label;
  EXPECT_EQ(r.err, e.err) << label;
  EXPECT_EQ(r.status, e.status) << label;
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out.empty() ? "(no arguments)" : out;
}

TEST_F(CliTest, HelpAndVersionNeverReadTheConfiguration) {
  test::writeFile(defaultPath(), kMalformed);
  struct Case {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{}, false},
      {{"help"}, false},
      {{"--help"}, false},
      {{"help", "--nope", "x"}, false},
      {{"version"}, true},
      {{"version", "--nope", "x"}, true},
  };
  for (const auto& c : cases) {
    Expect e{c.version ? "0.3.0\n" : usageWithDefaultPath(), "", 0};
    check(run(c.args), e, join(c.args));
  }
  EXPECT_EQ(test::readFile(defaultPath()), kMalformed);
}

TEST_F(CliTest, UnknownCommandIsCheckedAfterTheSettings) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Expect expect;
  } cases[] = {
      {{"nosuch"}, {}, {"", kTokenError, 1}},
      {{"-h"}, {}, {"", kTokenError, 1}},
      {{"-help"}, {{"VEXLIN_TOKEN", "t"}}, {usageWithDefaultPath(), "vexlin: unknown command\n", 1}},
      {{"Version", "--token=SECRET-TOKEN"},
       {},
       {usageWithDefaultPath(), "vexlin: unknown command\n", 1}},
      // the usage text names the default path even when another one is given
      {{"nosuch", "--token", "t", "--config", dir_ / "other.yml"},
       {},
       {usageWithDefaultPath(), "vexlin: unknown command\n", 1}},
  };
  for (const auto& c : cases) check(run(c.args, c.env), c.expect, join(c.args));
}

TEST_F(CliTest, OptionErrorsShowMessageListingAndErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: only the listing
    std::string error;
  } cases[] = {
      {{"start", "--help"}, "", "flag: help requested"},
      {{"http", "3000", "-h"}, "", "flag: help requested"},
      {{"http", "3000", "--port", "x"}, "invalid value \"x\" for flag -port: parse error", ""},
      {{"demo", "--port", "0x8000000000000000"},
       "invalid value \"0x8000000000000000\" for flag -port: value out of range", ""},
      {{"tcp", "22", "--nope"}, "flag provided but not defined: -nope", ""},
      {{"udp", "53", "---name"}, "bad flag syntax: ---name", ""},
      {{"files", ".", "--name"}, "flag needs an argument: -name", ""},
  };
  test::writeFile(defaultPath(), kMalformed);  // options are parsed before the file is read
  for (const auto& c : cases) {
    std::string error = c.error.empty() ? c.message : c.error;
    std::string written = c.message.empty() ? "" : c.message + "\n";
    Expect e{"", written + listing(c.args[0]) + "vexlin: " + error + "\n", 1};
    check(run(c.args), e, join(c.args));
  }
}

TEST_F(CliTest, PositionalArgumentMustFollowTheCommandWord) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"http", "--name", "demo", "3000"}, "vexlin: unexpected arguments\n"},
      {{"http", "-name", "demo", "3000"}, "vexlin: unexpected arguments\n"},
      {{"http", "3000", "extra"}, "vexlin: unexpected arguments\n"},
      {{"http", "3000", "--", "extra"}, "vexlin: unexpected arguments\n"},
      {{"http", "3000", "-", "--name", "x"}, "vexlin: unexpected arguments\n"},
      // accepted: the run goes on to the settings and stops at the missing token
      {{"http", "3000", "-name", "demo"}, kTokenError},
      {{"http", "3000", "--name=demo", "--"}, kTokenError},
      {{"tcp", "--name", "ssh"}, kTokenError},
  };
  for (const auto& c : cases) check(run(c.args), {"", c.err, 1}, join(c.args));
}

TEST_F(CliTest, CommandsThatTalkToTheServiceNeedAToken) {
  const std::vector<std::vector<std::string>> commands = {
      {"doctor"}, {"start"}, {"files", "."}, {"http", "3000"}, {"tcp", "22"}, {"udp", "53"}};
  for (const auto& args : commands) check(run(args), {"", kTokenError, 1}, join(args));
  for (const auto& args : commands) {
    // an empty variable is no token either
    check(run(args, {{"VEXLIN_TOKEN", ""}}), {"", kTokenError, 1}, join(args));
  }
}

TEST_F(CliTest, MalformedConfigurationStopsEveryCommandAndIsKept) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"auth"}, {}},
      {{"auth", "--token", "t"}, {}},
      {{"demo", "--port", "0"}, {}},
      {{"doctor"}, {{"VEXLIN_TOKEN", "t"}}},
      {{"start"}, {}},
      {{"http", "3000", "--token", "t"}, {}},
      {{"files", "."}, {}},
      {{"nosuch"}, {}},
  };
  test::writeFile(defaultPath(), kMalformed);
  for (const auto& c : cases) check(run(c.args, c.env), {"", kMalformedError, 1}, join(c.args));

  std::string other = dir_ / "elsewhere.yml";
  test::writeFile(other, "tunnels:\n  web: 3000\n");
  std::string otherError =
      "vexlin: yaml: line 2: tunnel \"web\" must be a mapping, not a scalar\n";
  check(run({"start", "--config", other}), {"", otherError, 1}, "--config");
  check(run({"start"}, {{"VEXLIN_CONFIG", other}}), {"", otherError, 1}, "VEXLIN_CONFIG");
  EXPECT_EQ(test::readFile(defaultPath()), kMalformed);
  EXPECT_EQ(test::readFile(other), "tunnels:\n  web: 3000\n");
}

TEST_F(CliTest, UnreadableConfigurationEndsWithTheFileSystemError) {
  std::string path = dir_ / "dir.yml";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  check(run({"demo", "--config", path}), {"", "vexlin: read " + path + ": is a directory\n", 1},
        "directory");
}

TEST_F(CliTest, InterruptEndsALongRunningCommandWithSuccess) {
  test::Subprocess child(test::testBinary(), {"demo", "--port", "0"}, options());
  ASSERT_TRUE(child.waitFor("Demo app:", test::Stream::Out)) << child.err();
  child.interrupt();
  EXPECT_EQ(child.wait(), 0) << child.err();
}

}  // namespace
}  // namespace vexlin
