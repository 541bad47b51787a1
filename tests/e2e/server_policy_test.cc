// Who may reach a tunnel, through the real server: a name's allow and deny lists for http, tcp and
// udp visitors, basic auth on every request of an http visitor's connection, the PROXY header a
// tcp tunnel's local service reads first, the account API and the operator's command that set
// them, a change that reaches a running server, the bound on password checks waiting for a
// worker, and the visitor's own address through HAProxy in tcp mode in front.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <set>
#include <thread>

#include "base/base64.h"
#include "server_harness.h"
#include "support/postgres_instance.h"
#include "wire/proxy_protocol.h"

namespace vexlin::test {
namespace {

using namespace std::chrono_literals;

// A bcrypt hash (cost 5 unless told) of `password`, as `htpasswd -B` would write it.
std::string bcrypt(const std::string& password, unsigned long cost = 5) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(nullptr, crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting));
  crypt_data data{};
  const char* hashed = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return hashed ? hashed : "";
}

std::string basic(const std::string& userAndPassword) {
  return "Basic " + base64Encode(userAndPassword);
}

// Everything the server sends until it closes the connection.
std::string readToClose(tcp::socket& socket, boost::system::error_code& ec) {
  std::string got;
  GiveUpAfter giveUp(socket.native_handle(), std::chrono::seconds(10));
  asio::read(socket, asio::dynamic_buffer(got), ec);
  return got;
}

class ServerPolicyTest : public ::testing::Test {
 protected:
  explicit ServerPolicyTest(std::vector<std::string> args = {}, std::string limits = {})
      : server_(withMetrics(std::move(args)), "metricsSpacing=50ms" + limits) {}

  static std::vector<std::string> withMetrics(std::vector<std::string> args) {
    args.insert(args.end(), {"--metrics", "127.0.0.1:0"});
    return args;
  }

  void TearDown() override {
    if (HasFailure()) showOutputs(server_, {client_.get()});
  }

  // An answer of the account API on a fresh connection.
  std::string api(const std::string& method, const std::string& name, const std::string& body = {},
                  const std::string& token = kTokenA) {
    std::string request = method + " /api/names/" + name +
                          "/policy HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                          "\r\n";
    if (method == "PUT") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return httpExchange(server_.port(), request + "\r\n" + body);
  }

  void put(const std::string& name, const std::string& body) {
    std::string answer = api("PUT", name, body);
    ASSERT_EQ(200, statusOf(answer)) << answer;
  }

  // The refusals counted for `reason`.
  int refused(const std::string& reason) {
    if (metricsPort_ == 0) {
      EXPECT_TRUE(server_.process().waitFor("/metrics\n", Stream::Err));
      const std::string& log = server_.process().err();
      std::size_t at = log.find("metrics on http://127.0.0.1:");
      if (at == std::string::npos) return -1;
      metricsPort_ = static_cast<std::uint16_t>(std::stoi(log.substr(at + 28)));
    }
    std::string page = httpExchange(metricsPort_, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    const std::string sample = "vexlin_server_refused_total{reason=\"" + reason + "\"} ";
    std::size_t at = page.find(sample);
    return at == std::string::npos ? 0 : std::stoi(page.substr(at + sample.size()));
  }

  // Polls the metrics until `reason` was counted `count` times (each count is a refusal that
  // happened; a page is at most 50 ms old).
  bool countedSoon(const std::string& reason, int count) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (refused(reason) >= count) return true;
    }
    return false;
  }

  std::uint16_t tcpClient(std::uint16_t servicePort, const std::string& name);

  ServerProcess server_;
  asio::io_context io_;
  std::uint16_t metricsPort_ = 0;
  TempDir home_;
  std::unique_ptr<Subprocess> client_;
};

