// The program as a user runs it: arguments, environment, configuration file, and what comes out
// on standard output, standard error and in the exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/usage.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::RunResult;
using test::SubprocessOptions;
using test::TempDir;

// Drives the binary through tables of arguments and environments, mostly by way of run() and
// check(), which compare both streams and the status in full. A run stops at its first error, so
// the message that appears shows the order of the stages: options, surplus arguments, settings
// file, token, then the command word or its target. Tests that must act while the child is alive
// start a Subprocess themselves. One of them pairs it with a small HTTP listener to see which
// token really goes out.
const char* kMalformed = "token: [not, text]\n";
const char* kMalformedError = "vexlin: yaml: line 1: \"token\" must be text, not a sequence\n";
const char* kTokenError = "vexlin: set VEXLIN_TOKEN or run vexlin auth\n";

// A loopback port held by this process, bound but not listening: a connection to it is refused,
// and nothing else can take the port while the test runs.
class ClosedPort {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. The checks are EXPECT because gtest's ASSERT macros can't be used in a constructor.
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, by when the number may belong to another
  // file.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Each test has a home of its own; no variable of the machine points anywhere else, and the
// server URL is a loopback port that refuses connections.
class CliTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_ / "home"; }
  // Holds only while XDG_CONFIG_HOME is unset, which options() sees to; the fallback is .config
  // under HOME.
  std::string defaultPath() const { return dir_ / "home/.config/vexlin/config.yml"; }

  SubprocessOptions options(std::map<std::string, std::string> extra = {}) const {
    SubprocessOptions o;
    o.unsetEnv = {"XDG_CONFIG_HOME", "VEXLIN_CONFIG", "VEXLIN_TOKEN", "http_proxy", "HTTP_PROXY",
                  "https_proxy",     "HTTPS_PROXY",   "all_proxy",    "ALL_PROXY"};
    o.setEnv = {{"HOME", home()},
                {"VEXLIN_TEST_SERVER", "http://127.0.0.1:" + std::to_string(closed_.port())}};
    // Applied last so that a test can replace a default, as the token test does with the server
    // URL. An empty value is passed on as a variable set to nothing, which differs from an unset
    // one.
    for (auto& [name, value] : extra) o.setEnv[name] = value;
    // The parent of home(), so a relative path such as the "." given to files doesn't point into
    // the configuration directory.
    o.workDir = dir_.path();
    return o;
  }

  RunResult run(const std::vector<std::string>& args,
                std::map<std::string, std::string> extra = {}) const {
    return test::runProgram(test::testBinary(), args, options(std::move(extra)));
  }

  std::string usageWithDefaultPath() const { return usageText(defaultPath()); }

  // The options are the same for each command, -port included, and only the word in the heading
  // changes. Names carry one dash here even when the user typed two.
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
  ClosedPort closed_;
};

struct Expect {
  std::string out;
  std::string err;
  int status;
};

// EXPECT lets all three comparisons report, so a wrong status appears together with the error text
// that explains it. The label names the failing row of a table.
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
  // The rows with --nope show that options aren't parsed either: after other commands the same
  // word is an error.
  struct Case {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{}, false},         {{"help"}, false},
      {{"--help"}, false}, {{"help", "--nope", "x"}, false},
      {{"version"}, true}, {{"version", "--nope", "x"}, true},
  };
  for (const auto& c : cases) {
    Expect e{c.version ? "0.3.0\n" : usageWithDefaultPath(), "", 0};
    check(run(c.args), e, join(c.args));
  }
  EXPECT_EQ(test::readFile(defaultPath()), kMalformed);
}

TEST_F(CliTest, UnknownCommandIsCheckedAfterTheSettings) {
  // A leading -h or -help is taken as a command word, not as a request for help, and command words
  // are case-sensitive. Without a token the run ends before the word is judged. With one, the
  // usage goes to standard output although the status is 1.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Expect expect;
  } cases[] = {
      {{"nosuch"}, {}, {"", kTokenError, 1}},
      {{"-h"}, {}, {"", kTokenError, 1}},
      {{"-help"},
       {{"VEXLIN_TOKEN", "t"}},
       {usageWithDefaultPath(), "vexlin: unknown command\n", 1}},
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
  // 0x8000000000000000 is 2^63, one more than a signed 64-bit integer holds. It is valid
  // hexadecimal, so the complaint is about range and not about parsing. In the SECRET rows the
  // text after "=" or ":" is replaced by "...", and since standard error is compared whole, a
  // token slipping through would fail the row.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: only the listing
    // Empty when the closing line repeats the message.
    std::string error;
  } cases[] = {
      {{"start", "--help"}, "", "flag: help requested"},
      {{"http", "3000", "-h"}, "", "flag: help requested"},
      {{"http", "3000", "--port", "x"}, "invalid value \"x\" for flag -port: parse error", ""},
      {{"demo", "--port", "0x8000000000000000"},
       "invalid value \"0x8000000000000000\" for flag -port: value out of range",
       ""},
      {{"tcp", "22", "--nope"}, "flag provided but not defined: -nope", ""},
      {{"udp", "53", "---name"}, "bad flag syntax: ---name", ""},
      {{"files", ".", "--name"}, "flag needs an argument: -name", ""},
      // A token never shows, nor becomes the value of another option.
      {{"http", "3000", "--port", "--token=SECRET"}, "flag needs an argument: -port", ""},
      {{"http", "3000", "--name", "--token=SECRET"}, "flag needs an argument: -name", ""},
      {{"http", "3000", "--=token=SECRET"}, "bad flag syntax: --=token=...", ""},
      {{"http", "3000", "-port=--token=SECRET"},
       "invalid value \"--token=...\" for flag -port: parse error",
       ""},
      {{"http", "80", "--=SECRET"}, "bad flag syntax: --=...", ""},
      {{"http", "80", "--token:SECRET"}, "flag provided but not defined: -token:...", ""},
  };
  test::writeFile(defaultPath(), kMalformed);  // options are parsed before the file is read
  for (const auto& c : cases) {
    // For "--port x" the message is printed first, then the listing, then the same message after
    // "vexlin: ". For a help request nothing precedes the listing, and the closing line is
    // "vexlin: flag: help requested".
    std::string error = c.error.empty() ? c.message : c.error;
    std::string written = c.message.empty() ? "" : c.message + "\n";
    Expect e{"", written + listing(c.args[0]) + "vexlin: " + error + "\n", 1};
    check(run(c.args), e, join(c.args));
  }
}

