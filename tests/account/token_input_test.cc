#include "account/token_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/http_stub.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"tok", "tok"},
      {"  tok \r\n", "tok"},
      {"\t\v\f tok\r", "tok"},
      {"tok en", "tok en"},
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A "
       "tok\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
       "tok"},
      {"tok\xE2\x80\x8B", "tok\xE2\x80\x8B"},  // zero width space is not white space
      {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},
      {"tok\x85", "tok\x85"},  // a stray byte is not U+0085
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {" \r\n\xC2\xA0 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, trimUnicodeSpace(c.in)) << c.in;
}

// Feeds text into a pipe, closes its writing end, and reads one line from it.
std::string lineFrom(const std::string& input) {
  int ends[2];
  EXPECT_EQ(0, ::pipe(ends));
  std::thread writer([&] {
    for (std::size_t done = 0; done < input.size();) {
      ssize_t n = ::write(ends[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  auto line = readLine(ends[0]);
  writer.join();
  ::close(ends[0]);
  EXPECT_TRUE(line.has_value());
  return line.value_or("<error>");
}

TEST(ReadLineTest, ReadsUpToTheFirstLineFeedOrTheEndOfInput) {
  struct Case {
    std::string input;
    std::string line;
  } cases[] = {
      {"tok\nsecond\n", "tok\n"},
      {"  tok \r\n", "  tok \r\n"},
      {"no line feed", "no line feed"},
      {"", ""},
      {"\n", "\n"},
      {std::string(200000, 'x') + "\nmore", std::string(200000, 'x') + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, lineFrom(c.input)) << c.input.substr(0, 20);
}

TEST(ReadLineTest, AFailedReadIsAnError) {
  auto line = readLine(-1);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ("read standard input: Bad file descriptor", line.error().message());
}

// A pseudo-terminal: the program's side, and the side where keys are typed and the screen is
// read.
class Terminal {
 public:
  Terminal() { EXPECT_EQ(0, ::openpty(&screen_, &program_, nullptr, nullptr, nullptr)); }
  ~Terminal() {
    ::close(screen_);
    ::close(program_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int program() const { return program_; }

  // In a child process: the typing side belongs to the test alone. Were the child to keep it,
  // the terminal would outlive a test process that dies, and the child would wait on it for good.
  void leaveToTest() const { ::close(screen_); }

  void type(std::string_view keys) {
    ASSERT_EQ(static_cast<ssize_t>(keys.size()), ::write(screen_, keys.data(), keys.size()));
  }

  // Reads the screen until text has appeared on it, or until limit passes (only a broken test
  // waits that long). All that was shown so far is in screen().
  bool waitFor(std::string_view text,
               std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (shown_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{screen_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(screen_, buf, sizeof buf);
      if (n <= 0) return false;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whatever else the program has shown by now.
  const std::string& screen() {
    for (pollfd p{screen_, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
      char buf[4096];
      ssize_t n = ::read(screen_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    return shown_;
  }

  tcflag_t localModes() const {
    termios t{};
    EXPECT_EQ(0, ::tcgetattr(program_, &t));
    return t.c_lflag;
  }
  bool echoing() const { return (localModes() & ECHO) != 0; }

 private:
  int screen_ = -1;
  int program_ = -1;
  std::string shown_;
};

TEST(ReadSecretLineTest, ATerminalShowsThePromptButNotTheLineAndEchoesAgainAfterwards) {
  struct Case {
    const char* name;
    std::string keys;
    std::string line;
  } cases[] = {
      {"line", "s3cret-token\n", "s3cret-token\n"},
      {"Ctrl+D at once", "\x04", ""},
      {"Ctrl+D after some keys", "s3cret\x04\x04", "s3cret"},
  };
  for (const auto& c : cases) {
    Terminal terminal;
    tcflag_t before = terminal.localModes();
    ASSERT_TRUE(before & ECHO);
    Result<std::string> line = fail("not read");
    std::thread reader(
        [&] { line = readSecretLine(terminal.program(), terminal.program(), "Token: "); });
    ASSERT_TRUE(terminal.waitFor("Token: ")) << c.name;
    EXPECT_FALSE(terminal.echoing()) << c.name;
    terminal.type(c.keys);
    reader.join();
    ASSERT_TRUE(line.has_value()) << c.name << ": " << line.error().message();
    EXPECT_EQ(c.line, *line) << c.name;
    // The prompt's line is ended, and nothing typed was shown.
    EXPECT_EQ("Token: \r\n", terminal.screen()) << c.name;
    EXPECT_EQ(before, terminal.localModes()) << c.name;
  }
}

TEST(ReadSecretLineTest, WithoutATerminalOnlyThePromptIsWritten) {
  int in[2], err[2];
  ASSERT_EQ(0, ::pipe(in));
  ASSERT_EQ(0, ::pipe(err));
  ASSERT_EQ(8, ::write(in[1], "tok\nrest", 8));
  ::close(in[1]);
  auto line = readSecretLine(in[0], err[1], "Token: ");
  ::close(err[1]);
  char buf[64];
  ssize_t n = ::read(err[0], buf, sizeof buf);
  ::close(in[0]);
  ::close(err[0]);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ("tok\n", *line);
  EXPECT_EQ("Token: ", std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
}

// Runs readSecretLine in a child process reading the terminal, so that a signal can end it.
pid_t readInChild(Terminal& terminal, bool interruptHandler) {
  pid_t pid = ::fork();
  if (pid == 0) {
    terminal.leaveToTest();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;  // whatever the test run was started with
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    if (interruptHandler) {  // as while a command runs: the interrupt only sets a flag
      action.sa_handler = [](int) {};
      ::sigaction(SIGINT, &action, nullptr);
    }
    auto line = readSecretLine(terminal.program(), terminal.program(), "Token: ");
    std::_Exit(
        !line && line.error().message() == "read standard input: Interrupted system call" ? 3 : 0);
  }
  return pid;
}

TEST(ReadSecretLineTest, EchoComesBackWhenASignalEndsTheProcess) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    Terminal terminal;
    tcflag_t before = terminal.localModes();
    pid_t pid = readInChild(terminal, false);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(terminal.waitFor("Token: ")) << signal;
    EXPECT_FALSE(terminal.echoing()) << signal;
    ASSERT_EQ(0, ::kill(pid, signal));
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << signal;  // still ended by the signal, as it would be
    EXPECT_EQ(signal, WTERMSIG(status));
    EXPECT_EQ(before, terminal.localModes()) << signal;
  }
}

TEST(ReadSecretLineTest, AnInterruptWhileACommandRunsEndsTheReadWithEchoBack) {
  Terminal terminal;
  tcflag_t before = terminal.localModes();
  pid_t pid = readInChild(terminal, true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(terminal.waitFor("Token: "));
  // An interrupt that comes before the read has begun is absorbed, as a user's would be; the
  // next one ends the read.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(0, ::kill(pid, SIGINT));
    if (terminal.waitFor("\r\n", std::chrono::milliseconds(100))) break;
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));  // the read failed as interrupted
  EXPECT_EQ("Token: \r\n", terminal.screen());
  EXPECT_EQ(before, terminal.localModes());
}

// The auth command run on a terminal of its own, as a user runs it.
class AuthOnTerminal {
 public:
  AuthOnTerminal(const std::string& server, const test::TempDir& home, const std::string& config) {
    std::vector<std::string> env = {"VEXLIN_TEST_SERVER=" + server, "HOME=" + home.path(),
                                    "XDG_CONFIG_HOME=" + (home / "xdg"), "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {test::testBinary(), "auth", "--config", config};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The terminal becomes the controlling terminal, so Ctrl+C there interrupts the program.
      ::setsid();
      ::ioctl(terminal.program(), TIOCSCTTY, 0);
      for (int fd : {0, 1, 2}) ::dup2(terminal.program(), fd);
      ::closefrom(3);  // the terminal's typing side too: see Terminal::leaveToTest
      ::execve(argv[0], argv.data(), envp.data());
      std::_Exit(127);
    }
  }
  ~AuthOnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int exitStatus() {
    int status = 0;
    EXPECT_EQ(pid_, ::waitpid(pid_, &status, 0));
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  Terminal terminal;

 private:
  pid_t pid_ = -1;
};

class AuthOnTerminalTest : public ::testing::Test {
 protected:
  AuthOnTerminalTest()
      : service_([](const test::StubRequest& request) {
          if (request.header("Authorization") == "Bearer typed-7f3a")
            return test::httpResponse(200, R"({"email":"ann@example.com"})");
          return test::httpResponse(401, "{}");
        }) {}

  std::string configFile() const { return home_ / "vexlin.yml"; }

  test::HttpStub service_;
  test::TempDir home_;
};

TEST_F(AuthOnTerminalTest, TheTypedTokenIsNotShown) {
  AuthOnTerminal auth(service_.url(), home_, configFile());
  tcflag_t before = auth.terminal.localModes();
  ASSERT_TRUE(auth.terminal.waitFor("Paste access token: "));
  auth.terminal.type("typed-7f3a\n");
  EXPECT_EQ(0, auth.exitStatus());
  EXPECT_EQ("Paste access token: \r\nConnected: " + service_.url() +
                " Account: ann@example.com\r\nCredentials saved to " + configFile() + "\r\n",
            auth.terminal.screen());
  EXPECT_EQ("token: typed-7f3a\n", test::readFile(configFile()));
  EXPECT_EQ(before, auth.terminal.localModes());
}

TEST_F(AuthOnTerminalTest, EchoComesBackAfterCtrlDAndCtrlC) {
  struct Case {
    const char* key;
    const char* error;
  } cases[] = {
      {"\x04", "vexlin: set VEXLIN_TOKEN or run vexlin auth\r\n"},
      {"\x03", "vexlin: read standard input: Interrupted system call\r\n"},
  };
  for (const auto& c : cases) {
    AuthOnTerminal auth(service_.url(), home_, configFile());
    tcflag_t before = auth.terminal.localModes();
    ASSERT_TRUE(auth.terminal.waitFor("Paste access token: ")) << c.error;
    // A Ctrl+C that comes before the read has begun is absorbed, as a user's would be; the next
    // one ends it.
    for (int i = 0; i < 100; ++i) {
      auth.terminal.type(c.key);
      if (auth.terminal.waitFor("\r\n", std::chrono::milliseconds(100))) break;
    }
    EXPECT_EQ(1, auth.exitStatus()) << c.error;
    EXPECT_EQ(std::string("Paste access token: \r\n") + c.error, auth.terminal.screen());
    EXPECT_EQ(before, auth.terminal.localModes()) << c.error;
  }
  EXPECT_FALSE(test::readFile(configFile()));
}

}  // namespace
}  // namespace vexlin
