// vexlin-server's state file: names keep their ports across restarts, the token and name
// commands change a running server within its next look at the file, accounts are held to
// their limits, unused reservations lapse, and a bad file stops the server at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/write.hpp>
#include <filesystem>

#include "server_harness.h"
#include "state/state.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::string openRequest(const std::string& type, const std::string& name) {
  return R"({"endpoint":"","name":")" + name + R"(","op":"open","type":")" + type + "\"}";
}

// `vexlin-server ARGS --state FILE`.
RunResult admin(const std::string& state, std::vector<std::string> args) {
  args.push_back("--state");
  args.push_back(state);
  return runProgram(VEXLIN_SERVER_BINARY, args);
}

// Waits until `name list` shows `text`. The server saves a reservation on its state thread
// after the tunnel is up, so a command run at once may not see it yet.
void waitForListing(const std::string& state, const std::string& text) {
  RunResult listed;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    listed = admin(state, {"name", "list"});
    if (listed.out.find(text) != std::string::npos) return;
  }
  ADD_FAILURE() << "name list never showed \"" << text << "\":\n" << listed.out << listed.err;
}

// The token printed by `token add`.
std::string addToken(const std::string& state, const std::string& email) {
  auto added = admin(state, {"token", "add", email});
  EXPECT_EQ(0, added.status) << added.err;
  EXPECT_EQ("New token for " + email + " (shown only now; the server keeps its digest):\n",
            added.err);
  return added.out.substr(0, added.out.find('\n'));
}

class ServerStateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "server's log:\n" << server_.process().err();
  }
  ServerProcess server_;
  asio::io_context io_;
};

TEST_F(ServerStateTest, NamesKeepTheirPortsAcrossRestartsAndAFreshFileKnowsNone) {
  std::map<std::string, std::string> urls;
  {
    auto pyweb = openTunnel(io_, server_.port(), kTokenA, "tcp", "pyweb");
    auto ssh = openTunnel(io_, server_.port(), kTokenA, "tcp", "ssh");
    auto dns = openTunnel(io_, server_.port(), kTokenB, "udp", "dns");
    urls = {{"pyweb", pyweb.url}, {"ssh", ssh.url}, {"dns", dns.url}};
    EXPECT_THAT(pyweb.url, StartsWith("tcp://localhost:"));
    EXPECT_NE(pyweb.url, ssh.url);
    EXPECT_THAT(dns.url, StartsWith("udp://localhost:"));
    for (const auto& [name, url] : urls) server_.holdAcrossRestart(url);
  }
  ASSERT_EQ(0, server_.stop());
  auto listed = admin(server_.statePath(), {"name", "list"});
  EXPECT_EQ(0, listed.status) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("pyweb  a@example.com  tcp " +
                                    std::to_string(portOf(urls["pyweb"])) + "  last used "));
  EXPECT_THAT(listed.out,
              HasSubstr("dns  b@example.com  udp " + std::to_string(portOf(urls["dns"]))));

  // The same state, the clients back in the other order: each name has its old port.
  server_.restart();
  {
    auto dns = openTunnel(io_, server_.port(), kTokenB, "udp", "dns");
    auto ssh = openTunnel(io_, server_.port(), kTokenA, "tcp", "ssh");
    auto pyweb = openTunnel(io_, server_.port(), kTokenA, "tcp", "pyweb");
    EXPECT_EQ(urls["ssh"], ssh.url);
    EXPECT_EQ(urls["pyweb"], pyweb.url);
    EXPECT_EQ(urls["dns"], dns.url);
    // A name held by a tunnel of another account is still refused after the restart.
    EXPECT_EQ("close 4002: name \"ssh\" belongs to another account",
              openWith(io_, server_.port(), kTokenB, openRequest("tcp", "ssh")));
  }
  ASSERT_EQ(0, server_.stop());

  // A new state file knows no names: another account may take one, and gets another port.
  server_.useState(server_.dir() / "other.db");
  server_.restart();
  auto ssh = openTunnel(io_, server_.port(), kTokenB, "tcp", "ssh");
  EXPECT_THAT(ssh.url, StartsWith("tcp://localhost:"));
  EXPECT_NE(urls["ssh"], ssh.url);
}