TEST_F(ServerPolicyTest, HttpVisitorsAreCheckedByTheirAddressBeforeAnythingReachesTheClient) {
  Tunnel tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "web");
  const std::string host = "web.localhost:" + std::to_string(server_.port());
  struct Case {
    const char* policy;
    const char* from;
    bool admitted;
  } cases[] = {
      {R"({"deny":["127.0.0.1"]})", "127.0.0.1", false},
      {R"({"deny":["127.0.0.1"]})", "127.0.0.3", true},
      {R"({"allow":["127.0.0.3/32","::1"]})", "127.0.0.1", false},
      {R"({"allow":["127.0.0.3/32","::1"]})", "127.0.0.3", true},
      {R"({"allow":["127.0.0.0/8"],"deny":["127.0.0.3"]})", "127.0.0.3", false},
      {R"({"allow":["127.0.0.0/8"],"deny":["127.0.0.3"]})", "127.0.0.4", true},
  };
  int denied = 0;
  int index = 0;
  for (const Case& c : cases) {
    put("web", c.policy);
    tcp::socket visitor = visitorFrom(io_, c.from, server_.port());
    const std::string path = "/case" + std::to_string(index++);
    asio::write(visitor, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    if (!c.admitted) {
      ++denied;
      boost::system::error_code ec;
      std::string answer = readToClose(visitor, ec);
      EXPECT_EQ(403, statusOf(answer)) << c.policy << " " << c.from << "\n" << answer;
      continue;
    }
    // The first announcement since is this visitor's: none came for the denied ones.
    GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
    auto [id, preface] = tunnel.nextStream();
    EXPECT_TRUE(preface.starts_with("GET " + path + " ")) << c.policy << " " << c.from << preface;
  }
  EXPECT_TRUE(countedSoon("policy_deny", denied));
  EXPECT_EQ(denied, refused("policy_deny"));
}

TEST_F(ServerPolicyTest, BasicAuthChecksEveryRequestAndKeepsTheCredentialsFromTheClient) {
  Tunnel tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "web");
  const std::string host = "web.localhost:" + std::to_string(server_.port());
  put("web", R"({"basic_auth":["alice:)" + bcrypt("s3cret") + R"(",{"user":"bob","hash":")" +
                 bcrypt("hunter2") + R"("}]})");
  auto request = [&host](const std::string& path, const std::string& authorization) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "\r\n";
  };
  struct Refused {
    const char* what;
    std::string authorization;
  } refusedCases[] = {
      {"no header", ""},
      {"wrong password", basic("alice:hunter2")},
      {"unknown user", basic("mallory:s3cret")},
      {"a bearer token", "Bearer " + std::string(kTokenA)},
      {"another realm's credentials", "Digest username=\"alice\", realm=\"other\""},
  };
  for (const Refused& c : refusedCases) {
    std::string answer = httpExchange(server_.port(), request("/refused", c.authorization));
    EXPECT_EQ(401, statusOf(answer)) << c.what << "\n" << answer;
    EXPECT_NE(std::string::npos, answer.find("\r\nWWW-Authenticate: Basic realm=\"web\"\r\n"))
        << c.what << "\n"
        << answer;
  }

  // The right password: the request goes on, without the visitor's credentials.
  tcp::socket visitor = visitorFrom(io_, "127.0.0.1", server_.port());
  asio::write(visitor, asio::buffer(request("/1", basic("alice:s3cret"))));
  GiveUpAfter giveUpControl(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
  auto [id, preface] = tunnel.nextStream();
  EXPECT_TRUE(preface.starts_with("GET /1 HTTP/1.1\r\n")) << preface;
  EXPECT_EQ(std::string::npos, preface.find("Authorization")) << preface;
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA).ws;
  ASSERT_TRUE(data);
  data->binary(true);
  GiveUpAfter giveUpData(data->next_layer().native_handle(), std::chrono::seconds(10));
  GiveUpAfter giveUpVisitor(visitor.native_handle(), std::chrono::seconds(20));
  data->write(asio::buffer(kOk));
  std::string answer;
  asio::read_until(visitor, asio::dynamic_buffer(answer), "\r\n\r\nok");
  EXPECT_EQ(200, statusOf(answer)) << answer;

  // The next request of the same connection, with the same credentials, goes on in the stream.
  asio::write(visitor, asio::buffer(request("/2", basic("alice:s3cret"))));
  std::string second;
  while (second.find("\r\n\r\n") == std::string::npos) {
    auto message = readMessage(*data);
    ASSERT_TRUE(message);
    second += *message;
  }
  EXPECT_TRUE(second.starts_with("GET /2 HTTP/1.1\r\n")) << second;
  EXPECT_EQ(std::string::npos, second.find("Authorization")) << second;
  data->write(asio::buffer(kOk));
  answer.clear();
  asio::read_until(visitor, asio::dynamic_buffer(answer), "\r\n\r\nok");

  // One without them is checked as well: refused, and nothing of it reaches the client.
  asio::write(visitor, asio::buffer(request("/3", "")));
  boost::system::error_code ec;
  answer = readToClose(visitor, ec);
  EXPECT_EQ(401, statusOf(answer)) << answer;
  EXPECT_FALSE(readMessage(*data));  // the stream ended with what was before
  EXPECT_TRUE(countedSoon("basic_auth", 6));
  EXPECT_EQ(6, refused("basic_auth"));
}