TEST_F(CliTest, PositionalArgumentMustFollowTheCommandWord) {
  // The target is looked for right after the command. In "http --name demo 3000" that place holds
  // an option, so 3000 is left over after parsing and refused. A bare "--" ends the options and is
  // fine by itself, but a word behind it is surplus as well.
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
      // a joined token option in second place is an option, not the target
      {{"http", "-token=t"}, "vexlin: target required\n"},
      {{"http", "-token=t", "3000"}, "vexlin: unexpected arguments\n"},
  };
  for (const auto& c : cases) check(run(c.args), {"", c.err, 1}, join(c.args));
}

TEST_F(CliTest, CommandsThatTalkToTheServiceNeedAToken) {
  // auth and demo are left out: the first obtains a token and the second runs without one.
  const std::vector<std::vector<std::string>> commands = {
      {"doctor"}, {"start"}, {"files", "."}, {"http", "3000"}, {"tcp", "22"}, {"udp", "53"}};
  for (const auto& args : commands) check(run(args), {"", kTokenError, 1}, join(args));
  for (const auto& args : commands) {
    // an empty variable is no token either
    check(run(args, {{"VEXLIN_TOKEN", ""}}), {"", kTokenError, 1}, join(args));
  }
}

TEST_F(CliTest, MalformedConfigurationStopsEveryCommandAndIsKept) {
  // Giving a token by option or environment doesn't make the file optional: it is read and checked
  // all the same. For auth the exact error text also shows that the run stops before the prompt.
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
  std::string otherError = "vexlin: yaml: line 2: tunnel \"web\" must be a mapping, not a scalar\n";
  // The default file is still malformed with a different message, so getting this one proves that
  // the named file was read in its place.
  check(run({"start", "--config", other}), {"", otherError, 1}, "--config");
  check(run({"start"}, {{"VEXLIN_CONFIG", other}}), {"", otherError, 1}, "VEXLIN_CONFIG");
  EXPECT_EQ(test::readFile(defaultPath()), kMalformed);
  EXPECT_EQ(test::readFile(other), "tunnels:\n  web: 3000\n");
}

// A file that is not valid YAML is never used half-read: with a token in the environment every
// command would go on if it were, so the error line alone shows the file was refused first.
TEST_F(CliTest, SyntaxErrorsInTheSettingsStopEveryCommandButHelpAndVersion) {
  struct File {
    const char* bytes;
    const char* error;
  } files[] = {
      {"tunnels:\n  web:\n    type: tcp\ntoken: \"abc\n",  // a quote never closed
       "vexlin: yaml: line 5: found unexpected end of stream\n"},
      {"token: t\ntunnels:\n  web:\n\ttype: http\n",  // a tab as indentation
       "vexlin: yaml: line 4: found character that cannot start any token\n"},
      {"tunnels:\n  web: {type: http, target: 3000\ntoken: t\n",
       "vexlin: yaml: line 3: did not find expected ',' or '}'\n"},
      {"token: &a t\ntunnels: *b\n", "vexlin: yaml: line 2: found undefined alias\n"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"auth"},  {"http", "3000"}, {"tcp", "22"}, {"udp", "53"},
      {"start"}, {"files", "."},   {"doctor"},    {"demo", "--port", "0"},
  };
  for (const auto& f : files) {
    test::writeFile(defaultPath(), f.bytes);
    for (const auto& args : commands) {
      check(run(args, {{"VEXLIN_TOKEN", "t"}}), {"", f.error, 1}, f.error + join(args));
    }
    check(run({"help"}), {usageWithDefaultPath(), "", 0}, f.error);
    check(run({"version"}), {"0.3.0\n", "", 0}, f.error);
    // Checked after all commands have run, so it also covers auth, which would otherwise rewrite
    // the file.
    EXPECT_EQ(test::readFile(defaultPath()), f.bytes);
  }
}