TEST(ServerStateFileTest, ABadStateFileStopsTheServerAtStartNamingTheFile) {
  TempDir dir;
  writeFile(dir / "garbage.db", std::string(4096, 'x'));
  writeFile(dir / "a-file", "not a directory");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / "newer.db").c_str(), &db));
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / "foreign.db").c_str(), &db));
    sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {dir / "garbage.db", "cannot use it: file is not a database"},
      {dir / "a-file/state.db", "cannot open it: unable to open database file"},
      {dir / "newer.db", "schema version 99 is newer than this server knows (3)"},
      {dir / "foreign.db", "not a vexlin-server state file"},
  };
  SubprocessOptions options;
  options.setEnv = {{"VEXLIN_SERVER_TOKENS", "t a@example.com"}};
  for (const Case& c : cases) {
    auto result =
        runProgram(VEXLIN_SERVER_BINARY, {"--listen", "127.0.0.1:0", "--state", c.file}, options);
    EXPECT_EQ(1, result.status) << c.file;
    EXPECT_EQ("vexlin-server: state file " + c.file + ": " + c.error + "\n", result.err);
    EXPECT_EQ("", result.out);
    // The commands refuse the same files the same way.
    auto listed = admin(c.file, {"token", "list"});
    EXPECT_EQ(1, listed.status);
    EXPECT_EQ("vexlin-server: state file " + c.file + ": " + c.error + "\n", listed.err);
  }
  // The file that was no database is left as it was.
  EXPECT_EQ(std::string(4096, 'x'), readFile(dir / "garbage.db"));
}

// Without --state each command names, once, the default file it used: the service's state
// directory when systemd gives one, else the user's state directory.
// One state file serves one server: a second one on it stops at once, naming the file, while the
// admin commands go on working on it; once the first has stopped, a server starts on it again.
TEST_F(ServerStateTest, ASecondServerOnTheSameStateFileStopsAtOnce) {
  SubprocessOptions options;
  options.setEnv = {{"VEXLIN_SERVER_TOKENS", "t a@example.com"}};
  options.safetyLimit = std::chrono::seconds(5);
  Subprocess second(VEXLIN_SERVER_BINARY,
                    {"--listen", "127.0.0.1:0", "--state", server_.statePath()}, options);
  EXPECT_EQ(1, second.wait());
  EXPECT_EQ("vexlin-server: state file " + server_.statePath() +
                " is in use by another vexlin-server (one state file serves one server)\n",
            second.err());
  EXPECT_EQ("", second.out());

  std::string token = addToken(server_.statePath(), "late@example.com");
  EXPECT_THAT(admin(server_.statePath(), {"token", "list"}).out, HasSubstr("late@example.com"));
  EXPECT_EQ(0, server_.stop());
  server_.restart();
  EXPECT_EQ(200, statusOf(httpExchange(server_.port(),
                                       "GET /api/me HTTP/1.1\r\nHost: x\r\n"
                                       "Authorization: Bearer " +
                                           token + "\r\n\r\n")));
}

TEST(ServerTokenCommandTest, NamesTheDefaultStateFileItUsed) {
  TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string file;
  } cases[] = {
      {{{"STATE_DIRECTORY", dir / "service"}}, {}, dir / "service/state.db"},
      {{{"XDG_STATE_HOME", dir / "xdg"}}, {"STATE_DIRECTORY"}, dir / "xdg/vexlin-server/state.db"},
  };
  for (const Case& c : cases) {
    SubprocessOptions options;
    options.setEnv = c.env;
    options.unsetEnv = c.unset;
    const std::string said = "vexlin-server: using the default state file " + c.file + "\n";
    auto added = runProgram(VEXLIN_SERVER_BINARY, {"token", "add", "e@example.com"}, options);
    EXPECT_EQ(0, added.status) << added.err;
    EXPECT_THAT(added.err, StartsWith(said));
    EXPECT_EQ(added.err.find(said), added.err.rfind(said)) << added.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"token", "list"}, {"name", "list"}}) {
      auto listed = runProgram(VEXLIN_SERVER_BINARY, args, options);
      EXPECT_EQ(0, listed.status) << listed.err;
      EXPECT_EQ(said, listed.err);
    }
    EXPECT_THAT(runProgram(VEXLIN_SERVER_BINARY, {"token", "list"}, options).out,
                HasSubstr("e@example.com"));
    // A named file is not announced.
    EXPECT_EQ("", admin(c.file, {"token", "list"}).err);
  }
}

