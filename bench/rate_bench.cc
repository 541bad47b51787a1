// Two accounts on one vexlin-server: one limited to a rate (10 MiB/s by default) whose 8 streams
// push visitor bytes as fast as they can, and one unlimited with a single stream. Prints the
// limited account's aggregate rate against its limit, and the unlimited stream's throughput
// against the same stream on a server without limits; then what taking from an account's bucket
// costs each relay read (bench/rate, bench/README.md). The server runs as a child on loopback;
// this program plays the tunnel clients and the visitors with blocking sockets, a thread each.
//
//   vexlin_rate_bench --server PATH [--rate 10MiB] [--streams 8] [--seconds 5] [--port 29820]

#include <sched.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rate.h"
#include "support/subprocess.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// The server learns both tokens from VEXLIN_SERVER_TOKENS, which ties each to an account name.
// That name, not the token, is what the account command in main uses.
constexpr char kLimitedToken[] = "bench-limited";
constexpr char kFreeToken[] = "bench-free";

// The rate stays text because the server takes it as text on its command line; main parses it as
// well, for the percentage. The port is the first of 21 in a row: with 29820 the server listens
// there and gives tcp tunnels 29821 to 29840, so the whole span must be free.
struct Args {
  std::string server;
  std::string rate = "10MiB";
  int streams = 8;
  double seconds = 5;
  std::uint16_t port = 29820;
};

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// Connects and upgrades in one blocking go. The calls take no error code, so a refused connection
// or a failed handshake throws. The token has to be set through the decorator before the
// handshake, because that is when the request is built.
std::unique_ptr<Ws> upgrade(asio::io_context& io, std::uint16_t port, const std::string& path,
                            const std::string& token) {
  auto ws = std::make_unique<Ws>(io);
  ws->next_layer().connect(loopback(port));
  ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
    r.set(beast::http::field::authorization, "Bearer " + token);
  }));
  ws->handshake("127.0.0.1", path);
  ws->binary(true);
  return ws;
}

