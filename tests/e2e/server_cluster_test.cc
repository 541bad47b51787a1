// Several vexlin-server nodes on one PostgreSQL database (the test process's own): a visitor at
// any node reaches a tunnel held on another, a name is live on one node at a time, a node that
// loses its lease closes its tunnels, a node that stops gives its names up at once, a killed
// node's client gets its name back on another, the database may crash and come back, tcp and udp
// visitors are served at any node, and any node lists an account's tunnels on every node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <iostream>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "server_harness.h"
#include "support/postgres_instance.h"

namespace vexlin::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "shared between the nodes";
constexpr char kHaproxy[] = "/usr/sbin/haproxy";

std::string namedOpenRequest(const std::string& type, const std::string& name) {
  return R"({"endpoint":"","name":")" + name + R"(","op":"open","type":")" + type + "\"}";
}

std::string health(std::uint16_t port) {
  return httpExchange(port,
                      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Asks again, a moment apart, until `done` holds for the outcome or ten seconds passed; gives the
// last outcome.
template <class Ask, class Done>
auto askUntil(Ask ask, Done done) {
  auto outcome = ask();
  for (auto end = Clock::now() + std::chrono::seconds(10); !done(outcome) && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    outcome = ask();
  }
  return outcome;
}

// The local web service behind the real client's tunnel: GET /big answers with a body far larger
// than a test reads, written until the connection ends; anything else with kOk.
class DownloadService {
 public:
  DownloadService() : acceptor_(io_, loopback(0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket connection(io_);
        boost::system::error_code ec;
        acceptor_.accept(connection, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        open_.insert(connection.native_handle());
        handlers_.emplace_back([this, connection = std::move(connection)]() mutable {
          serve(connection);
          std::lock_guard lock(mutex_);
          open_.erase(connection.native_handle());
        });
      }
    });
  }
  ~DownloadService() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& handler : handlers_) handler.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  static void serve(tcp::socket& connection) {
    std::string request;
    boost::system::error_code ec;
    asio::read_until(connection, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    if (!request.starts_with("GET /big ")) {
      asio::write(connection, asio::buffer(kOk), ec);
      return;
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
    asio::write(connection, asio::buffer(head), ec);
    const std::string chunk(64 * 1024, 'x');
    while (!ec) asio::write(connection, asio::buffer(chunk), ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> handlers_;
  std::thread thread_;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    postgres_ = PostgresInstance::shared(&why);
    if (!postgres_) GTEST_SKIP() << why;
    database_ = postgres_->createDatabase();
    writeFile(secret_, std::string(kSecret) + "\n");
    ::chmod(secret_.c_str(), 0600);
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (ServerProcess* node : nodes_) {
      node->process().interrupt();
      node->process().wait();
      std::cerr << "node's log:\n" << node->process().err();
    }
  }

  // A node's command line; `user`: the database role it connects as.
  std::vector<std::string> nodeArgs(const std::string& id, const std::string& lease,
                                    const std::string& user, const std::string& drain) {
    // A stream nobody joins waits longer than any test: what ends it sooner is what a test shows.
    return {"--store",
            postgres_->uri(database_, user),
            "--node-id",
            id,
            "--lease",
            lease,
            "--cluster-secret-file",
            secret_,
            "--drain",
            drain,
            "--stream-wait",
            "60"};
  }
  ServerProcess& start(const std::string& id, const std::string& lease,
                       const std::string& user = "postgres", const std::string& drain = "0",
                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = nodeArgs(id, lease, user, drain);
    args.insert(args.end(), extra.begin(), extra.end());
    started_.push_back(std::make_unique<ServerProcess>(std::move(args)));
    nodes_.push_back(started_.back().get());
    return *started_.back();
  }

  // A visitor at `port` whose request was announced to `tunnel`'s client: a node that does not
  // know of the tunnel yet (the news of its claim is on its way) answers 404 at once, and then
  // the visitor comes again.
  tcp::socket announcedVisitor(std::uint16_t port, const std::string& request, Tunnel& tunnel,
                               const char* from = "127.0.0.1") {
    for (auto end = Clock::now() + std::chrono::seconds(10);;) {
      tcp::socket visitor = visitorFrom(io_, from, port);
      asio::write(visitor, asio::buffer(request));
      pollfd ready[] = {{tunnel.control->next_layer().native_handle(), POLLIN, 0},
                        {visitor.native_handle(), POLLIN, 0}};
      ::poll(ready, 2, 10000);
      if ((ready[0].revents & POLLIN) != 0 || (ready[1].revents & POLLIN) == 0 ||
          Clock::now() > end)
        return visitor;
    }
  }

  // A tcp port free on 127.0.0.1 (held here for node a) and on 127.0.0.2 (node b's address): the
  // one port of both nodes' tcp range. 0 when none was found.
  std::uint16_t sharedTcpPort() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto held = std::make_unique<HeldTcpPort>();
      if (!held->held()) continue;
      boost::system::error_code ec;
      tcp::acceptor probe(io_);
      probe.open(tcp::v4(), ec);
      if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address(kNodeB), held->port()), ec);
      if (ec) continue;
      heldTcp_ = std::move(held);
      return heldTcp_->port();
    }
    return 0;
  }
  // Nodes a (127.0.0.1) and b (127.0.0.2) whose tcp range is the one port `port`.
  std::pair<ServerProcess*, ServerProcess*> startTcpPair(std::uint16_t port) {
    const std::string range = std::to_string(port) + "-" + std::to_string(port);
    ServerProcess& a = start("a", "10s", "postgres", "0", {"--tcp-ports", range});
    ServerProcess& b = start("b", "10s", "postgres", "0",
                             {"--listen", std::string(kNodeB) + ":0", "--tcp-ports", range});
    return {&a, &b};
  }
  // A visitor from `from` to `to`, asked again until a node takes it (b binds a tunnel's port once
  // the database tells it of the tunnel); an unconnected socket when none did.
  tcp::socket visitorTakenAt(const tcp::endpoint& to, const char* from = "127.0.0.1") {
    return askUntil(
        [&] {
          tcp::socket visitor(io_, tcp::endpoint(asio::ip::make_address(from), 0));
          boost::system::error_code ec;
          visitor.connect(to, ec);
          if (ec) visitor.close();
          return visitor;
        },
        [](const tcp::socket& visitor) { return visitor.is_open(); });
  }

  static constexpr char kNodeB[] = "127.0.0.2";
  std::unique_ptr<HeldTcpPort> heldTcp_;

  // The repository's HAProxy configuration, its placeholders filled in and nothing else changed,
  // in front of a and b; gives its port once it listens and finds a node healthy.
  std::uint16_t startHaproxy(ServerProcess& a, ServerProcess& b) {
    std::uint16_t front = 0;
    {
      HeldTcpPort free;  // a port of the system's choosing, let go for HAProxy to bind
      front = free.port();
    }
    std::string config =
        readFile(std::string(VEXLIN_SOURCE_DIR) + "/server/cluster/haproxy.cfg").value_or("");
    EXPECT_THAT(config, HasSubstr("NODE2_ADDRESS"));
    auto fill = [&config](const std::string& placeholder, const std::string& value) {
      for (std::size_t at; (at = config.find(placeholder)) != std::string::npos;)
        config.replace(at, placeholder.size(), value);
    };
    fill("FRONT", "127.0.0.1:" + std::to_string(front));
    fill("DOMAIN", "localhost");
    fill("NODE1_ADDRESS", "127.0.0.1:" + std::to_string(a.port()));
    fill("NODE2_ADDRESS", "127.0.0.1:" + std::to_string(b.port()));
    fill("NODE1_ID", "a");
    fill("NODE2_ID", "b");
    writeFile(dir_ / "haproxy.cfg", config);
    proxy_ = std::make_unique<Subprocess>(
        kHaproxy, std::vector<std::string>{"-f", dir_ / "haproxy.cfg", "-db"});
    // Asked until HAProxy listens and finds a node healthy.
    auto frontHealth = [front]() -> std::string {
      try {
        return health(front);
      } catch (const std::exception& e) {
        return e.what();
      }
    };
    auto up = askUntil(frontHealth, [](const std::string& h) { return statusOf(h) == 200; });
    [&] { ASSERT_EQ(200, statusOf(up)) << up << proxy_->err(); }();
    return front;
  }

  PostgresInstance* postgres_ = nullptr;
  std::string database_;
  TempDir dir_;
  std::string secret_ = dir_ / "secret";
  std::vector<std::unique_ptr<ServerProcess>> started_;
  std::vector<ServerProcess*> nodes_;
  std::unique_ptr<Subprocess> proxy_;
  asio::io_context io_;
};