// token add takes local@domain, at most 254 bytes, nothing that hides or reorders text; an
// address that shows safely is quoted back. No file is made for a refused address.
TEST(ServerTokenCommandTest, AddRefusesWhatIsNoAddress) {
  TempDir dir;
  const std::string local(254 - std::string("@example.com").size(), 'l');
  struct Case {
    std::string email;
    std::string error;  // empty: accepted
  } cases[] = {
      {local + "@example.com", ""},
      {"jos\xc3\xa9"
       "@example.com",
       ""},
      {local + "x@example.com", "an e-mail address has at most 254 bytes, this one 255"},
      {std::string(100000, 'a') + "@example.com",
       "an e-mail address has at most 254 bytes, this one 100012"},
      {"no-at-sign", "expected an e-mail address (local@domain), got \"no-at-sign\""},
      {"@", "expected an e-mail address (local@domain), got \"@\""},
      {"a@", "expected an e-mail address (local@domain), got \"a@\""},
      {"@example.com", "expected an e-mail address (local@domain), got \"@example.com\""},
      {"a@b@example.com", "expected an e-mail address (local@domain), got \"a@b@example.com\""},
      {"a b@example.com", "an e-mail address has no spaces or ';', got \"a b@example.com\""},
      {"a;b@example.com", "an e-mail address has no spaces or ';', got \"a;b@example.com\""},
      {"a\x1b"
       "[2Jb@example.com",
       "the e-mail address holds a control character"},
      {"evil\xe2\x80\xae"
       "moc.example@x",
       "the e-mail address holds a control or bidirectional "
       "formatting character"},
      {"a\xe2\x81\xa6"
       "b@example.com",
       "the e-mail address holds a control or bidirectional "
       "formatting character"},
      {"a\xc2\x9b"
       "b@example.com",
       "the e-mail address holds a control or bidirectional formatting "
       "character"},
      {"a\xff"
       "b@example.com",
       "the e-mail address is not UTF-8"},
  };
  for (const Case& c : cases) {
    const std::string state = dir / (c.error.empty() ? "good.db" : "refused.db");
    auto added = admin(state, {"token", "add", c.email});
    if (c.error.empty()) {
      EXPECT_EQ(0, added.status) << c.email << added.err;
      EXPECT_THAT(admin(state, {"token", "list"}).out, HasSubstr(c.email + "  "));
    } else {
      EXPECT_EQ(1, added.status) << c.email;
      EXPECT_EQ("vexlin-server: " + c.error + "\n", added.err) << c.email;
      EXPECT_EQ("", added.out);
    }
  }
  EXPECT_FALSE(readFile(dir / "refused.db"));
}

// Only token add makes a state file: every other command on a missing file fails naming it and
// leaves no file or directory behind.
TEST(ServerTokenCommandTest, CommandsOtherThanAddNeedAnExistingFile) {
  TempDir dir;
  const std::string missing = dir / "typo/dir/missing.db";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"token", "list"},
                                             {"token", "revoke", "a@example.com"},
                                             {"name", "list"},
                                             {"name", "release", "web"}}) {
    auto result = admin(missing, args);
    EXPECT_EQ(1, result.status) << args[0] << " " << args[1];
    EXPECT_EQ("vexlin-server: state file " + missing +
                  ": no such file (vexlin-server token add creates it)\n",
              result.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "typo"));
  EXPECT_EQ(0, admin(missing, {"token", "add", "a@example.com"}).status);
  EXPECT_EQ(0, admin(missing, {"token", "list"}).status);
}