TEST_F(ServerPolicyTest, ADeniedTcpVisitorIsClosedAtOnceWithNoStream) {
  Tunnel tunnel = openTunnel(io_, server_.port(), kTokenA, "tcp", "raw");
  put("raw", R"({"deny":["127.0.0.1"]})");
  tcp::socket denied = visitorFrom(io_, "127.0.0.1", portOf(tunnel.url));
  boost::system::error_code ec;
  EXPECT_EQ("", readToClose(denied, ec));
  EXPECT_TRUE(closedByPeer(ec)) << ec.message();

  tcp::socket allowed = visitorFrom(io_, "127.0.0.3", portOf(tunnel.url));
  asio::write(allowed, asio::buffer(std::string("hello")));
  GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
  auto [id, preface] = tunnel.nextStream();
  EXPECT_EQ("", preface);  // no PROXY header unless the name asks for one
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA).ws;
  ASSERT_TRUE(data);
  GiveUpAfter giveUpData(data->next_layer().native_handle(), std::chrono::seconds(10));
  std::string got;
  while (got.size() < 5) {
    auto message = readMessage(*data);
    if (!message) break;
    got += *message;
  }
  EXPECT_EQ("hello", got);
  EXPECT_EQ(1, refused("policy_deny"));
}

// A connection of a local service that expects the PROXY protocol: the header is read off it,
// then the visitor's first bytes, and it is answered with what the header said.
void answerWithProxyHeader(tcp::socket& socket) {
  boost::system::error_code ec;
  std::string bytes;
  std::string answer = "no header";
  for (;;) {
    char chunk[512];
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    bytes.append(chunk, n);
    auto header = server::parseProxyHeader(bytes);
    if (!header) break;
    if (*header && (*header)->source && bytes.size() >= (*header)->length + 5) {
      std::ostringstream said;
      said << (bytes[5] == ' ' ? "v1 " : "v2 ") << *(*header)->source << " -> "
           << *(*header)->destination << " then " << bytes.substr((*header)->length, 5);
      answer = said.str();
      break;
    }
    if (ec) break;
  }
  asio::write(socket, asio::buffer(answer), ec);
}

// The real client with a tcp tunnel `name` to the local service on `servicePort`; gives the
// tunnel's public port, 0 when it did not open.
std::uint16_t ServerPolicyTest::tcpClient(std::uint16_t servicePort, const std::string& name) {
  SubprocessOptions options;
  options.unsetEnv = {"VEXLIN_CONFIG", "http_proxy", "https_proxy", "HTTPS_PROXY",
                      "HTTP_PROXY",    "all_proxy",  "ALL_PROXY"};
  options.setEnv = {{"VEXLIN_TEST_SERVER", server_.url()},
                    {"VEXLIN_TOKEN", kTokenA},
                    {"HOME", home_.path()},
                    {"XDG_CONFIG_HOME", home_ / "xdg"}};
  client_ = std::make_unique<Subprocess>(
      testBinary(), std::vector<std::string>{"tcp", std::to_string(servicePort), "--name", name},
      options);
  EXPECT_TRUE(client_->waitFor(" -> ", Stream::Out)) << client_->err();
  const std::string& out = client_->out();
  std::size_t at = out.find("tcp://");
  EXPECT_NE(std::string::npos, at) << out;
  return at == std::string::npos ? 0 : portOf(out.substr(at, out.find(' ', at) - at));
}

TEST_F(ServerPolicyTest, ATcpNameThatAsksForItGivesItsLocalServiceAProxyHeaderFirst) {
  LocalService service(answerWithProxyHeader);
  std::uint16_t port = tcpClient(service.port(), "db");
  ASSERT_NE(0, port);

  for (const char* version : {"v1", "v2"}) {
    put("db", std::string(R"({"proxy_protocol":")") + version + "\"}");
    tcp::socket visitor = visitorFrom(io_, "127.0.0.3", port);
    asio::write(visitor, asio::buffer(std::string("hello")));
    boost::system::error_code ec;
    std::string said = readToClose(visitor, ec);
    const std::string source = "127.0.0.3:" + std::to_string(visitor.local_endpoint().port());
    EXPECT_EQ(std::string(version) + " " + source + " -> 127.0.0.1:" + std::to_string(port) +
                  " then hello",
              said);
  }
}

