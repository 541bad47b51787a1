// vexlin-server with its state in PostgreSQL (--store, on the test process's own PostgreSQL):
// reserved names keep their ports across a restart, and the token, name and account commands
// given the same --store reach a running server within its next look at the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "server_harness.h"
#include "support/postgres_instance.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string namedOpenRequest(const std::string& type, const std::string& name) {
  return R"({"endpoint":"","name":")" + name + R"(","op":"open","type":")" + type + "\"}";
}

RunResult serverCommand(std::vector<std::string> args) {
  return runProgram(VEXLIN_SERVER_BINARY, args);
}

class ServerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    postgres_ = PostgresInstance::shared(&why);
    if (!postgres_) GTEST_SKIP() << why;
    uri_ = postgres_->uri(postgres_->createDatabase());
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--store", uri_});
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server's log:\n" << server_->process().err();
  }
  // `vexlin-server ARGS --store URI`.
  RunResult admin(std::vector<std::string> args) {
    args.insert(args.end(), {"--store", uri_});
    return serverCommand(args);
  }

  PostgresInstance* postgres_ = nullptr;
  std::string uri_;
  std::unique_ptr<ServerProcess> server_;
  asio::io_context io_;
};

TEST_F(ServerStoreTest, NamesKeepTheirPortsAcrossARestart) {
  EXPECT_TRUE(server_->process().waitFor("; state in store " + uri_ + "\n", Stream::Err));
  std::string tcpUrl, udpUrl;
  {
    auto web = openTunnel(io_, server_->port(), kTokenA, "tcp", "pyweb");
    auto dns = openTunnel(io_, server_->port(), kTokenB, "udp", "dns");
    tcpUrl = web.url;
    udpUrl = dns.url;
    server_->holdAcrossRestart(web.url);
    server_->holdAcrossRestart(dns.url);
  }
  ASSERT_EQ(0, server_->stop());
  auto listed = admin({"name", "list"});
  EXPECT_EQ(0, listed.status) << listed.err;
  EXPECT_THAT(listed.out, StartsWith("dns  b@example.com  udp " + std::to_string(portOf(udpUrl)) +
                                     "  last used "));
  EXPECT_THAT(listed.out,
              HasSubstr("\npyweb  a@example.com  tcp " + std::to_string(portOf(tcpUrl))));

  // The clients come back in the other order: each name has its old port, and its account.
  server_->restart();
  auto dns = openTunnel(io_, server_->port(), kTokenB, "udp", "dns");
  auto web = openTunnel(io_, server_->port(), kTokenA, "tcp", "pyweb");
  EXPECT_EQ(udpUrl, dns.url);
  EXPECT_EQ(tcpUrl, web.url);
  EXPECT_EQ("close 4002: name \"pyweb\" belongs to another account",
            openWith(io_, server_->port(), kTokenB, namedOpenRequest("tcp", "pyweb")));
}

TEST_F(ServerStoreTest, TokenAndNameCommandsReachTheRunningServer) {
  auto added = admin({"token", "add", "c@example.com"});
  ASSERT_EQ(0, added.status) << added.err;
  const std::string token = added.out.substr(0, added.out.find('\n'));
  // The server looks at the store once a second and says what it found.
  ASSERT_TRUE(server_->process().waitFor("store changed: 3 valid token(s)", Stream::Err));
  auto tunnel = openTunnel(io_, server_->port(), token, "tcp", "soon-gone");
  auto named = openTunnel(io_, server_->port(), kTokenA, "http", "moving");

  auto revoked = admin({"token", "revoke", "c@example.com"});
  ASSERT_EQ(0, revoked.status) << revoked.err;
  EXPECT_EQ("Revoked 1 token(s) of c@example.com\n", revoked.out);
  EXPECT_FALSE(readMessage(*tunnel.control));
  EXPECT_EQ(1008, tunnel.control->reason().code);
  EXPECT_EQ("access token revoked", std::string(tunnel.control->reason().reason.c_str()));
  EXPECT_EQ(401, openWebSocket(io_, server_->port(), "/_control", token).status);

  // An account's own rate reaches the meters of its open tunnels.
  auto rate = admin({"account", "set", "a@example.com", "--rate", "5MiB"});
  ASSERT_EQ(0, rate.status) << rate.err;
  EXPECT_EQ("a@example.com  rate 5MiB/s\n", rate.out);
  EXPECT_TRUE(
      server_->process().waitFor("account a@example.com: rate 5MiB/s each way\n", Stream::Err));

  auto released = admin({"name", "release", "moving"});
  ASSERT_EQ(0, released.status) << released.err;
  EXPECT_FALSE(readMessage(*named.control));
  EXPECT_EQ(4002, named.control->reason().code);
  EXPECT_EQ("name \"moving\" was released by the server's operator",
            std::string(named.control->reason().reason.c_str()));
  EXPECT_THAT(admin({"name", "list"}).out, Not(HasSubstr("moving")));
}