TEST(ServerTokenCommandTest, AddListAndRevokeShowOnlyDigests) {
  TempDir dir;
  std::string state = dir / "state.db";
  std::string first = addToken(state, "c@example.com");
  std::string second = addToken(state, "c@example.com");
  std::string other = addToken(state, "d@example.com");
  EXPECT_THAT(first, MatchesRegex("[0-9a-f]{48}"));
  EXPECT_NE(first, second);

  auto prefix = [](const std::string& token) {
    return server::hexDigest(server::tokenDigest(token)).substr(0, 12);
  };
  auto listed = admin(state, {"token", "list"});
  EXPECT_EQ(0, listed.status);
  EXPECT_THAT(listed.out, MatchesRegex("c@example.com  " + prefix(first) +
                                       "  added [0-9-]+ [0-9:]+\n"
                                       "c@example.com  " +
                                       prefix(second) +
                                       "  added [^\n]+\n"
                                       "d@example.com  " +
                                       prefix(other) + "  added [^\n]+\n"));
  for (const std::string& token : {first, second, other})
    EXPECT_THAT(listed.out, Not(HasSubstr(token.substr(0, 8))));
  // Nothing of a token is in the file either.
  EXPECT_THAT(readFile(state).value_or(""), Not(HasSubstr(first)));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"token", "revoke", prefix(second)},
       0,
       "Revoked 1 token(s) of " + prefix(second) + "\n",
       ""},
      {{"token", "revoke", prefix(second)},
       1,
       "",
       "vexlin-server: no valid token matches " + prefix(second) + "\n"},
      {{"token", "revoke", "d@example.com"}, 0, "Revoked 1 token(s) of d@example.com\n", ""},
      {{"token", "revoke", "nobody@example.com"},
       1,
       "",
       "vexlin-server: no valid token matches nobody@example.com\n"},
      {{"token", "revoke", "abc"},
       1,
       "",
       "vexlin-server: expected an e-mail address or the first 6 or more characters of a digest "
       "(see token list), got \"abc\"\n"},
      {{"token", "add"}, 1, "", "vexlin-server: usage: vexlin-server token add EMAIL\n"},
      {{"token", "remove", "c@example.com"},
       1,
       "",
       "vexlin-server: usage: vexlin-server token add EMAIL | token list | token revoke "
       "EMAIL|PREFIX\n"},
  };
  for (const Case& c : cases) {
    auto result = admin(state, c.args);
    EXPECT_EQ(c.status, result.status) << c.args[2];
    EXPECT_EQ(c.out, result.out) << c.args[2];
    EXPECT_EQ(c.err, result.err) << c.args[2];
  }
  listed = admin(state, {"token", "list"});
  EXPECT_THAT(listed.out, MatchesRegex("c@example.com  " + prefix(first) +
                                       "  added [^\n]+[0-9]\n"
                                       "c@example.com  " +
                                       prefix(second) +
                                       "  added .* revoked [^\n]+\n"
                                       "d@example.com  " +
                                       prefix(other) + "  added .* revoked [^\n]+\n"));
}

TEST_F(ServerStateTest, RevokedTokenLosesItsConnectionsAndIsRefused) {
  std::string token = addToken(server_.statePath(), "c@example.com");
  // Another token of the same account, and another account, keep theirs.
  std::string sibling = addToken(server_.statePath(), "c@example.com");
  // The server looks at the file once a second and says what it found.
  ASSERT_TRUE(server_.process().waitFor("state file changed: 4 valid token(s)", Stream::Err));
  auto tunnel = openTunnel(io_, server_.port(), token, "tcp", "revoked");
  auto kept = openTunnel(io_, server_.port(), sibling, "http", "kept");
  auto others = openTunnel(io_, server_.port(), kTokenB, "http", "others");
  tcp::socket visitor(io_);
  visitor.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(tunnel.url)));
  auto [id, preface] = tunnel.nextStream();
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, token);
  ASSERT_TRUE(data.ws);

  auto revoked =
      admin(server_.statePath(),
            {"token", "revoke", server::hexDigest(server::tokenDigest(token)).substr(0, 8)});
  ASSERT_EQ(0, revoked.status) << revoked.err;
  EXPECT_EQ(
      "Revoked 1 token(s) of " + server::hexDigest(server::tokenDigest(token)).substr(0, 8) + "\n",
      revoked.out);
  EXPECT_FALSE(readMessage(*tunnel.control));
  EXPECT_EQ(1008, tunnel.control->reason().code);
  EXPECT_EQ("access token revoked", std::string(tunnel.control->reason().reason.c_str()));
  EXPECT_FALSE(readMessage(*data.ws));
  EXPECT_EQ(1008, data.ws->reason().code);
  EXPECT_EQ(401, openWebSocket(io_, server_.port(), "/_control", token).status);
  // The other token of the account and the other account are untouched.
  EXPECT_EQ(101, openWebSocket(io_, server_.port(), "/_control", sibling).status);
  EXPECT_EQ("close 4002: name \"kept\" is in use by another tunnel",
            openWith(io_, server_.port(), sibling, openRequest("http", "kept")));
  EXPECT_EQ("close 4002: name \"others\" is in use by another tunnel",
            openWith(io_, server_.port(), kTokenB, openRequest("http", "others")));
}