// One password check at a time.
class PasswordCheckBoundTest : public ServerPolicyTest {
 protected:
  PasswordCheckBoundTest() : ServerPolicyTest({}, ",passwordChecks=1") {}
};

TEST_F(PasswordCheckBoundTest, AVisitorWhoseCheckWouldWaitBeyondTheBoundIsToldToRetry) {
  Tunnel tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "web");
  // A costly hash: each check holds the one place for a good part of a second.
  put("web", R"({"basic_auth":["alice:)" + bcrypt("s3cret", 13) + R"("]})");
  auto request = [](const std::string& credentials) {
    return "GET / HTTP/1.1\r\nHost: web.localhost\r\nAuthorization: " + basic(credentials) +
           "\r\n\r\n";
  };
  // Two wrong passwords at once: one is checked, the other turned away without a crypt().
  tcp::socket first = visitorFrom(io_, "127.0.0.1", server_.port());
  tcp::socket second = visitorFrom(io_, "127.0.0.1", server_.port());
  asio::write(first, asio::buffer(request("alice:wrong")));
  asio::write(second, asio::buffer(request("alice:wrong")));
  boost::system::error_code ec;
  std::vector<std::string> answers = {readToClose(first, ec), readToClose(second, ec)};
  std::multiset<int> statuses;
  for (const std::string& answer : answers) {
    statuses.insert(statusOf(answer));
    if (statusOf(answer) == 503) {
      EXPECT_NE(std::string::npos, answer.find("\r\nRetry-After: 1\r\n")) << answer;
    }
  }
  EXPECT_EQ((std::multiset<int>{401, 503}), statuses) << answers[0] << answers[1];
  EXPECT_TRUE(countedSoon("auth_busy", 1));
  EXPECT_TRUE(countedSoon("basic_auth", 1));

  // The place is given back once a check is done: the next visitor is checked, and passes.
  tcp::socket later = visitorFrom(io_, "127.0.0.1", server_.port());
  asio::write(later, asio::buffer(request("alice:s3cret")));
  GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
  auto [id, preface] = tunnel.nextStream();
  EXPECT_TRUE(preface.starts_with("GET / HTTP/1.1\r\n")) << preface;
  EXPECT_EQ(1, refused("auth_busy"));
  EXPECT_EQ(1, refused("basic_auth"));
}

// HAProxy in tcp mode in front of the listener and of a tcp tunnel's port, passing each
// connection on with a version 2 PROXY header from 127.0.0.2: the visitor's own address
// (127.0.0.3) is what the name's policy checks and what the local service is told.
class BehindHaproxyTest : public ServerPolicyTest {
 protected:
  BehindHaproxyTest() : ServerPolicyTest({"--accept-proxy-protocol", "127.0.0.2/32"}) {}

  // Starts HAProxy with a frontend on a free port for each backend address, and waits until it
  // passes a request on to the listener. Gives the frontends' ports in the order given.
  std::vector<std::uint16_t> startHaproxy(const std::vector<std::uint16_t>& backends) {
    std::string config =
        "global\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
        "  timeout server 30s\n";
    std::vector<std::uint16_t> fronts;
    for (std::uint16_t backend : backends) {
      std::uint16_t front = 0;
      {
        HeldTcpPort free;  // a port of the system's choosing, let go for HAProxy to bind
        front = free.port();
      }
      std::string id = std::to_string(fronts.size());
      config += "frontend f" + id + "\n  bind 127.0.0.1:" + std::to_string(front) +
                "\n  default_backend b" + id + "\nbackend b" + id +
                "\n  server s 127.0.0.1:" + std::to_string(backend) +
                " send-proxy-v2 source 127.0.0.2\n";
      fronts.push_back(front);
    }
    writeFile(haproxyDir_ / "haproxy.cfg", config);
    haproxy_ = std::make_unique<Subprocess>(
        "/usr/sbin/haproxy", std::vector<std::string>{"-f", haproxyDir_ / "haproxy.cfg", "-db"});
    return fronts;
  }