// A visitor at b reaches the tunnel held on a, bytes both ways: the stream waits at b under an id
// that names b, and only its announcement went to a. b starts after the tunnel opened: it finds
// the tunnel in what it reads at start (a node started before hears of it: the HAProxy test).
TEST_F(ClusterTest, AVisitorAtAnotherNodeReachesTheTunnel) {
  ServerProcess& a = start("a", "10s");
  auto tunnel = openTunnel(io_, a.port(), kTokenA, "http", "web");
  ServerProcess& b = start("b", "10s");

  for (ServerProcess* at : {&b, &a}) {
    const std::string host = "web.localhost:" + std::to_string(at->port());
    const std::string request =
        "POST /form HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\nhello";
    tcp::socket visitor = announcedVisitor(at->port(), request, tunnel);
    GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
    auto [id, preface] = tunnel.nextStream();
    const std::string node = at == &a ? "a-" : "b-";
    EXPECT_THAT(id, StartsWith(node));
    EXPECT_EQ(34u, id.size());
    EXPECT_THAT(asRouted(request), StartsWith(preface));
    // The stream waits at the visitor's node only, for the tunnel's account only.
    ServerProcess* other = at == &a ? &b : &a;
    EXPECT_EQ(404, openWebSocket(io_, other->port(), "/_data/" + id, kTokenA).status);
    EXPECT_EQ(403, openWebSocket(io_, at->port(), "/_data/" + id, kTokenB).status);

    auto data = openWebSocket(io_, at->port(), "/_data/" + id, kTokenA);
    ASSERT_TRUE(data.ws);
    std::string rest = asRouted(request).substr(preface.size());
    std::string received;
    while (received.size() < rest.size()) received += readMessage(*data.ws).value_or("");
    EXPECT_EQ(rest, received);
    data.ws->binary(true);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    data.ws->write(asio::buffer(answer));
    std::string got(answer.size(), '\0');
    asio::read(visitor, asio::buffer(got));
    EXPECT_EQ(answer, got);
  }

  // A stream waiting at b ends with the tunnel on a.
  const std::string request = "GET /last HTTP/1.1\r\nHost: web.localhost\r\n\r\n";
  tcp::socket visitor = announcedVisitor(b.port(), request, tunnel);
  // Shut down, not just closed: b, started after it, holds a copy of the descriptor.
  tunnel.control->next_layer().shutdown(tcp::socket::shutdown_both);
  // No data connection can come now: the visitor is told so.
  GiveUpAfter giveUp(visitor.native_handle(), std::chrono::seconds(10));
  std::string answer;
  boost::system::error_code ec;
  asio::read(visitor, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(502, statusOf(answer)) << answer;
}

// The owner's side of an announcement: only a node that knows the cluster's secret is heard,
// and only for a tunnel held there.
TEST_F(ClusterTest, AnnouncementsNeedTheSecretAndALiveTunnel) {
  ServerProcess& a = start("a", "10s");
  auto tunnel = openTunnel(io_, a.port(), kTokenA, "http", "web");
  auto announce = [&a](const std::string& authorization, const std::string& name) {
    const std::string body = R"({"id":"z-1","name":")" + name + R"(","preface":"aGk="})";
    return statusOf(httpExchange(
        a.port(), "POST /_node/announce HTTP/1.1\r\nHost: a\r\n" + authorization +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body));
  };
  struct Case {
    std::string authorization;
    std::string name;
    int status;
  } cases[] = {
      {"", "web", 403},
      {"Authorization: Node wrong secret\r\n", "web", 403},
      {"Authorization: Node " + std::string(kSecret) + "x\r\n", "web", 403},
      {"Authorization: Bearer " + std::string(kTokenA) + "\r\n", "web", 403},
      {"Authorization: Node " + std::string(kSecret) + "\r\n", "nowhere", 404},
      {"Authorization: Node " + std::string(kSecret) + "\r\n", "web", 200},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.status, announce(c.authorization, c.name)) << c.authorization;
  // Only the one that was heard reached the tunnel's client.
  EXPECT_EQ(std::make_pair(std::string("z-1"), std::string("hi")), tunnel.nextStream());

  // The link between nodes is kept alive: two announcements on one connection.
  tcp::socket link(io_);
  link.connect(loopback(a.port()));
  const std::string body = R"({"id":"z-2","name":"web","preface":""})";
  const std::string request =
      "POST /_node/announce HTTP/1.1\r\nHost: a\r\nAuthorization: Node " + std::string(kSecret) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(link, asio::buffer(request + request));
  EXPECT_EQ("z-2", tunnel.nextStream().first);
  EXPECT_EQ("z-2", tunnel.nextStream().first);
}

// A name live on a is refused on b while a's lease holds and a answers; once it lapsed (a stopped
// with SIGSTOP) b takes the name over, and a, resumed, finds its lease gone and closes its tunnel
// with 1013.
TEST_F(ClusterTest, ANameIsLiveOnOneNodeUntilItsLeaseLapses) {
  ServerProcess& a = start("a", "1s");
  ServerProcess& b = start("b", "1s");
  auto web = openTunnel(io_, a.port(), kTokenA, "http", "web");
  const std::string request = namedOpenRequest("http", "web");
  EXPECT_EQ("close 4002: name is live on another node", openWith(io_, b.port(), kTokenA, request));

  // a does not answer b's look at its health: b waits a's lease out and the name is its own.
  a.signal(SIGSTOP);
  EXPECT_THAT(openWith(io_, b.port(), kTokenA, request), HasSubstr("\"op\":\"ready\""));
  auto moved = openTunnel(io_, b.port(), kTokenA, "http", "web");

  a.signal(SIGCONT);
  GiveUpAfter giveUp(web.control->next_layer().native_handle(), std::chrono::seconds(10));
  EXPECT_FALSE(readMessage(*web.control));
  EXPECT_EQ(1013, web.control->reason().code);
  EXPECT_EQ("node lost its lease, try again", std::string(web.control->reason().reason.c_str()));
  // Serving again, a refuses the name that b holds now.
  EXPECT_EQ(200, statusOf(askUntil([&a] { return health(a.port()); },
                                   [](const std::string& h) { return statusOf(h) == 200; })));
  EXPECT_EQ("close 4002: name is live on another node", openWith(io_, a.port(), kTokenA, request));
}

// A node the database shuts out fences itself within half a lease: its tunnels close with 1013,
// its health check fails, new tunnels are told to come back. Once it holds its lease again, the
// names of the tunnels it closed are free.
TEST_F(ClusterTest, ANodeWithoutItsLeaseClosesItsTunnels) {
  const std::string role = "node_" + database_;
  postgres_->execute("postgres", "CREATE ROLE " + role + " LOGIN SUPERUSER");
  ServerProcess& a = start("a", "1s", role);
  ServerProcess& b = start("b", "10s");
  auto web = openTunnel(io_, a.port(), kTokenA, "http", "web");

  postgres_->execute("postgres", "ALTER ROLE " + role + " NOLOGIN");
  postgres_->execute(
      "postgres",
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'");
  GiveUpAfter giveUp(web.control->next_layer().native_handle(), std::chrono::seconds(10));
  EXPECT_FALSE(readMessage(*web.control));
  EXPECT_EQ(1013, web.control->reason().code);
  EXPECT_EQ("node lost its lease, try again", std::string(web.control->reason().reason.c_str()));
  std::string answer = health(a.port());
  EXPECT_EQ(503, statusOf(answer));
  EXPECT_EQ("no lease\n", bodyOf(answer));
  EXPECT_EQ("close 1013: cluster state unavailable, try again",
            openWith(io_, a.port(), kTokenA, namedOpenRequest("http", "other")));

  postgres_->execute("postgres", "ALTER ROLE " + role + " LOGIN");
  EXPECT_EQ(200, statusOf(askUntil([&a] { return health(a.port()); },
                                   [](const std::string& h) { return statusOf(h) == 200; })));
  EXPECT_THAT(openWith(io_, b.port(), kTokenA, namedOpenRequest("http", "web")),
              HasSubstr("\"op\":\"ready\""));
}

// kill -9 of the node that holds a tunnel while a visitor at the other node downloads through it:
// the download fails, and the real client, behind the shipped HAProxy, comes back to the surviving
// node, which finds the dead holder silent and holds the client (never the final 4002) until the
// dead node's lease ran out: the client gets its name there, where a new download goes through.
TEST_F(ClusterTest, AKilledOwnersClientGetsItsNameBackOnTheOtherNode) {
  if (::access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
  ServerProcess& a = start("a", "2s");
  ServerProcess& b = start("b", "2s");
  std::uint16_t front = startHaproxy(a, b);
  if (HasFatalFailure()) return;
  DownloadService local;
  TempDir home;
  SubprocessOptions options;
  options.unsetEnv = {"VEXLIN_CONFIG", "http_proxy", "https_proxy", "HTTPS_PROXY",
                      "HTTP_PROXY",    "all_proxy",  "ALL_PROXY"};
  options.setEnv = {{"VEXLIN_TEST_SERVER", "http://127.0.0.1:" + std::to_string(front)},
                    {"VEXLIN_TOKEN", kTokenA},
                    {"HOME", home.path()},
                    {"XDG_CONFIG_HOME", home / "xdg"}};
  options.safetyLimit = std::chrono::seconds(30);
  Subprocess client(testBinary(), {"http", local.port(), "--name", "web"}, options);
  ASSERT_TRUE(client.waitFor(" -> " + local.port() + "\n", Stream::Out)) << client.err();
  EXPECT_THAT(client.out(), HasSubstr("Forwarding http://web.localhost:"));

  // The node that did not take the tunnel refuses its name as another node's.
  const bool atA = openWith(io_, b.port(), kTokenA, namedOpenRequest("http", "web")) ==
                   "close 4002: name is live on another node";
  ServerProcess& owner = atA ? a : b;
  ServerProcess& other = atA ? b : a;

  // A download at the other node, relayed from the owner's client, well under way.
  const std::string request = "GET /big HTTP/1.1\r\nHost: web.localhost\r\n\r\n";
  tcp::socket visitor(io_);
  std::string got;
  boost::system::error_code ec;
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    visitor = tcp::socket(io_);
    visitor.connect(loopback(other.port()));
    asio::write(visitor, asio::buffer(request));
    got.clear();
    GiveUpAfter giveUp(visitor.native_handle(), std::chrono::seconds(10));
    asio::read_until(visitor, asio::dynamic_buffer(got), "\r\n\r\n", ec);
    if (statusOf(got) != 404) break;  // not yet known there: the news of the claim is on its way
  }
  ASSERT_EQ(200, statusOf(got)) << got;
  std::size_t received = got.size();
  std::vector<char> buffer(1 << 20);
  while (!ec && received < (4u << 20)) received += visitor.read_some(asio::buffer(buffer), ec);
  ASSERT_FALSE(ec) << ec.message();

  const std::size_t seen = client.out().size();
  owner.signal(SIGKILL);
  {
    GiveUpAfter giveUp(visitor.native_handle(), std::chrono::seconds(20));
    while (!ec) received += visitor.read_some(asio::buffer(buffer), ec);
  }
  EXPECT_LT(received, 1073741824u);

  // The same name, at the surviving node, with no exit in between.
  ASSERT_TRUE(client.waitFor(" -> " + local.port() + "\n", Stream::Out, seen))
      << client.err() << other.process().err();
  EXPECT_THAT(client.out().substr(seen), HasSubstr("Forwarding http://web.localhost:"));
  EXPECT_THAT(client.err(), Not(HasSubstr("4002")));
  const std::string answer = httpExchange(
      front, "GET /small HTTP/1.1\r\nHost: web.localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_EQ("ok", bodyOf(answer));
}

// 20 clients claim one name at once, spread over three nodes: one is ready, every other one is
// refused for good (4002), on its node or another; none is left to try again.
TEST_F(ClusterTest, OneOfManyClaimsAtOnceWins) {
  std::vector<ServerProcess*> three = {&start("a", "10s"), &start("b", "10s"), &start("c", "10s")};
  constexpr int kClients = 20;
  std::latch go(kClients);
  std::vector<std::string> outcomes(kClients);
  std::vector<asio::io_context> ios(kClients);
  std::vector<std::unique_ptr<WsClient>> held(kClients);  // the winner's tunnel stays open
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto opened = openWebSocket(ios[i], three[i % 3]->port(), "/_control", kTokenA);
      if (!opened.ws) {
        outcomes[i] = "status " + std::to_string(opened.status);
        go.count_down();
        return;
      }
      opened.ws->text(true);
      go.arrive_and_wait();
      opened.ws->write(asio::buffer(namedOpenRequest("http", "web")));
      GiveUpAfter giveUp(opened.ws->next_layer().native_handle(), std::chrono::seconds(10));
      auto message = readMessage(*opened.ws);
      outcomes[i] = message ? *message
                            : "close " + std::to_string(opened.ws->reason().code) + ": " +
                                  std::string(opened.ws->reason().reason.c_str());
      held[i] = std::move(opened.ws);
    });
  }
  for (std::thread& client : clients) client.join();
  int ready = 0;
  for (const std::string& outcome : outcomes) {
    if (outcome.find("\"op\":\"ready\"") != std::string::npos)
      ++ready;
    else
      EXPECT_THAT(outcome, StartsWith("close 4002: ")) << outcome;
  }
  EXPECT_EQ(1, ready);
}

