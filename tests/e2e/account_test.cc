// doctor and auth through the real program, against a loopback stand-in for the service's REST
// interface that knows one good token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "support/http_stub.h"
#include "support/subprocess.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built binary as a child process and compares its exit status, output streams and
// settings file with what a user should get. The fixture's stub judges a request by its
// Authorization header, so the reply tells which token was sent, wherever it came from. options()
// points the child at the stub and a private home; a test then adds a token or config path and
// calls runProgram, which returns when the child has ended. The interrupt test does without the
// fixture, because its stub has to hold the reply back until the test lets go.
constexpr char kGoodToken[] = "good-7c1e";
constexpr char kBadToken[] = "bad-52ad";

class AccountCommandTest : public ::testing::Test {
 protected:
  // The handler captures nothing and keeps no state, so it can run on the stub's thread without a
  // lock.
  AccountCommandTest()
      : service_([](const StubRequest& request) {
          // Path and method are not looked at here; a missing or different header falls through to
          // the 401.
          if (request.header("Authorization") == std::string("Bearer ") + kGoodToken)
            return httpResponse(200, R"({"email":"ann@example.com","name":"Ann"})");
          return httpResponse(401, R"({"error":"unauthorized"})");
        }) {}

  // The program with a private home, the stub as its service, and nothing inherited that
  // would change its settings or send its requests elsewhere.
  SubprocessOptions options(std::string stdinBytes = "", bool closeStdin = true) const {
    SubprocessOptions o;
    o.unsetEnv = {"VEXLIN_TOKEN", "VEXLIN_CONFIG", "http_proxy", "https_proxy",
                  "HTTPS_PROXY",  "all_proxy",     "ALL_PROXY"};
    o.setEnv = {{"VEXLIN_TEST_SERVER", service_.url()},
                {"HOME", home_.path()},
                {"XDG_CONFIG_HOME", home_ / "xdg"}};
    o.stdinBytes = std::move(stdinBytes);
    o.closeStdin = closeStdin;
    return o;
  }

  // Nothing here creates the settings directory, so the auth tests that begin without a file also
  // need it made when the token is saved.
  std::string configFile() const { return home_ / "settings/vexlin.yml"; }
  std::string connectedLine() const {
    return "Connected: " + service_.url() + " Account: ann@example.com\n";
  }

  HttpStub service_;
  TempDir home_;
};

TEST_F(AccountCommandTest, DoctorPrintsTheAccountOfTheToken) {
  SubprocessOptions o = options();
  // options() lists this name in unsetEnv too, so the test relies on setEnv being applied over the
  // removals.
  o.setEnv["VEXLIN_TOKEN"] = kGoodToken;
  RunResult result = runProgram(testBinary(), {"doctor"}, o);
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ(connectedLine(), result.out);
  EXPECT_EQ("", result.err);
  // Fatal, because the next line reads element 0, which doesn't exist when no request came.
  ASSERT_EQ(1u, service_.requests().size());
  EXPECT_EQ("/api/me", service_.requests()[0].target);
}

TEST_F(AccountCommandTest, DoctorWithARefusedTokenFailsWithoutShowingIt) {
  SubprocessOptions o = options();
  o.setEnv["VEXLIN_TOKEN"] = kBadToken;
  RunResult result = runProgram(testBinary(), {"doctor"}, o);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out);
  // Comparing the whole text also shows that the refused token isn't in it.
  EXPECT_EQ("vexlin: authentication failed: HTTP 401\n", result.err);
}

TEST_F(AccountCommandTest, AuthWithTheTokenOptionSavesItWithoutReadingInput) {
  // Standard input stays open: a read would never end.
  RunResult result =
      runProgram(testBinary(), {"auth", "ignored", "--token", kGoodToken, "--config", configFile()},
                 options("", false));
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ(connectedLine() + "Credentials saved to " + configFile() + "\n", result.out);
  // The prompt goes to standard error, so an empty stream also means none was shown.
  EXPECT_EQ("", result.err);
  EXPECT_EQ(std::string("token: ") + kGoodToken + "\n", readFile(configFile()));
}

TEST_F(AccountCommandTest, AuthSavesThePastedTokenWithoutTheWhiteSpaceAroundIt) {
  const std::string good = kGoodToken;
  // The third case shows that input counts up to the first line feed. The last uses multi-byte
  // UTF-8 spaces: trimming ASCII blanks alone would leave bytes around the token and earn a 401.
  struct Case {
    std::string pasted;
  } cases[] = {
      {"  " + good + " \r\n"},
      {"\t" + good},  // input ends without a line feed
      {good + "\nsomething else\n"},
      {"\xC2\xA0" + good + "\xE3\x80\x80\r\n"},
  };
  for (const auto& c : cases) {
    SubprocessOptions o = options(c.pasted);
    o.setEnv["VEXLIN_TOKEN"] = kBadToken;  // the pasted token wins over the environment's
    o.setEnv["VEXLIN_CONFIG"] = configFile();
    RunResult result = runProgram(testBinary(), {"auth"}, o);
    EXPECT_EQ(0, result.status) << c.pasted << ": " << result.err;
    EXPECT_EQ("Paste access token: ", result.err) << c.pasted;
    EXPECT_EQ(connectedLine() + "Credentials saved to " + configFile() + "\n", result.out);
    EXPECT_EQ("token: " + good + "\n", readFile(configFile())) << c.pasted;
  }
}