  // Asked a moment apart until HAProxy listens on `front` and the server answers through it.
  bool healthyThrough(std::uint16_t front) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      try {
        if (statusOf(httpExchange(front, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) ==
            200)
          return true;
      } catch (const std::exception&) {
        // not listening yet
      }
    }
    return false;
  }

  TempDir haproxyDir_;
  std::unique_ptr<Subprocess> haproxy_;
};

TEST_F(BehindHaproxyTest, TheVisitorsOwnAddressReachesThePolicyAndTheLocalService) {
  if (::access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
  LocalService service(answerWithProxyHeader);
  std::uint16_t tcpPort = tcpClient(service.port(), "db");
  ASSERT_NE(0, tcpPort);
  Tunnel web = openTunnel(io_, server_.port(), kTokenA, "http", "web");
  std::vector<std::uint16_t> fronts = startHaproxy({server_.port(), tcpPort});
  ASSERT_TRUE(healthyThrough(fronts[0])) << haproxy_->err();
  const std::uint16_t listener = fronts[0], db = fronts[1];

  // tcp: denied by its own address, not the balancer's.
  put("db", R"({"deny":["127.0.0.3"],"proxy_protocol":"v2"})");
  tcp::socket denied = visitorFrom(io_, "127.0.0.3", db);
  asio::write(denied, asio::buffer(std::string("hello")));
  boost::system::error_code ec;
  EXPECT_EQ("", readToClose(denied, ec));
  EXPECT_TRUE(countedSoon("policy_deny", 1));

  // Admitted, the local service reads a header of the server's naming the visitor.
  put("db", R"({"deny":["127.0.0.4"],"proxy_protocol":"v2"})");
  tcp::socket admitted = visitorFrom(io_, "127.0.0.3", db);
  asio::write(admitted, asio::buffer(std::string("hello")));
  const std::string source = "127.0.0.3:" + std::to_string(admitted.local_endpoint().port());
  EXPECT_EQ("v2 " + source + " -> 127.0.0.1:" + std::to_string(tcpPort) + " then hello",
            readToClose(admitted, ec));

  // http, through the listener: the same address is denied, and an admitted visitor's request
  // tells the local service who it is.
  const std::string request = "GET /behind HTTP/1.1\r\nHost: web.localhost\r\n\r\n";
  put("web", R"({"deny":["127.0.0.3"]})");
  tcp::socket deniedWeb = visitorFrom(io_, "127.0.0.3", listener);
  asio::write(deniedWeb, asio::buffer(request));
  EXPECT_EQ(403, statusOf(readToClose(deniedWeb, ec)));
  EXPECT_TRUE(countedSoon("policy_deny", 2));

  put("web", R"({"deny":["127.0.0.4"]})");
  tcp::socket admittedWeb = visitorFrom(io_, "127.0.0.3", listener);
  asio::write(admittedWeb, asio::buffer(request));
  GiveUpAfter giveUp(web.control->next_layer().native_handle(), std::chrono::seconds(10));
  auto [id, preface] = web.nextStream();
  EXPECT_TRUE(preface.starts_with("GET /behind HTTP/1.1\r\n")) << preface;
  EXPECT_NE(std::string::npos, preface.find("\r\nX-Forwarded-For: 127.0.0.3\r\n")) << preface;
  EXPECT_EQ(2, refused("policy_deny"));
}

TEST_F(ServerPolicyTest, ADeniedUdpDatagramIsDropped) {
  Tunnel tunnel = openTunnel(io_, server_.port(), kTokenA, "udp", "dns");
  put("dns", R"({"deny":["127.0.0.1/32"]})");
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), portOf(tunnel.url));
  udp::socket denied(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  denied.send_to(asio::buffer(std::string("denied")), to);
  ASSERT_TRUE(countedSoon("policy_deny", 1));
  udp::socket allowed(io_, udp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  allowed.send_to(asio::buffer(std::string("allowed")), to);
  GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
  auto [id, preface] = tunnel.nextStream();
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA).ws;
  ASSERT_TRUE(data);
  GiveUpAfter giveUpData(data->next_layer().native_handle(), std::chrono::seconds(10));
  EXPECT_EQ("allowed", readMessage(*data).value_or(""));
  EXPECT_EQ(1, refused("policy_deny"));
}