// `token revoke` and `name release`, given the cluster's store, reach every node within a moment:
// the tunnels of the revoked token end with 1008 and the released names with 4002, on whichever
// node they are held.
TEST_F(ClusterTest, RevokesAndReleasesReachEveryNode) {
  ServerProcess& a = start("a", "10s");
  ServerProcess& b = start("b", "10s");
  auto admin = [this](std::vector<std::string> args) {
    args.insert(args.end(), {"--store", postgres_->uri(database_)});
    return runProgram(VEXLIN_SERVER_BINARY, args);
  };
  auto added = admin({"token", "add", "c@example.com"});
  ASSERT_EQ(0, added.status) << added.err;
  const std::string token = added.out.substr(0, added.out.find('\n'));
  for (ServerProcess* node : {&a, &b})
    ASSERT_TRUE(node->process().waitFor("store changed: 3 valid token(s)", Stream::Err));
  std::vector<Tunnel> revoked, released;
  for (ServerProcess* node : {&a, &b}) {
    const std::string suffix = node == &a ? "a" : "b";
    revoked.push_back(openTunnel(io_, node->port(), token, "http", "gone-" + suffix));
    released.push_back(openTunnel(io_, node->port(), kTokenA, "http", "kept-" + suffix));
  }

  auto closeOf = [](Tunnel& tunnel) {
    // About a second: each node hears of the change by the next time it looks.
    GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(3));
    EXPECT_FALSE(readMessage(*tunnel.control));
    return std::to_string(tunnel.control->reason().code) + " " +
           std::string(tunnel.control->reason().reason.c_str());
  };
  ASSERT_EQ(0, admin({"token", "revoke", "c@example.com"}).status);
  for (Tunnel& tunnel : revoked) EXPECT_EQ("1008 access token revoked", closeOf(tunnel));
  for (const char* name : {"kept-a", "kept-b"})
    ASSERT_EQ(0, admin({"name", "release", name}).status);
  for (std::size_t i = 0; i < released.size(); ++i)
    EXPECT_EQ(std::string("4002 name \"kept-") + (i == 0 ? "a" : "b") +
                  "\" was released by the server's operator",
              closeOf(released[i]));
}

