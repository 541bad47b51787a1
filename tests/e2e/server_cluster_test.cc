// Several vexlin-server nodes on one PostgreSQL database (the test process's own): a visitor at
// any node reaches a tunnel held on another, a name is live on one node at a time, a node that
// loses its lease closes its tunnels, a node that stops gives its names up at once, and any node
// lists an account's tunnels on every node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "server_harness.h"
#include "support/postgres_instance.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "shared between the nodes";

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
                       const std::string& user = "postgres", const std::string& drain = "0") {
    started_.push_back(std::make_unique<ServerProcess>(nodeArgs(id, lease, user, drain)));
    nodes_.push_back(started_.back().get());
    return *started_.back();
  }

  // A visitor at `port` whose request was announced to `tunnel`'s client: a node that does not
  // know of the tunnel yet (the news of its claim is on its way) answers 404 at once, and then
  // the visitor comes again.
  tcp::socket announcedVisitor(std::uint16_t port, const std::string& request, Tunnel& tunnel) {
    for (auto end = Clock::now() + std::chrono::seconds(10);;) {
      tcp::socket visitor(io_);
      visitor.connect(loopback(port));
      asio::write(visitor, asio::buffer(request));
      pollfd ready[] = {{tunnel.control->next_layer().native_handle(), POLLIN, 0},
                        {visitor.native_handle(), POLLIN, 0}};
      ::poll(ready, 2, 10000);
      if ((ready[0].revents & POLLIN) != 0 || (ready[1].revents & POLLIN) == 0 ||
          Clock::now() > end)
        return visitor;
    }
  }

  PostgresInstance* postgres_ = nullptr;
  std::string database_;
  TempDir dir_;
  std::string secret_ = dir_ / "secret";
  std::vector<std::unique_ptr<ServerProcess>> started_;
  std::vector<ServerProcess*> nodes_;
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

// A name live on a is refused on b while a's lease holds; once it lapsed (a stopped with SIGSTOP)
// b takes the name over, and a, resumed, finds its lease gone and closes its tunnel with 1013.
TEST_F(ClusterTest, ANameIsLiveOnOneNodeUntilItsLeaseLapses) {
  ServerProcess& a = start("a", "1s");
  ServerProcess& b = start("b", "1s");
  auto web = openTunnel(io_, a.port(), kTokenA, "http", "web");
  const std::string request = namedOpenRequest("http", "web");
  EXPECT_EQ("close 4002: name is live on another node", openWith(io_, b.port(), kTokenA, request));

  a.signal(SIGSTOP);
  auto taken = askUntil([&] { return openWith(io_, b.port(), kTokenA, request); },
                        [](const std::string& outcome) { return !outcome.starts_with("close"); });
  EXPECT_THAT(taken, HasSubstr("\"op\":\"ready\""));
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
  const std::string haproxy = "/usr/sbin/haproxy";
  if (::access(haproxy.c_str(), X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
  ServerProcess& a = start("a", "10s");
  ServerProcess& b = start("b", "10s");
  std::uint16_t front = 0;
  {
    HeldTcpPort free;  // a port of the system's choosing, let go for HAProxy to bind
    front = free.port();
  }
  std::string config =
      readFile(std::string(VEXLIN_SOURCE_DIR) + "/server/cluster/haproxy.cfg").value_or("");
  ASSERT_THAT(config, HasSubstr("NODE2_ADDRESS"));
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
  TempDir dir;
  writeFile(dir / "haproxy.cfg", config);
  Subprocess proxy(haproxy, {"-f", dir / "haproxy.cfg", "-db"});
  // Asked until HAProxy listens and finds a node healthy.
  auto frontHealth = [front]() -> std::string {
    try {
      return health(front);
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  auto up = askUntil(frontHealth, [](const std::string& h) { return statusOf(h) == 200; });
  ASSERT_EQ(200, statusOf(up)) << up << proxy.err();

  auto tunnel = openTunnel(io_, front, kTokenA, "http", "web");
  std::set<char> visitorNodes;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/" + std::to_string(i);
    tcp::socket visitor =
        announcedVisitor(front, "GET " + path + " HTTP/1.1\r\nHost: web.localhost\r\n\r\n", tunnel);
    GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
    auto [id, preface] = tunnel.nextStream();
    EXPECT_THAT(preface, StartsWith("GET " + path + " "));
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