TEST_F(AccountCommandTest, AuthKeepsTheConfiguredTunnelsWhenItSavesTheToken) {
  writeFile(configFile(), "token: old\ntunnels:\n  web:\n    type: http\n    target: 3000\n");
  RunResult result = runProgram(testBinary(), {"auth", "--config", configFile()},
                                options(std::string(kGoodToken) + "\n"));
  EXPECT_EQ(0, result.status) << result.err;
  // The file is written anew from the parsed settings, not patched: two-space indents become four,
  // the number 3000 becomes the text "3000", and the absent name and endpoint appear as empty
  // strings.
  EXPECT_EQ(std::string("token: ") + kGoodToken +
                "\ntunnels:\n    web:\n        type: http\n        target: \"3000\"\n"
                "        name: \"\"\n        endpoint: \"\"\n",
            readFile(configFile()));
}

TEST_F(AccountCommandTest, AuthWithEmptyInputAsksForAToken) {
  RunResult result = runProgram(testBinary(), {"auth", "--config", configFile()}, options(""));
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out);
  // The prompt has no line feed, so the error follows it on the same line.
  EXPECT_EQ("Paste access token: vexlin: set VEXLIN_TOKEN or run vexlin auth\n", result.err);
  // nullopt stands for no file, as opposed to an empty one.
  EXPECT_EQ(std::nullopt, readFile(configFile()));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountCommandTest, ARefusedTokenLeavesTheFileAsItWas) {
  // The comment and the one-line mapping would not survive a rewrite like the one in the test
  // above, so equal bytes mean the file wasn't saved again.
  const std::string before = "# mine\ntoken: old\ntunnels:\n  web: {type: http, target: 3000}\n";
  writeFile(configFile(), before);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"auth", "--token", kBadToken, "--config", configFile()},
        std::vector<std::string>{"auth", "--config", configFile()}}) {
    RunResult result = runProgram(testBinary(), args, options(std::string(kBadToken) + "\n"));
    EXPECT_EQ(1, result.status) << args.size();
    EXPECT_EQ("", result.out);
    // A substring, since the run without --token has the prompt in front of this line.
    EXPECT_THAT(result.err, HasSubstr("vexlin: authentication failed: HTTP 401\n"));
    EXPECT_THAT(result.err, Not(HasSubstr(kBadToken)));
    EXPECT_EQ(before, readFile(configFile()));
  }
}

// The account check doesn't watch the interrupt: it ends by itself, with its own result.
TEST(AccountCheckInterruptTest, AnInterruptDoesNotCutTheCheckShort) {
  // The handler fulfils this when the request arrives. A second request would make set_value
  // throw, so the stub suits one request per test.
  std::promise<void> received;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {  // the stub's thread must never be left waiting, whatever the test does
    std::promise<void>& promise;
    ~Release() {
      try {
        // On the normal path the test has already set the value, so this call throws; the
        // exception must stop here, as one leaving a destructor ends the process.
        promise.set_value();
      } catch (const std::future_error&) {
      }
    }
  } guard{release};
  HttpStub service([&](const StubRequest&) {
    received.set_value();
    released.wait();
    return httpResponse(200, R"({"email":"ann@example.com"})");
  });
  TempDir home;
  SubprocessOptions o;
  o.unsetEnv = {"VEXLIN_CONFIG", "http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"};
  o.setEnv = {{"VEXLIN_TEST_SERVER", service.url()},
              {"VEXLIN_TOKEN", kGoodToken},
              {"HOME", home.path()},
              {"XDG_CONFIG_HOME", home / "xdg"}};
  Subprocess program(testBinary(), {"doctor"}, o);
  // From here the child is known to be waiting for its reply, so the interrupt lands in the middle
  // of the check and not during start-up.
  received.get_future().wait();
  program.interrupt();
  // The signal is pending before the reply leaves the stub, so the program meets it first.
  release.set_value();
  EXPECT_EQ(0, program.wait()) << program.err();
  EXPECT_EQ("Connected: " + service.url() + " Account: ann@example.com\n", program.out());
}

}  // namespace
}  // namespace vexlin::test