// A reserved name is in the state file before its client hears "ready". While the file takes no
// write (here another process holds it locked past the server's 5 s wait), a new name is refused
// with 1013, which the client retries, the failure is logged once, and the tunnels already open
// go on; once the file takes writes again the name opens, and a restart keeps it.
TEST_F(ServerStateTest, ANameIsSavedBeforeReadyOrRefusedWithTryAgain) {
  auto before = openTunnel(io_, server_.port(), kTokenA, "tcp", "before");
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(server_.statePath().c_str(), &holder));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));

  for (const char* name : {"later", "later2"}) {
    EXPECT_EQ("close 1013: server state unavailable, try again",
              openWith(io_, server_.port(), kTokenA, openRequest("http", name)));
  }
  const std::string refused = "new names are refused until the state file takes writes again";
  ASSERT_TRUE(server_.process().waitFor(refused, Stream::Err)) << server_.process().err();
  // The open tunnel still takes visitors.
  tcp::socket visitor(io_);
  visitor.connect(loopback(portOf(before.url)));
  EXPECT_FALSE(before.nextStream().first.empty());

  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr));
  sqlite3_close(holder);
  auto later = openTunnel(io_, server_.port(), kTokenA, "tcp", "later");
  ASSERT_TRUE(server_.process().waitFor("state file writable again", Stream::Err));
  // One line for the whole run of failures.
  const std::string& log = server_.process().err();
  EXPECT_EQ(log.find(refused), log.rfind(refused)) << log;
  EXPECT_THAT(admin(server_.statePath(), {"name", "list"}).out,
              HasSubstr("later  a@example.com  tcp " + std::to_string(portOf(later.url))));
  EXPECT_THAT(admin(server_.statePath(), {"name", "list"}).out, Not(HasSubstr("later2")));
}

// A revoked token's tcp visitor is reset at once, even while its client, reading nothing, never
// answers the 1008 close of the data connection (the server would wait 10 s for that answer).
TEST_F(ServerStateTest, RevokedStreamsVisitorEndsAtOnce) {
  std::string token = addToken(server_.statePath(), "r@example.com");
  ASSERT_TRUE(server_.process().waitFor("state file changed: 3 valid token(s)", Stream::Err));
  OpenStream s = openTcpStream(io_, server_.port(), token, "cut");
  ASSERT_TRUE(s.data);

  ASSERT_EQ(0,
            admin(server_.statePath(),
                  {"token", "revoke", server::hexDigest(server::tokenDigest(token)).substr(0, 8)})
                .status);
  char byte;
  std::optional<boost::system::error_code> ended;
  s.visitor->async_read_some(asio::buffer(&byte, 1),
                             [&](boost::system::error_code ec, std::size_t) { ended = ec; });
  io_.run_for(std::chrono::seconds(5));  // a safety limit, well inside the close limit
  ASSERT_TRUE(ended) << "the visitor was still connected";
  EXPECT_EQ(asio::error::connection_reset, *ended) << ended->message();
  EXPECT_FALSE(readMessage(*s.data));
  EXPECT_EQ(1008, s.data->reason().code);
}