// The commands take the database password from a file that only its owner may read; without
// the password, or with a file others may read, they fail naming the store or the file.
TEST(ServerStoreCommandTest, PasswordFileOnlyItsOwnerMayRead) {
  std::string why;
  PostgresInstance* postgres = PostgresInstance::shared(&why);
  if (!postgres) GTEST_SKIP() << why;
  postgres->createPasswordRole("pass-word");
  const std::string uri = postgres->uri(postgres->createDatabase(PostgresInstance::kPasswordRole),
                                        PostgresInstance::kPasswordRole);
  TempDir dir;
  const std::string file = dir / "password";
  writeFile(file, "pass-word\n");
  ::chmod(file.c_str(), 0600);
  auto added = serverCommand(
      {"token", "add", "p@example.com", "--store", uri, "--store-password-file", file});
  EXPECT_EQ(0, added.status) << added.err;
  auto listed = serverCommand({"token", "list", "--store=" + uri, "--store-password-file=" + file});
  EXPECT_THAT(listed.out, StartsWith("p@example.com  "));

  auto refused = serverCommand({"token", "list", "--store", uri});
  EXPECT_EQ(1, refused.status);
  EXPECT_THAT(refused.err, StartsWith("vexlin-server: store " + uri + ": cannot connect: "));
  ::chmod(file.c_str(), 0644);
  refused = serverCommand({"token", "list", "--store", uri, "--store-password-file", file});
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("vexlin-server: --store-password-file " + file +
                ": readable by group or others (mode 0644); it must be readable by its owner only "
                "(chmod 600)\n",
            refused.err);
}

TEST(ServerStoreCommandTest, StoreOptionsThatDoNotFitAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--store", "/var/lib/state.db"},
       "--store: expected a PostgreSQL URI, postgresql://USER@HOST/DATABASE"},
      {{"--store-password-file", "pw"}, "--store-password-file goes with --store"},
  };
  for (const Case& c : cases) {
    // The server and the commands alike.
    for (std::vector<std::string> args : {c.args, std::vector<std::string>{"token", "list"}}) {
      if (args[0] == "token") args.insert(args.end(), c.args.begin(), c.args.end());
      auto result = serverCommand(args);
      EXPECT_EQ(1, result.status) << args[0];
      EXPECT_EQ("vexlin-server: " + c.error + "\n", result.err) << args[0];
    }
  }
}

// A node of several (--node-id) answers /healthz with 200 while it holds its lease, with 503 once
// the database was out of its reach for half a lease, and with 200 again once it took its lease
// back. A second server given the same id is refused while the first holds it, and a shared
// secret that others may read is refused.
TEST(ServerNodeTest, HealthFollowsTheLease) {
  std::string why;
  PostgresInstance* postgres = PostgresInstance::shared(&why);
  if (!postgres) GTEST_SKIP() << why;
  const std::string database = postgres->createDatabase();
  const std::string uri = postgres->uri(database);
  TempDir dir;
  const std::string secret = dir / "secret";
  writeFile(secret, "shared between the nodes\n");
  ::chmod(secret.c_str(), 0640);
  const std::vector<std::string> nodeArgs = {
      "--store", uri, "--node-id", "a", "--lease", "600ms", "--cluster-secret-file", secret};
  auto refused = serverCommand(nodeArgs);
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("vexlin-server: --cluster-secret-file " + secret +
                ": readable by group or others (mode 0640); it must be readable by its owner "
                "only (chmod 600)\n",
            refused.err);
  ::chmod(secret.c_str(), 0600);

  ServerProcess node(nodeArgs);
  auto health = [&node] {
    return httpExchange(node.port(),
                        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  };
  auto waitForStatus = [&health](int status) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (statusOf(health()) != status && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return statusOf(health());
  };
  std::string answer = health();
  EXPECT_EQ(200, statusOf(answer));
  EXPECT_EQ("ok\n", bodyOf(answer));

  std::vector<std::string> twinArgs = nodeArgs;
  twinArgs.insert(twinArgs.end(), {"--listen", "127.0.0.1:0"});
  auto twin = serverCommand(twinArgs);
  EXPECT_EQ(1, twin.status);
  EXPECT_EQ(
      "vexlin-server: --node-id a: another running node holds this id (each node needs its "
      "own)\n",
      twin.err);

  // The database shuts the node out: no renewal, so no lease after half of one.
  postgres->execute("postgres", "ALTER DATABASE " + database + " ALLOW_CONNECTIONS false");
  postgres->execute(
      "postgres",
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database + "'");
  EXPECT_EQ(503, waitForStatus(503));
  EXPECT_EQ("no lease\n", bodyOf(health()));
  postgres->execute("postgres", "ALTER DATABASE " + database + " ALLOW_CONNECTIONS true");
  // Its lease ends meanwhile, as it would while the database is out of reach for longer: the
  // node takes it again.
  postgres->execute(database, "UPDATE nodes SET lease_until = now() - interval '1 second'");
  EXPECT_EQ(200, waitForStatus(200));
  EXPECT_TRUE(node.process().waitFor("node a: holds its lease again\n", Stream::Err));
  // A node that stops gives its id up: started again, it has it at once.
  ASSERT_EQ(0, node.stop(SIGTERM));
  node.restart();
  EXPECT_EQ(200, statusOf(health()));
  if (HasFailure()) std::cerr << "server's log:\n" << node.process().err();
}

}  // namespace
}  // namespace vexlin::test