// PostgreSQL crashes and comes back while the nodes keep their leases: an open stream goes on,
// bytes both ways; a new tunnel is told to come back (1013) meanwhile and is ready once the
// database is back; and each node's route listener, connected again, hears of a tunnel opened
// after that.
TEST_F(ClusterTest, TheDatabaseCrashingAndComingBackStopsNoOpenStream) {
  ServerProcess& a = start("a", "10s");
  ServerProcess& b = start("b", "10s");
  auto web = openTunnel(io_, a.port(), kTokenA, "http", "web");
  // An upload and a download under way at once: a request body and an answer's body, both long.
  const std::string request =
      "POST /up HTTP/1.1\r\nHost: web.localhost\r\nContent-Length: 1000000\r\n\r\n";
  tcp::socket visitor = announcedVisitor(b.port(), request, web);
  auto [id, preface] = web.nextStream();
  auto data = openWebSocket(io_, b.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  data.ws->binary(true);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
  data.ws->write(asio::buffer(head));
  std::string answerHead;
  asio::read_until(visitor, asio::dynamic_buffer(answerHead), "\r\n\r\n");
  ASSERT_EQ(head, answerHead);
  auto exchange = [&](const std::string& both) {
    GiveUpAfter giveUp(visitor.native_handle(), std::chrono::seconds(10));
    data.ws->write(asio::buffer(both));
    std::string got(both.size(), '\0');
    asio::read(visitor, asio::buffer(got));
    EXPECT_EQ(both, got);
    asio::write(visitor, asio::buffer(both));
    std::string back;
    GiveUpAfter dataGiveUp(data.ws->next_layer().native_handle(), std::chrono::seconds(10));
    while (!back.ends_with(both)) {
      auto message = readMessage(*data.ws);
      if (!message) break;
      back += *message;
    }
    EXPECT_THAT(back, testing::EndsWith(both));
  };
  exchange("before");

  ASSERT_EQ("", postgres_->crash());
  EXPECT_EQ("close 1013: cluster state unavailable, try again",
            openWith(io_, b.port(), kTokenA, namedOpenRequest("http", "late")));
  exchange("while down");
  ASSERT_EQ("", postgres_->startAgain());
  exchange("after");

  auto late =
      askUntil([&] { return openWith(io_, a.port(), kTokenA, namedOpenRequest("http", "other")); },
               [](const std::string& outcome) { return !outcome.starts_with("close 1013"); });
  EXPECT_THAT(late, HasSubstr("\"op\":\"ready\""));
  // Heard of at b by its listener, connected again.
  auto kept = openTunnel(io_, a.port(), kTokenA, "http", "late");
  tcp::socket lateVisitor =
      announcedVisitor(b.port(), "GET / HTTP/1.1\r\nHost: late.localhost\r\n\r\n", kept);
  GiveUpAfter giveUp(kept.control->next_layer().native_handle(), std::chrono::seconds(10));
  EXPECT_THAT(kept.nextStream().first, StartsWith("b-"));
  // The tunnel open all along is still open.
  EXPECT_EQ(0, health(a.port()).find("HTTP/1.1 200"));
  EXPECT_TRUE(web.control->is_open());
}

// SIGTERM: the node gives its names up first, and only then drains its open streams and tells
// its clients 1001; another node takes the names over at once, long before the stopped node's
// lease would have lapsed.
TEST_F(ClusterTest, ANodeThatStopsGivesItsNamesUpAtOnce) {
  ServerProcess& a = start("a", "60s", "postgres", "30");
  ServerProcess& b = start("b", "60s");
  auto web = openTunnel(io_, a.port(), kTokenA, "http", "web");
  const std::string request = namedOpenRequest("http", "web");
  EXPECT_EQ("close 4002: name is live on another node", openWith(io_, b.port(), kTokenA, request));
  // A stream open on a keeps it draining.
  tcp::socket visitor =
      announcedVisitor(a.port(), "GET / HTTP/1.1\r\nHost: web.localhost\r\n\r\n", web);
  auto [id, preface] = web.nextStream();
  auto data = openWebSocket(io_, a.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);

  a.signal(SIGTERM);
  auto taken = askUntil([&] { return openWith(io_, b.port(), kTokenA, request); },
                        [](const std::string& outcome) { return !outcome.starts_with("close"); });
  EXPECT_THAT(taken, HasSubstr("\"op\":\"ready\""));
  // The stream ends: a's drain is over, and its client hears 1001.
  data.ws->next_layer().close();
  GiveUpAfter giveUp(web.control->next_layer().native_handle(), std::chrono::seconds(10));
  EXPECT_FALSE(readMessage(*web.control));
  EXPECT_EQ(1001, web.control->reason().code);
  EXPECT_EQ(0, a.process().wait());
}

// A tcp tunnel held on a is served on the same port of b: b binds the port when it hears of the
// tunnel (not before), its visitors' streams wait at b under ids that name b, bytes pass both ways
// intact, and when the tunnel ends b's stream ends and the port refuses connections again.
TEST_F(ClusterTest, ATcpVisitorAtAnotherNodeReachesTheTunnel) {
  const std::uint16_t port = sharedTcpPort();
  if (port == 0) GTEST_SKIP() << "no tcp port free on both 127.0.0.1 and 127.0.0.2";
  auto [a, b] = startTcpPair(port);
  const tcp::endpoint atB(asio::ip::make_address(kNodeB), port);
  auto refusedAtB = [&] {
    tcp::socket probe(io_);
    boost::system::error_code ec;
    probe.connect(atB, ec);
    return ec == asio::error::connection_refused;
  };
  EXPECT_TRUE(refusedAtB());  // no tunnel holds the port anywhere yet

  auto tunnel = openTunnel(io_, a->port(), kTokenA, "tcp", "db");
  ASSERT_EQ(port, portOf(tunnel.url));
  tcp::socket visitor = visitorTakenAt(atB);
  ASSERT_TRUE(visitor.is_open());
  GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
  auto [id, preface] = tunnel.nextStream();
  EXPECT_THAT(id, StartsWith("b-"));
  EXPECT_EQ("", preface);
  EXPECT_EQ(404, openWebSocket(io_, a->port(), "/_data/" + id, kTokenA).status);
  auto data = openWebSocket(io_, b->port(), "/_data/" + id, kTokenA, kNodeB);
  ASSERT_TRUE(data.ws) << data.status;
  data.ws->binary(true);
  GiveUpAfter visitorGiveUp(visitor.native_handle(), std::chrono::seconds(20));
  GiveUpAfter dataGiveUp(data.ws->next_layer().native_handle(), std::chrono::seconds(20));

  // Several MiB each way, one way at a time.
  std::mt19937 random(7);
  auto bytes = [&random](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  const std::string up = bytes(4 << 20);
  const std::string down = bytes(4 << 20);
  std::thread upWriter([&] {
    boost::system::error_code ec;
    asio::write(visitor, asio::buffer(up), ec);
  });
  std::string received;
  while (received.size() < up.size()) {
    auto message = readMessage(*data.ws);
    if (!message) break;
    received += *message;
  }
  upWriter.join();
  EXPECT_EQ(up.size(), received.size());
  EXPECT_TRUE(received == up);
  std::thread downWriter([&] {
    boost::system::error_code ec;
    for (std::size_t at = 0; at < down.size() && !ec; at += 64 * 1024)
      data.ws->write(
          asio::buffer(down.data() + at, std::min<std::size_t>(64 * 1024, down.size() - at)), ec);
  });
  std::string back(down.size(), '\0');
  boost::system::error_code readError;
  std::size_t got = asio::read(visitor, asio::buffer(back), readError);
  downWriter.join();
  EXPECT_EQ(down.size(), got) << readError.message();
  EXPECT_TRUE(back == down);

  // The tunnel ends on a: the stream at b ends with it, and b gives the port up.
  tunnel.control->next_layer().shutdown(tcp::socket::shutdown_both);
  char one = 0;
  boost::system::error_code ended;
  asio::read(visitor, asio::buffer(&one, 1), ended);
  EXPECT_TRUE(closedByPeer(ended)) << ended.message();
  EXPECT_TRUE(askUntil(refusedAtB, [](bool refused) { return refused; }));
}

// The name's policy, set while its tunnel is open on a (b never loaded the name), is in force at
// b: a denied address is closed there with nothing announced, and the local service hears the
// PROXY header of b's visitor, naming b's address and port.
TEST_F(ClusterTest, ATcpNamesPolicyHoldsAtEveryNode) {
  const std::uint16_t port = sharedTcpPort();
  if (port == 0) GTEST_SKIP() << "no tcp port free on both 127.0.0.1 and 127.0.0.2";
  auto [a, b] = startTcpPair(port);
  auto tunnel = openTunnel(io_, a->port(), kTokenA, "tcp", "db");
  const std::size_t seen = b->process().err().size();
  auto set = runProgram(VEXLIN_SERVER_BINARY,
                        {"name", "policy", "db", "--deny", "127.0.0.3", "--proxy-protocol", "v1",
                         "--store", postgres_->uri(database_)});
  ASSERT_EQ(0, set.status) << set.err;
  ASSERT_TRUE(b->process().waitFor(" changed: ", Stream::Err, seen));

  const tcp::endpoint atB(asio::ip::make_address(kNodeB), port);
  const std::string header = "PROXY TCP4 127.0.0.1 127.0.0.2 ";
  const std::string toPort = " " + std::to_string(port) + "\r\n";
  GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
  tcp::socket first = visitorTakenAt(atB);
  ASSERT_TRUE(first.is_open());
  auto [firstId, firstPreface] = tunnel.nextStream();
  EXPECT_THAT(firstPreface, StartsWith(header));
  EXPECT_THAT(firstPreface, EndsWith(toPort));

  tcp::socket denied = visitorTakenAt(atB, "127.0.0.3");
  ASSERT_TRUE(denied.is_open());
  GiveUpAfter deniedGiveUp(denied.native_handle(), std::chrono::seconds(10));
  char one = 0;
  boost::system::error_code ec;
  asio::read(denied, asio::buffer(&one, 1), ec);
  EXPECT_TRUE(closedByPeer(ec)) << ec.message();
  // The next announcement is the next allowed visitor's: the denied one had none.
  tcp::socket second = visitorTakenAt(atB);
  auto [secondId, secondPreface] = tunnel.nextStream();
  EXPECT_THAT(secondPreface, StartsWith(header));
  EXPECT_THAT(secondId, StartsWith("b-"));
}

// A udp tunnel held on a is served on the same port of b: a datagram there becomes a stream that
// waits at b, and the answer goes back to its sender from b's port. b lets the port go when the
// tunnel ends, and serves the port's next tunnel again.
TEST_F(ClusterTest, AUdpVisitorAtAnotherNodeIsAnswered) {
  std::uint16_t port = 0;
  {
    HeldUdpPort held;  // free on 127.0.0.1, and let go for node a
    udp::socket probe(io_);
    boost::system::error_code ec;
    probe.open(udp::v4(), ec);
    if (held.held() && !ec)
      probe.bind(udp::endpoint(asio::ip::make_address(kNodeB), held.port()), ec);
    if (held.held() && !ec) port = held.port();
  }
  if (port == 0) GTEST_SKIP() << "no udp port free on both 127.0.0.1 and 127.0.0.2";
  const std::string range = std::to_string(port) + "-" + std::to_string(port);
  ServerProcess& a = start("a", "10s", "postgres", "0", {"--udp-ports", range});
  ServerProcess& b = start("b", "10s", "postgres", "0",
                           {"--listen", std::string(kNodeB) + ":0", "--udp-ports", range});
  auto tunnel = openTunnel(io_, a.port(), kTokenA, "udp", "dns");
  ASSERT_EQ(port, portOf(tunnel.url));

  // Sent again until b, told of the tunnel by the database, takes it.
  const udp::endpoint atB(asio::ip::make_address(kNodeB), port);
  udp::socket visitor(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto pingUntilAnnounced = [&](Tunnel& held) {
    const int control = held.control->next_layer().native_handle();
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      visitor.send_to(asio::buffer(std::string("ping")), atB);
      pollfd announced{control, POLLIN, 0};
      if (::poll(&announced, 1, 100) == 1) break;
    }
    GiveUpAfter giveUp(control, std::chrono::seconds(10));
    return held.nextStream();
  };
  auto [id, preface] = pingUntilAnnounced(tunnel);
  EXPECT_THAT(id, StartsWith("b-"));
  EXPECT_EQ(404, openWebSocket(io_, a.port(), "/_data/" + id, kTokenA).status);
  auto data = openWebSocket(io_, b.port(), "/_data/" + id, kTokenA, kNodeB);
  ASSERT_TRUE(data.ws) << data.status;
  data.ws->binary(true);
  EXPECT_EQ("ping", readMessage(*data.ws).value_or(""));
  data.ws->write(asio::buffer(std::string("pong")));
  {
    GiveUpAfter visitorGiveUp(visitor.native_handle(), std::chrono::seconds(10));
    std::string answer(16, '\0');
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = visitor.receive_from(asio::buffer(answer), from, 0, ec);
    EXPECT_EQ("pong", answer.substr(0, n)) << ec.message();
    EXPECT_EQ(atB, from);
  }

  tunnel.control->next_layer().shutdown(tcp::socket::shutdown_both);
  auto boundAtB = [&] {
    udp::socket probe(io_);
    boost::system::error_code bindError;
    probe.open(udp::v4(), bindError);
    probe.bind(atB, bindError);
    return bindError == asio::error::address_in_use;
  };
  EXPECT_FALSE(askUntil(boundAtB, [](bool bound) { return !bound; }));
  // The port's next tunnel is served at b too.
  auto next = openTunnel(io_, a.port(), kTokenA, "udp", "dns");
  ASSERT_EQ(port, portOf(next.url));
  EXPECT_THAT(pingUntilAnnounced(next).first, StartsWith("b-"));
}

// Each node answers GET /api/tunnels for the whole cluster, from its copy of the routes: a
// token's tunnels on every node, each once and naming its node, never another account's. Its
// /metrics labels every sample with its id.
TEST_F(ClusterTest, EachNodeListsTheAccountsTunnelsOnEveryNodeAndLabelsItsMetrics) {
  ServerProcess& a = start("a", "10s");
  std::vector<std::string> args = nodeArgs("b", "10s", "postgres", "0");
  args.insert(args.end(), {"--metrics", "127.0.0.1:0"});
  started_.push_back(std::make_unique<ServerProcess>(args));
  ServerProcess& b = *started_.back();
  nodes_.push_back(&b);
  auto raw = openTunnel(io_, a.port(), kTokenA, "tcp", "raw");
  auto web = openTunnel(io_, a.port(), kTokenA, "http", "web");
  auto other = openTunnel(io_, a.port(), kTokenB, "http", "other");
  auto local = openTunnel(io_, b.port(), kTokenA, "http", "local");
  auto tunnelsAt = [](std::uint16_t port, const std::string& token) {
    return bodyOf(httpExchange(
        port,
        "GET /api/tunnels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  };
  // The news of a's claims reaches b on its own time.
  auto listsWeb = [](const std::string& body) { return body.find("\"web\"") != std::string::npos; };
  auto counts = R"("endpoint":"","streams":0,"streams_total":0,"bytes_to_client":0,)"
                R"("bytes_to_visitor":0,"node":")";
  EXPECT_EQ(R"([{"name":"local","type":"http","url":")" + local.url + "\"," + counts +
                R"(b"},{"name":"raw","type":"tcp","url":")" + raw.url + "\"," + counts +
                R"(a"},{"name":"web","type":"http","url":"http://web.localhost:)" +
                std::to_string(b.port()) + "/\"," + counts + "a\"}]\n",
            askUntil([&] { return tunnelsAt(b.port(), kTokenA); }, listsWeb));
  EXPECT_EQ(
      R"([{"name":"local","type":"http","url":"http://local.localhost:)" +
          std::to_string(a.port()) + "/\"," + counts + R"(b"},{"name":"raw","type":"tcp","url":")" +
          raw.url + "\"," + counts + R"(a"},{"name":"web","type":"http","url":")" + web.url +
          "\"," + counts + "a\"}]\n",
      askUntil([&] { return tunnelsAt(a.port(), kTokenA); },
               [](const std::string& body) { return body.find("local") != std::string::npos; }));
  EXPECT_EQ(R"([{"name":"other","type":"http","url":"http://other.localhost:)" +
                std::to_string(b.port()) + "/\"," + counts + "a\"}]\n",
            tunnelsAt(b.port(), kTokenB));

  ASSERT_TRUE(b.process().waitFor("/metrics\n", Stream::Err));
  const std::string& log = b.process().err();
  std::size_t at = log.find("metrics on http://127.0.0.1:");
  ASSERT_NE(std::string::npos, at);
  auto metricsPort = static_cast<std::uint16_t>(std::stoi(log.substr(at + 28)));
  const std::string page =
      bodyOf(httpExchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n"));
  // Only the node's own tunnel is counted here: a's are a's to count.
  for (
      const char* line : {
          R"(vexlin_server_tunnels_open{type="http",node="b"} 1)",
          R"(vexlin_server_streams_total{node="b"} 0)",
          R"(vexlin_server_bytes_total{direction="to_client",node="b"} 0)",
          R"(vexlin_server_tunnel_streams_total{name="local",type="http",endpoint="",node="b"} 0)",
          R"(vexlin_server_tunnel_bytes_total{name="local",type="http",endpoint="",direction="to_visitor",node="b"} 0)",
      })
    EXPECT_NE(std::string::npos, page.find(std::string("\n") + line + "\n")) << line << "\n"
                                                                             << page;

  // Routes that b's own tunnels contradict, as for a moment they can: a row of b's with no tunnel
  // behind it (a tunnel that ended, its row on its way out) and "local", live at b, said to be
  // a's (the news of b's claim not come yet). b lists what it serves; "marker" shows that the
  // news of these rows has come.
  postgres_->execute(
      database_,
      "INSERT INTO live_tunnels(name, account_id, node, type) "
      "SELECT v.name, t.account_id, v.node, 'http' FROM live_tunnels t, "
      "(VALUES ('ghost', 'b'), ('marker', 'a')) v(name, node) WHERE t.name = 'local';"
      "UPDATE live_tunnels SET node = 'a' WHERE name = 'local';"
      "NOTIFY vexlin_routes, '*'");
  EXPECT_EQ(
      R"([{"name":"local","type":"http","url":")" + local.url + "\"," + counts +
          R"(b"},{"name":"marker","type":"http","url":"http://marker.localhost:)" +
          std::to_string(b.port()) + "/\"," + counts + R"(a"},{"name":"raw","type":"tcp","url":")" +
          raw.url + "\"," + counts +
          R"(a"},{"name":"web","type":"http","url":"http://web.localhost:)" +
          std::to_string(b.port()) + "/\"," + counts + "a\"}]\n",
      askUntil([&] { return tunnelsAt(b.port(), kTokenA); },
               [](const std::string& body) { return body.find("marker") != std::string::npos; }));
}

// The repository's HAProxy configuration, its placeholders filled in and nothing else changed,
// in front of two nodes: visitors and control connections are spread over both, and each data
// connection reaches the node that holds its visitor, whichever node holds the tunnel.
TEST_F(ClusterTest, BehindTheShippedHaproxyEachDataConnectionFindsItsVisitorsNode) {
  if (::access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
  // The nodes trust HAProxy's X-Forwarded-For: the local service learns the visitor's address.
  const std::vector<std::string> trustHaproxy = {"--trusted-proxy", "127.0.0.1/32"};
  ServerProcess& a = start("a", "10s", "postgres", "0", trustHaproxy);
  ServerProcess& b = start("b", "10s", "postgres", "0", trustHaproxy);
  std::uint16_t front = startHaproxy(a, b);
  if (HasFatalFailure()) return;

  auto tunnel = openTunnel(io_, front, kTokenA, "http", "web");
  std::set<char> visitorNodes;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/" + std::to_string(i);
    tcp::socket visitor = announcedVisitor(
        front, "GET " + path + " HTTP/1.1\r\nHost: web.localhost\r\n\r\n", tunnel, "127.0.0.3");
    GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
    auto [id, preface] = tunnel.nextStream();
    EXPECT_THAT(preface, StartsWith("GET " + path + " "));
    // HAProxy writes header names in lower case; the node extends the chain it started.
    EXPECT_THAT(preface, HasSubstr("\r\nx-forwarded-for: 127.0.0.3, 127.0.0.1\r\n"));
    visitorNodes.insert(id[0]);
    auto data = openWebSocket(io_, front, "/_data/" + id, kTokenA);
    ASSERT_TRUE(data.ws) << data.status;
    data.ws->binary(true);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nanswer";
    data.ws->write(asio::buffer(answer));
    std::string got;
    boost::system::error_code ec;
    GiveUpAfter visitorGiveUp(visitor.native_handle(), std::chrono::seconds(10));
    asio::read_until(visitor, asio::dynamic_buffer(got), "answer", ec);
    EXPECT_EQ(200, statusOf(got)) << got;
  }
  EXPECT_EQ((std::set<char>{'a', 'b'}), visitorNodes);
}

}  // namespace
}  // namespace vexlin::test