TEST_F(ServerStateTest, ClientOfARevokedTokenEndsWithAccessDenied) {
  std::string token = addToken(server_.statePath(), "c@example.com");
  ASSERT_TRUE(server_.process().waitFor("state file changed: 3 valid token(s)", Stream::Err));
  TempDir home;
  SubprocessOptions options;
  options.unsetEnv = {"VEXLIN_CONFIG", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  options.setEnv = {{"VEXLIN_TEST_SERVER", server_.url()},
                    {"VEXLIN_TOKEN", token},
                    {"HOME", home.path()},
                    {"XDG_CONFIG_HOME", home / "xdg"}};
  Subprocess client(testBinary(), {"http", "3000", "--name", "soon-gone"}, options);
  ASSERT_TRUE(client.waitFor(" -> 3000\n", Stream::Out)) << client.err();

  auto revoked = admin(server_.statePath(), {"token", "revoke", "c@example.com"});
  ASSERT_EQ(0, revoked.status) << revoked.err;
  EXPECT_EQ(1, client.wait());
  EXPECT_THAT(client.err(), HasSubstr("Connection lost (websocket: close 1008 (policy violation): "
                                      "access token revoked). Reconnecting in 1s\n"));
  EXPECT_THAT(client.err(),
              ::testing::EndsWith("vexlin: access denied: token invalid or revoked\n"));
}

TEST_F(ServerStateTest, RevocationInTheStateOutlastsTheTokensFile) {
  auto revoked = admin(server_.statePath(), {"token", "revoke", "a@example.com"});
  ASSERT_EQ(0, revoked.status) << revoked.err;
  ASSERT_EQ(0, server_.stop());
  // The tokens file still lists kTokenA: the revocation holds.
  server_.restart();
  EXPECT_THAT(
      server_.process().err(),
      HasSubstr("1 token(s) of the tokens file stay refused: they were revoked in the state file"));
  EXPECT_EQ(401, openWebSocket(io_, server_.port(), "/_control", kTokenA).status);
  EXPECT_EQ(101, openWebSocket(io_, server_.port(), "/_control", kTokenB).status);
}

TEST_F(ServerStateTest, ReleasedNameEndsItsTunnelAndCanMove) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "tcp", "moving");
  waitForListing(server_.statePath(), "moving  a@example.com");
  auto released = admin(server_.statePath(), {"name", "release", "moving"});
  // Without the release nothing would end the tunnel, and the read below would wait for ever.
  ASSERT_EQ(0, released.status) << released.err;
  EXPECT_EQ("Released moving\n", released.out);
  EXPECT_FALSE(readMessage(*tunnel.control));
  EXPECT_EQ(4002, tunnel.control->reason().code);
  EXPECT_EQ("name \"moving\" was released by the server's operator",
            std::string(tunnel.control->reason().reason.c_str()));
  // The name now goes to whoever asks first, here another account.
  std::string outcome;
  for (int attempt = 0; attempt < 400; ++attempt) {
    outcome = openWith(io_, server_.port(), kTokenB, openRequest("tcp", "moving"));
    if (outcome.find("in use") == std::string::npos) break;
  }
  EXPECT_THAT(outcome, HasSubstr("\"ready\""));
  auto again = admin(server_.statePath(), {"name", "release", "nothing-here"});
  EXPECT_EQ(1, again.status);
  EXPECT_EQ("vexlin-server: no name nothing-here is reserved\n", again.err);
}

TEST(ServerLimitsTest, AccountsAreHeldToTheirLimitsAndUnusedNamesLapse) {
  ServerProcess server(
      {"--max-names-per-account", "1", "--max-tunnels-per-account", "2", "--name-ttl", "1s"});
  asio::io_context io;
  {
    auto named = openTunnel(io, server.port(), kTokenA, "http", "only");
    EXPECT_EQ("close 4002: account already holds the most names allowed (1); use one of them",
              openWith(io, server.port(), kTokenA, openRequest("http", "second")));
    auto unnamed = openTunnel(io, server.port(), kTokenA, "tcp", "");
    EXPECT_EQ("close 4003: account already has the most open tunnels allowed (2)",
              openWith(io, server.port(), kTokenA, openRequest("tcp", "")));
    // Another account has limits of its own.
    auto other = openTunnel(io, server.port(), kTokenB, "http", "theirs");
  }
  // Unused for the time to live, the reservation lapses and the name is free for anyone.
  ASSERT_TRUE(server.process().waitFor("name only lapsed", Stream::Err)) << server.process().err();
  EXPECT_THAT(openWith(io, server.port(), kTokenB, openRequest("http", "only")),
              HasSubstr("\"ready\""));
  // The state thread writes in order: once the new owner is saved, the lapse was written too.
  waitForListing(server.statePath(), "only  b@example.com");
  auto listed = admin(server.statePath(), {"name", "list"});
  EXPECT_THAT(listed.out, Not(HasSubstr("a@example.com")));
}

TEST(ServerLimitsTest, OptionsRefuseBadValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--name-ttl", "0"},
       "--name-ttl: expected a duration such as 30d, 12h, 90m or 45s, got \"0\""},
      {{"--name-ttl", "3w"},
       "--name-ttl: expected a duration such as 30d, 12h, 90m or 45s, got \"3w\""},
      {{"--max-names-per-account", "0"},
       "--max-names-per-account: expected a number from 1 to 100000, got \"0\""},
      {{"--metrics", "9100"}, "--metrics: expected HOST:PORT, got \"9100\""},
      {{"--drain", "-1"}, "--drain: expected seconds from 0 to 3600, got \"-1\""},
  };
  for (const Case& c : cases) {
    auto result = runProgram(VEXLIN_SERVER_BINARY, c.args);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("vexlin-server: " + c.error + "\n", result.err);
  }
}

}  // namespace
}  // namespace vexlin::test
