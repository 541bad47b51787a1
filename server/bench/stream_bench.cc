// The server's own figures: bytes per second through one stream in each direction, and the
// memory the server holds per open stream. Runs vexlin-server as a child on loopback and plays
// both the tunnel client and the visitors with blocking sockets.
//
//   build/server/vexlin-server-bench [MiB per direction, default 256] [streams, default 1000]

#include <sys/resource.h>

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
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-token";

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

std::unique_ptr<Ws> upgrade(asio::io_context& io, std::uint16_t port, const std::string& path) {
  auto ws = std::make_unique<Ws>(io);
  ws->next_layer().connect(loopback(port));
  // The decorator runs while the handshake builds its request, so it has to be set before
  // handshake. The token must be the one main gives the server in its environment.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
    r.set(beast::http::field::authorization, std::string("Bearer ") + kToken);
  }));
  ws->handshake("127.0.0.1", path);
  ws->binary(true);
  // Without automatic fragmenting each write goes out as a single frame, whatever its size.
  ws->auto_fragment(false);
  return ws;
}

std::string readText(Ws& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// Resident memory of a process in KiB, or -1 if no VmRSS line can be read, as when the process is
// gone. stol skips the padding and stops at the unit: "VmRSS:   5124 kB" gives 5124.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Stream {
  std::unique_ptr<tcp::socket> visitor;
  std::unique_ptr<Ws> data;
};

// The visitor must connect first, since that makes the server announce a stream on the control
// connection. The next control message is taken to be this visitor's, so streams are opened one at
// a time; its id names the data connection that joins the two ends.
Stream openStream(asio::io_context& io, std::uint16_t serverPort, std::uint16_t tunnelPort,
                  Ws& control) {
  Stream s;
  s.visitor = std::make_unique<tcp::socket>(io);
  s.visitor->connect(loopback(tunnelPort));
  auto message = boost::json::parse(readText(control)).as_object();
  s.data = upgrade(io, serverPort, "/_data/" + std::string(message.at("id").as_string()));
  return s;
}

double mibPerSecond(std::size_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) /
         std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  int streams = argc > 2 ? std::stoi(argv[2]) : 1000;
  // Each open stream takes two sockets in this process, so 1000 streams need 2000 descriptors
  // besides the rest. The soft limit is raised before the server starts because a child inherits
  // it.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  vexlin::test::SubprocessOptions options;
  options.setEnv = {{"VEXLIN_SERVER_TOKENS", std::string(kToken) + " bench@localhost"}};
  // A state file of its own, removed afterwards: a bench run leaves the user's state alone.
  vexlin::test::TempDir stateDir;
  vexlin::test::Subprocess server(
      VEXLIN_SERVER_BINARY,
      {"--listen", "127.0.0.1:0", "--tcp-ports", "41000-41999", "--state", stateDir / "state.db"},
      options);
  if (!server.waitFor("\n", vexlin::test::Stream::Out)) {
    std::cerr << "server did not start: " << server.err();
    return 1;
  }
  // The port was left to the system, so it is read from the server's output: the digits after the
  // last colon, where stoi stops at the line end.
  auto port =
      static_cast<std::uint16_t>(std::stoi(server.out().substr(server.out().rfind(':') + 1)));

  asio::io_context io;
  auto control = upgrade(io, port, "/_control");
  // upgrade leaves the connection in binary mode, which suits the data streams; the JSON request
  // goes as text.
  control->text(true);
  control->write(
      asio::buffer(std::string(R"({"endpoint":"","name":"","op":"open","type":"tcp"})")));
  auto ready = boost::json::parse(readText(*control)).as_object();
  std::string url(ready.at("url").as_string());
  auto tunnelPort = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  // One stream, visitor to client: the visitor writes, the client reads messages.
  const std::size_t total = mib * 1024 * 1024;
  {
    Stream s = openStream(io, port, tunnelPort, *control);
    std::string chunk(64 * 1024, 'v');
    auto start = Clock::now();
    // The sockets block, so writing needs its own thread: on one thread the write would stall once
    // the buffers on the way were full, with nobody reading. The total is a whole number of
    // chunks, 4096 of 64 KiB for 256 MiB, so the reader ends exactly on the last byte and nothing
    // is left for the next measurement.
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < total; sent += chunk.size())
        asio::write(*s.visitor, asio::buffer(chunk));
    });
    beast::flat_buffer buffer;
    std::size_t got = 0;
    while (got < total) {
      got += s.data->read(buffer);
      // read appends to the buffer, so without this it would grow to hold the whole transfer.
      buffer.consume(buffer.size());
    }
    auto elapsed = Clock::now() - start;
    writer.join();
    std::printf("visitor -> client, one stream: %.0f MiB/s (%zu MiB)\n",
                mibPerSecond(total, elapsed), mib);

    // Client to visitor: 32 KiB messages, as the client sends them.
    std::string message(32 * 1024, 'c');
    start = Clock::now();
    std::thread sender([&] {
      for (std::size_t sent = 0; sent < total; sent += message.size())
        s.data->write(asio::buffer(message));
    });
    std::vector<char> sink(256 * 1024);
    // The visitor's side is plain TCP, so this counts raw bytes as they arrive, regardless of
    // message bounds.
    got = 0;
    while (got < total) got += s.visitor->read_some(asio::buffer(sink));
    elapsed = Clock::now() - start;
    sender.join();
    std::printf("client -> visitor, one stream: %.0f MiB/s (%zu MiB)\n",
                mibPerSecond(total, elapsed), mib);
  }

  // Memory per open stream: RSS before and after `streams` streams are open and have each
  // carried a few bytes both ways.
  long before = rssKiB(server.pid());
  std::vector<Stream> open;
  open.reserve(static_cast<std::size_t>(streams));
  for (int i = 0; i < streams; ++i) open.push_back(openStream(io, port, tunnelPort, *control));
  long opened = rssKiB(server.pid());
  char byte = 'x';
  // Each byte is read at the far end before the next step, so when memory is measured again every
  // stream has carried data both ways. With 10000 KiB before and 60000 KiB after, 1000 streams
  // come to 50.0 KiB each.
  for (auto& s : open) {
    asio::write(*s.visitor, asio::buffer(&byte, 1));
    beast::flat_buffer buffer;
    s.data->read(buffer);
    s.data->write(asio::buffer(&byte, 1));
    asio::read(*s.visitor, asio::buffer(&byte, 1));
  }
  long used = rssKiB(server.pid());
  std::printf(
      "server RSS: %ld KiB idle, %ld KiB with %d open streams (%.1f KiB each), "
      "%ld KiB after each carried a byte each way (%.1f KiB each)\n",
      before, opened, streams, static_cast<double>(opened - before) / streams, used,
      static_cast<double>(used - before) / streams);
  // The streams are closed before the server is interrupted, and a server that exits with a
  // nonzero status makes the bench fail too.
  open.clear();
  server.interrupt();
  return server.wait() == 0 ? 0 : 1;
}