TEST_F(ServerPolicyTest, TheApiShowsAndSetsTheOwnersPolicyOnly) {
  Tunnel tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "web");
  std::string answer = api("GET", "web");
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_EQ(R"({"name":"web","allow":[],"deny":[],"basic_auth":[],"proxy_protocol":"off"})"
            "\n",
            bodyOf(answer));
  const std::string body = R"({"allow":["10.0.0.0/8"],"basic_auth":["alice:)" + bcrypt("pw") +
                           R"("],"proxy_protocol":"v2"})";
  const std::string shown =
      R"({"name":"web","allow":["10.0.0.0/8"],"deny":[],"basic_auth":["alice"],)"
      R"("proxy_protocol":"v2"})"
      "\n";
  answer = api("PUT", "web", body);
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_EQ(shown, bodyOf(answer));
  EXPECT_EQ(shown, bodyOf(api("GET", "web")));

  struct Case {
    const char* what;
    std::string answer;
    int status;
    std::string body;
  } cases[] = {
      {"another account's GET", api("GET", "web", "", kTokenB), 404,
       "no such name is reserved by this account\n"},
      {"another account's PUT", api("PUT", "web", "{}", kTokenB), 404,
       "no such name is reserved by this account\n"},
      {"a name nobody holds", api("GET", "nobody"), 404,
       "no such name is reserved by this account\n"},
      {"no token", api("GET", "web", "", ""), 401, "missing or unknown access token\n"},
      {"bad JSON", api("PUT", "web", "{\"allow\":["), 400, "bad request: expected a JSON object\n"},
      {"bad range", api("PUT", "web", R"({"deny":["300.0.0.1"]})"), 400,
       "bad request: deny[0]: expected an address range such as 10.0.0.0/8 or 2001:db8::/32, got "
       "\"300.0.0.1\"\n"},
      {"a password for a hash", api("PUT", "web", R"({"basic_auth":["alice:pw"]})"), 400,
       "bad request: basic_auth[0]: the hash of alice is not one crypt() knows (expected $y$..., "
       "$2b$..., $6$..., not a password)\n"},
      {"too large",
       httpExchange(server_.port(),
                    "PUT /api/names/web/policy HTTP/1.1\r\nHost: localhost\r\nAuthorization: "
                    "Bearer " +
                        std::string(kTokenA) + "\r\nContent-Length: 262145\r\n\r\n"),
       413, "a policy has at most 262144 bytes\n"},
      {"no length",
       httpExchange(server_.port(),
                    "PUT /api/names/web/policy HTTP/1.1\r\nHost: localhost\r\nAuthorization: "
                    "Bearer " +
                        std::string(kTokenA) + "\r\n\r\n"),
       411, "a body with Content-Length is expected\n"},
      {"another method", api("DELETE", "web"), 405, "only GET and PUT are allowed here\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, statusOf(c.answer)) << c.what << "\n" << c.answer;
    EXPECT_EQ(c.body, bodyOf(c.answer)) << c.what;
  }
  // None of the refused ones changed anything.
  EXPECT_EQ(shown, bodyOf(api("GET", "web")));
}