TEST_F(CliTest, UnreadableConfigurationEndsWithTheFileSystemError) {
  std::string path = dir_ / "dir.yml";
  // A directory with full access for its owner: the failure comes from reading it, not from
  // permissions or a missing path.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  check(run({"demo", "--config", path}), {"", "vexlin: read " + path + ": is a directory\n", 1},
        "directory");
}

TEST_F(CliTest, InterruptEndsALongRunningCommandWithSuccess) {
  // Port 0 lets the system choose, so the test can't collide with a port in use.
  test::Subprocess child(test::testBinary(), {"demo", "--port", "0"}, options());
  // An interrupt sent during start-up could end the child by the signal's default action, and the
  // status would not be 0.
  ASSERT_TRUE(child.waitFor("Demo app:", test::Stream::Out)) << child.err();
  child.interrupt();
  EXPECT_EQ(child.wait(), 0) << child.err();
}

// A loopback listener that takes one HTTP request, answers it with 401 and keeps its head.
class OneRequestServer {
 public:
  OneRequestServer() {
    // Close-on-exec keeps the program started later from inheriting the listener, which would hold
    // the port open after this object is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here the kernel queues connections, so the child may connect before serveOne() is
    // called and still be answered.
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~OneRequestServer() { ::close(fd_); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The head of the request, or "" when none came within the safety limit.
  std::string serveOne() {
    pollfd p{fd_, POLLIN, 0};
    // The limit is 30 seconds. A timeout gives 0 and an error -1; both end as "no request", so a
    // child that never connects fails the test and doesn't hang it.
    if (::poll(&p, 1, 30000) != 1) return "";
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return "";
    std::string head;
    char buf[4096];
    // A request may arrive in pieces, so the search runs over all the bytes so far. That finds the
    // blank line even when one read ends with "\r\n" and the next begins with "\r\n".
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 30000) != 1) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      // 0 means the peer closed and a negative value an error; the part already read is still
      // answered and returned.
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // The zero length and the close tell the client that the reply is complete, so it doesn't wait
    // for a body.
    std::string_view answer =
        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The result is dropped on purpose: a reply that didn't arrive shows in the child's own output
    // and status.
    [[maybe_unused]] ssize_t written = ::write(conn, answer.data(), answer.size());
    ::close(conn);
    return head;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(CliTest, TokenOptionWinsOverEnvironmentWhichWinsOverTheFile) {
  // The sources are tried in the order option, environment, file, and an empty one is passed over.
  // In the third row the variable is set to "", so file-token is sent; in the last, "--token="
  // gives way to env-token.
  struct Case {
    const char* file;  // nullptr: no file
    const char* env;   // nullptr: not set
    std::vector<std::string> options;
    const char* sent;
  } cases[] = {
      {"token: file-token\n", nullptr, {}, "file-token"},
      {"token: file-token\n", "env-token", {}, "env-token"},
      {"token: file-token\n", "", {}, "file-token"},
      {"token: file-token\n", "env-token", {"--token=option-token"}, "option-token"},
      {nullptr, nullptr, {"--token", "option-token"}, "option-token"},
      {nullptr, "env-token", {"--token="}, "env-token"},  // an empty option changes nothing
  };
  for (const auto& c : cases) {
    ::unlink(defaultPath().c_str());
    // The file of the previous row has just been removed, so a row with nullptr really runs
    // without one.
    if (c.file != nullptr) test::writeFile(defaultPath(), c.file);
    OneRequestServer server;
    std::map<std::string, std::string> env = {{"VEXLIN_TEST_SERVER", server.url()}};
    if (c.env != nullptr) env["VEXLIN_TOKEN"] = c.env;
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Started without waiting, because the child needs its reply from this same thread; runProgram
    // would wait for a child that is itself waiting for serveOne().
    test::Subprocess child(test::testBinary(), args, options(env));
    std::string head = server.serveOne();
    // The listener refuses whatever token comes, so 1 is the expected end in each row; the test is
    // about what was sent.
    EXPECT_EQ(child.wait(), 1) << c.sent << ": " << child.err();
    EXPECT_TRUE(head.starts_with("GET /api/me HTTP/1.1\r\n"))
        << c.sent << ": " << head << child.err();
    // The line breaks on both sides make the match cover the whole header line, so a longer token
    // that merely begins with the expected one doesn't pass.
    EXPECT_NE(head.find("\r\nAuthorization: Bearer " + std::string(c.sent) + "\r\n"),
              std::string::npos)
        << head;
    // All three are looked for in each row, so a token that lost to another source may not be
    // shown either.
    for (const char* token : {"file-token", "env-token", "option-token"}) {
      EXPECT_EQ(child.out().find(token), std::string::npos) << child.out();
      EXPECT_EQ(child.err().find(token), std::string::npos) << child.err();
    }
    if (c.file != nullptr) {
      // A token from the option or the environment serves this run alone and isn't written back.
      EXPECT_EQ(test::readFile(defaultPath()), c.file);
    }
  }
}

}  // namespace
}  // namespace vexlin