// Blocks until one whole message has arrived, so each call consumes exactly one message of the
// control connection.
std::string readText(Ws& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// One tcp tunnel of an account, and streams through it that carry visitor bytes to the client
// as fast as both ends go, each counted as the client reads it.
class Pushing {
 public:
  Pushing(asio::io_context& io, std::uint16_t port, const std::string& token)
      : io_(io), port_(port), token_(token) {
    control_ = upgrade(io, port, "/_control", token);
    control_->text(true);
    control_->write(
        asio::buffer(std::string(R"({"endpoint":"","name":"","op":"open","type":"tcp"})")));
    auto ready = boost::json::parse(readText(*control_)).as_object();
    std::string url(ready.at("url").as_string());
    tunnelPort_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // The order matters: the flag first, then the shutdowns, which make a blocked read or write
  // return with an error, and the joins last. Without the shutdowns a thread could stay blocked in
  // its socket call and the join would hang. The threads use this object and its streams, so they
  // must be gone before the members are destroyed.
  ~Pushing() {
    stop_ = true;
    for (auto& s : streams_) {
      // The overload with an error code is needed here: the peer may have closed already, and an
      // exception leaving a destructor would end the program.
      boost::system::error_code ignored;
      s->visitor.shutdown(tcp::socket::shutdown_both, ignored);
      s->data->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (auto& t : threads_) t.join();
  }

  // Streams are set up one after another. Each visitor connection makes the server announce an id
  // on the control connection, and the client claims it by opening /_data/ with that id. Finishing
  // one before the next visitor connects keeps each id with its own visitor.
  void start(int streams) {
    for (int i = 0; i < streams; ++i) {
      auto s = std::make_unique<Stream>(io_);
      s->visitor.connect(loopback(tunnelPort_));
      auto message = boost::json::parse(readText(*control_)).as_object();
      s->data = upgrade(io_, port_, "/_data/" + std::string(message.at("id").as_string()), token_);
      // The threads keep a plain pointer. It stays valid when the owner moves into the vector and
      // when the vector grows, since the stream itself remains at its place on the heap.
      Stream* raw = s.get();
      threads_.emplace_back([this, raw] {
        std::string chunk(64 * 1024, 'v');
        // The write blocks once the socket buffers are full, so the tunnel sets the pace and not
        // this loop.
        boost::system::error_code ec;
        while (!stop_ && !ec) asio::write(raw->visitor, asio::buffer(chunk), ec);
      });
      threads_.emplace_back([this, raw] {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (!stop_ && !ec) {
          std::size_t n = raw->data->read(buffer, ec);
          // The content is dropped after each message; otherwise the buffer would grow with all
          // the traffic of the run.
          buffer.consume(buffer.size());
          // Relaxed order is enough, as the counter is only a total and no other data is handed
          // over through it.
          received_.fetch_add(n, std::memory_order_relaxed);
        }
      });
      streams_.push_back(std::move(s));
    }
  }
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  struct Stream {
    explicit Stream(asio::io_context& io) : visitor(io) {}
    tcp::socket visitor;
    // Empty until the server has announced the id, which it does only after the visitor has
    // connected.
    std::unique_ptr<Ws> data;
  };
  // Never run: all calls on its sockets are blocking. It must outlive this object, so main
  // declares it first.
  asio::io_context& io_;
  std::uint16_t port_;
  std::string token_;
  std::unique_ptr<Ws> control_;
  std::uint16_t tunnelPort_ = 0;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
};

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// Bytes per second of each, over `seconds` after a second of warming up.
std::vector<double> measure(const std::vector<Pushing*>& pushing, double seconds) {
  // The counters run on from one measurement to the next, so the rate comes from the difference to
  // a snapshot. The time is measured too, since a sleep may last longer than asked. A gain of
  // 52428800 bytes in 5 s gives 10485760 bytes per second, 10 MiB/s.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::uint64_t> before;
  for (Pushing* p : pushing) before.push_back(p->received());
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> out;
  for (std::size_t i = 0; i < pushing.size(); ++i)
    out.push_back(static_cast<double>(pushing[i]->received() - before[i]) / elapsed);
  return out;
}

struct Server {
  Server(const Args& args, const std::vector<std::string>& extra) {
    vexlin::test::SubprocessOptions options;
    // Entries have the form token, space, account, and a semicolon separates them.
    options.setEnv = {{"VEXLIN_SERVER_TOKENS", std::string(kLimitedToken) + " limited@bench;" +
                                                   kFreeToken + " free@bench"}};
    std::vector<std::string> argv = {
        "--listen",    "127.0.0.1:" + std::to_string(args.port),
        "--tcp-ports", std::to_string(args.port + 1) + "-" + std::to_string(args.port + 20),
        "--state",     dir / "state.db"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<vexlin::test::Subprocess>(args.server, argv, options);
    // Clients may connect only after this line has appeared, so the constructor returns with a
    // server that is listening.
    if (!process->waitFor("Listening on", vexlin::test::Stream::Out)) {
      std::fprintf(stderr, "the server did not start: %s\n", process->err().c_str());
      std::exit(1);
    }
  }
  // Waits for the child to exit, so the port can be used by the next server and the state
  // directory is not removed under a running process.
  ~Server() {
    process->interrupt();
    process->wait();
  }
  vexlin::test::TempDir dir;
  std::unique_ptr<vexlin::test::Subprocess> process;
};

// Nanoseconds per take of a 32 KiB read from one bucket.
double nanosPerTake(std::uint64_t rate) {
  vexlin::server::RateBucket bucket(rate);
  constexpr int kTakes = 10'000'000;
  std::int64_t sink = 0;
  auto start = Clock::now();
  // The returned duration is only added up and never slept, so the loop measures the bookkeeping
  // alone.
  for (int i = 0; i < kTakes; ++i) sink += bucket.take(32 * 1024).count();
  double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  // Using the sum keeps the optimizer from dropping the loop.
  if (sink == 42) std::printf(" ");
  return elapsed / kTakes;
}

// Nanoseconds per reading of the clock the buckets use.
double nanosPerClock() {
  constexpr int kReads = 10'000'000;
  std::int64_t sink = 0;
  auto start = Clock::now();
  // Only the lowest bit is added, so the sum stays at 10 million or less. Whole readings would
  // overflow: 10^13 ns, under three hours, times 10^7 is 10^20, and the type ends near 9.2 *
  // 10^18.
  for (int i = 0; i < kReads; ++i) sink += Clock::now().time_since_epoch().count() & 1;
  double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (sink == 42) std::printf(" ");
  return elapsed / kReads;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // Arguments are read in pairs of name and value. An unknown name is skipped along with its
  // value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--server")
      args.server = value;
    else if (name == "--rate")
      args.rate = value;
    else if (name == "--streams")
      args.streams = std::stoi(value);
    else if (name == "--seconds")
      args.seconds = std::stod(value);
    else if (name == "--port")
      args.port = static_cast<std::uint16_t>(std::stoi(value));
  }
  auto rate = vexlin::server::parseRate(args.rate);
  if (args.server.empty() || !rate) {
    std::fprintf(stderr,
                 "usage: vexlin_rate_bench --server PATH [--rate 10MiB] [--streams 8] "
                 "[--seconds 5] [--port 29820]\n");
    return 2;
  }
  // Counts the cores this process may run on, which can be fewer than the machine has, for example
  // under taskset. The child inherits the same set.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  sched_getaffinity(0, sizeof cores, &cores);
  std::printf(
      "vexlin-server account rate benchmark: %d core(s) for the server and this program, %.0f s "
      "per measure\n\n",
      CPU_COUNT(&cores), args.seconds);

  double baseline = 0;
  {
    // The inner scope ends this server before the second one starts on the same port.
    Server server(args, {});
    asio::io_context io;
    Pushing free(io, args.port, kFreeToken);
    free.start(1);
    baseline = measure({&free}, args.seconds)[0];
  }
  std::printf("no limits, the unlimited account's stream alone       %8.1f MiB/s\n", mib(baseline));

  // The option gives a rate to accounts in general, so the unlimited account needs the exception
  // set below, through the state file of the running server.
  Server server(args, {"--account-rate", args.rate});
  asio::io_context io;
  Pushing limited(io, args.port, kLimitedToken);
  Pushing free(io, args.port, kFreeToken);
  // The free account has its own rate: none. The server says when it has applied it.
  auto set = vexlin::test::runProgram(
      args.server,
      {"account", "set", "free@bench", "--rate", "unlimited", "--state", server.dir / "state.db"});
  // The exit status tells only that the command succeeded. The server is another process, so its
  // own log line is awaited before any bytes are measured.
  if (set.status != 0 ||
      !server.process->waitFor("account free@bench: rate unlimited", vexlin::test::Stream::Err)) {
    std::fprintf(stderr, "account set failed: %s%s\n", set.err.c_str(),
                 server.process->err().c_str());
    return 1;
  }
  // Measured before the limited account pushes, so this row shows what having limits costs by
  // itself, apart from the competing load.
  free.start(1);
  double alone = measure({&free}, args.seconds)[0];
  std::printf("limits on, the unlimited account's stream alone       %8.1f MiB/s  %5.1f %%\n",
              mib(alone), 100 * alone / baseline);
  // The free stream is still running, so both accounts are now measured over the same interval.
  // Results come in the order passed: limited first, free second.
  limited.start(args.streams);
  auto both = measure({&limited, &free}, args.seconds);
  std::printf(
      "limited account, %d streams, aggregate                 %8.2f MiB/s  %5.1f %% of %s\n",
      args.streams, mib(both[0]), 100 * both[0] / static_cast<double>(*rate),
      vexlin::server::rateText(*rate).c_str());
  std::printf("unlimited account's stream meanwhile                  %8.1f MiB/s  %5.1f %%\n\n",
              mib(both[1]), 100 * both[1] / baseline);

  std::printf("taking a 32 KiB read from a bucket, one thread\n");
  std::printf("  unlimited account                                   %8.1f ns\n", nanosPerTake(0));
  std::printf("  limited account (never waits: 1 TiB/s)              %8.1f ns\n",
              nanosPerTake(std::uint64_t{1} << 40));
  std::printf("  of which reading the clock                          %8.1f ns\n", nanosPerClock());
  return 0;
}