// The operator's command, on the state file of a running server: it shows and changes the
// policy, and the server puts the change in force within about a second.
TEST_F(ServerPolicyTest, TheOperatorsCommandSetsShowsAndClearsAndTheServerFollows) {
  Tunnel tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "web");
  auto command = [this](std::vector<std::string> args) {
    std::vector<std::string> full = {"name", "policy"};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"--state", server_.statePath()});
    return runProgram(VEXLIN_SERVER_BINARY, full);
  };
  const std::string htpasswd = server_.dir() / "htpasswd";
  std::ofstream(htpasswd) << "# who may look\nalice:" << bcrypt("s3cret")
                          << "\nbob:" << bcrypt("hunter2") << "\n";
  auto set = command({"web", "--deny", "127.0.0.1", "--deny", "2001:db8::/32", "--basic-auth-file",
                      htpasswd, "--proxy-protocol", "v1"});
  const std::string setText =
      "name: web\nallow: any address not denied\ndeny: 127.0.0.1/32 2001:db8::/32\n"
      "basic auth users: alice bob\nproxy protocol: v1\n";
  EXPECT_EQ(0, set.status) << set.err;
  EXPECT_EQ(setText, set.out);
  auto shown = command({"web"});
  EXPECT_EQ(setText, shown.out);  // the users, never their hashes
  EXPECT_EQ(std::string::npos, shown.out.find("$2b$"));

  // The running server has it in force within about a second: its API shows what it applies.
  auto inForce = [this](const std::string& needle) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (bodyOf(api("GET", "web")).find(needle) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(inForce(R"("deny":["127.0.0.1/32","2001:db8::/32"])"));
  std::string answer = httpExchange(
      server_.port(),
      "GET / HTTP/1.1\r\nHost: web.localhost:" + std::to_string(server_.port()) + "\r\n\r\n");
  EXPECT_EQ(403, statusOf(answer)) << answer;

  // Only the parts given change.
  auto allow = command({"web", "--allow", "10.0.0.0/8", "--proxy-protocol", "off"});
  EXPECT_EQ(
      "name: web\nallow: 10.0.0.0/8\ndeny: 127.0.0.1/32 2001:db8::/32\n"
      "basic auth users: alice bob\nproxy protocol: off\n",
      allow.out);
  auto cleared = command({"web", "--clear"});
  EXPECT_EQ(0, cleared.status) << cleared.err;
  EXPECT_EQ(
      "name: web\nallow: any address not denied\ndeny: none\nbasic auth users: none\n"
      "proxy protocol: off\n",
      cleared.out);
  ASSERT_TRUE(inForce(R"("deny":[])"));

  std::ofstream(server_.dir() / "bad-htpasswd") << "alice:" << bcrypt("x") << "\nbob:plain\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nobody", "--clear"}, "vexlin-server: no name nobody is reserved\n"},
      {{"web", "--allow", "10.0.0.0/99"},
       "vexlin-server: --allow: expected an address range such as 10.0.0.0/8 or 2001:db8::/32, "
       "got \"10.0.0.0/99\"\n"},
      {{"web", "--basic-auth-file", server_.dir() / "bad-htpasswd"},
       "vexlin-server: --basic-auth-file " + (server_.dir() / "bad-htpasswd") +
           ": line 2: the hash of bob is not one crypt() knows (expected $y$..., $2b$..., "
           "$6$..., not a password)\n"},
      {{"web", "--proxy-protocol", "v3"},
       "vexlin-server: --proxy-protocol: expected v1, v2 or off, got \"v3\"\n"},
  };
  for (const Case& c : cases) {
    auto result = command(c.args);
    EXPECT_EQ(1, result.status) << c.args[0];
    EXPECT_EQ(c.err, result.err);
  }
  auto stray = runProgram(VEXLIN_SERVER_BINARY, {"name", "list", "--allow", "10.0.0.0/8", "--state",
                                                 server_.statePath()});
  EXPECT_EQ(1, stray.status);
  EXPECT_EQ(
      "vexlin-server: --allow, --deny, --basic-auth-file, --proxy-protocol and --clear go with "
      "name policy NAME\n",
      stray.err);
  // Nothing of the refused ones reached the store.
  EXPECT_EQ(cleared.out, command({"web"}).out);
}

// Two servers on one store: a policy set through one of them is in force on the other for a name
// that the other takes up only later (it was not among the names it loaded at its start).
TEST(ServerPolicyStoreTest, ANameTakenUpLaterComesWithItsPolicy) {
  std::string why;
  PostgresInstance* postgres = PostgresInstance::shared(&why);
  if (!postgres) GTEST_SKIP() << why;
  const std::string uri = postgres->uri(postgres->createDatabase());
  ServerProcess first({"--store", uri});
  ServerProcess second({"--store", uri});
  asio::io_context io;
  Tunnel there = openTunnel(io, second.port(), kTokenA, "http", "web");
  const std::string body = R"({"deny":["127.0.0.1"]})";
  std::string answer =
      httpExchange(second.port(),
                   "PUT /api/names/web/policy HTTP/1.1\r\nHost: localhost\r\nAuthorization: "
                   "Bearer " +
                       std::string(kTokenA) + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  ASSERT_EQ(200, statusOf(answer)) << answer;
  // The first server has seen the change, when it held no record of the name yet.
  ASSERT_TRUE(first.process().waitFor("store changed", Stream::Err)) << first.process().err();

  Tunnel here = openTunnel(io, first.port(), kTokenA, "http", "web");
  ASSERT_TRUE(here.control) << first.process().err();
  answer = httpExchange(first.port(), "GET / HTTP/1.1\r\nHost: web.localhost:" +
                                          std::to_string(first.port()) + "\r\n\r\n");
  EXPECT_EQ(403, statusOf(answer)) << answer;
}

}  // namespace
}  // namespace vexlin::test
