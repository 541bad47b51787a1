// Stream set-up on a cluster of two nodes (a PostgreSQL of its own, started as the tests start
// it): the time from a visitor's connect to the first byte of the answer it gets back, for
// visitors at the node that holds the tunnel and at the other one, which asks the holder to
// announce the stream. The client is played here, joining each stream at the visitor's node. The
// same for a tcp tunnel, whose port both nodes serve (node a on 127.0.0.1, node b on 127.0.0.2,
// the tcp range the one port 21950 on both).
//
//   build/server/vexlin-cluster-bench [visitors per node, default 200]

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/postgres_instance.h"
#include "support/subprocess.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-token";

// The tcp tunnel's port on both nodes: a fixed one, outside the range the system hands out.
constexpr std::uint16_t kTcpPort = 21950;

struct Node {
  std::unique_ptr<vexlin::test::Subprocess> process;
  std::string host;
  std::uint16_t port = 0;
};

std::unique_ptr<Ws> upgrade(asio::io_context& io, const Node& node, const std::string& path) {
  auto ws = std::make_unique<Ws>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address(node.host), node.port));
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
    r.set(beast::http::field::authorization, std::string("Bearer ") + kToken);
  }));
  ws->handshake(node.host, path);
  return ws;
}

std::string readText(Ws& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

Node startNode(const std::string& id, const std::string& host, const std::string& uri,
               const std::string& secret) {
  vexlin::test::SubprocessOptions options;
  options.setEnv = {{"VEXLIN_SERVER_TOKENS", std::string(kToken) + " bench@localhost"}};
  Node node;
  node.host = host;
  const std::string range = std::to_string(kTcpPort) + "-" + std::to_string(kTcpPort);
  node.process = std::make_unique<vexlin::test::Subprocess>(
      VEXLIN_SERVER_BINARY,
      std::vector<std::string>{"--listen", host + ":0", "--store", uri, "--node-id", id,
                               "--cluster-secret-file", secret, "--tcp-ports", range},
      options);
  if (!node.process->waitFor("\n", vexlin::test::Stream::Out)) return node;
  const std::string out = node.process->out();
  node.port = static_cast<std::uint16_t>(std::stoi(out.substr(out.rfind(':') + 1)));
  return node;
}

// One visitor at `port`: its connect, the announcement read on the control connection, the data
// connection opened at the visitor's node, the answer written, and its first byte read back.
// Nothing when the node turned the visitor away (it does not know of the tunnel yet).
// A tcp visitor writes nothing first: the answer is the local service's first byte.
std::optional<Clock::duration> oneVisitor(asio::io_context& io, const Node& node, Ws& control,
                                          bool overTcp) {
  const std::string request = "GET / HTTP/1.1\r\nHost: web.localhost\r\n\r\n";
  auto start = Clock::now();
  tcp::socket visitor(io);
  boost::system::error_code refused;
  visitor.connect(tcp::endpoint(asio::ip::make_address(node.host), overTcp ? kTcpPort : node.port),
                  refused);
  if (refused) return std::nullopt;
  visitor.set_option(tcp::no_delay(true));
  if (!overTcp) asio::write(visitor, asio::buffer(request));
  pollfd ready[] = {{control.next_layer().native_handle(), POLLIN, 0},
                    {visitor.native_handle(), POLLIN, 0}};
  ::poll(ready, 2, 5000);
  if ((ready[0].revents & POLLIN) == 0) return std::nullopt;
  auto message = boost::json::parse(readText(control)).as_object();
  std::string id(message.at("id").as_string());
  auto data = upgrade(io, node, "/_data/" + id);
  data->binary(true);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  data->write(asio::buffer(answer));
  char first = 0;
  asio::read(visitor, asio::buffer(&first, 1));
  auto elapsed = Clock::now() - start;
  boost::system::error_code ignored;
  data->next_layer().close(ignored);
  return elapsed;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<Clock::duration> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return ms(samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))]);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::stoi(argv[1]) : 200;
  std::string why;
  auto* postgres = vexlin::test::PostgresInstance::shared(&why);
  if (!postgres) {
    std::cerr << "no PostgreSQL: " << why << "\n";
    return 1;
  }
  const std::string uri = postgres->uri(postgres->createDatabase());
  vexlin::test::TempDir dir;
  const std::string secret = dir / "secret";
  vexlin::test::writeFile(secret, "bench secret\n");
  ::chmod(secret.c_str(), 0600);
  Node a = startNode("a", "127.0.0.1", uri, secret);
  Node b = startNode("b", "127.0.0.2", uri, secret);
  if (a.port == 0 || b.port == 0) {
    std::cerr << "a node did not start\n";
    return 1;
  }

  asio::io_context io;
  auto open = [&](const std::string& type, const std::string& name) {
    auto control = upgrade(io, a, "/_control");
    control->text(true);
    control->write(asio::buffer(R"({"endpoint":"","name":")" + name + R"(","op":"open","type":")" +
                                type + "\"}"));
    readText(*control);  // ready
    return control;
  };
  for (bool overTcp : {false, true}) {
    auto control = overTcp ? open("tcp", "db") : open("http", "web");
    // b hears of the tunnel a moment after a's client did.
    for (int i = 0; i < 1000 && !oneVisitor(io, b, *control, overTcp); ++i) {
    }
    std::vector<Clock::duration> atOwner, atOther;
    for (int i = 0; i < runs; ++i) {
      if (auto d = oneVisitor(io, a, *control, overTcp)) atOwner.push_back(*d);
      if (auto d = oneVisitor(io, b, *control, overTcp)) atOther.push_back(*d);
    }
    if (atOwner.empty() || atOther.empty()) {
      std::cerr << "no visitor got through\n";
      return 1;
    }
    std::printf("%s visitor connect to first answer byte, %d visitors each (ms):\n",
                overTcp ? "tcp" : "http", runs);
    std::printf("  at the owner node:     p50 %.3f  p90 %.3f\n", percentile(atOwner, 0.5),
                percentile(atOwner, 0.9));
    std::printf("  at another node:       p50 %.3f  p90 %.3f\n", percentile(atOther, 0.5),
                percentile(atOther, 0.9));
    std::printf("  extra hop, p50:        %.3f ms (ratio %.2f)\n",
                percentile(atOther, 0.5) - percentile(atOwner, 0.5),
                percentile(atOther, 0.5) / percentile(atOwner, 0.5));
  }
  return 0;
}
