// Churn: the real vexlin-server and vexlin program on loopback under many short TCP streams (one
// at a time and 64 at a time), UDP flows opened and abandoned, and control connections cut in
// the middle of streams. Afterwards both processes hold the descriptors they held before, and
// the memory they use has not grown past warm-up rounds (memory_probe.cc says how it is read).
// `churn_test --long` runs rounds of 10,000 streams for 15 minutes; without it a small round fits a
// CI run.
//
// The program reaches the server through a relay of the test's own, so that the test can cut
// every connection between them (control and data) at a moment of its choosing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/asio.h"
#include "e2e/server_harness.h"
#include "support/own_sockets.h"

namespace vexlin::test {
namespace {

bool gLong = false;
int gRounds = 2;  // measured rounds of a short run
int gBursts = 3;  // bursts of visitors before the server's memory is looked at idle
constexpr int kBurstVisitors = 2000;

struct Sizes {
  int sequential;  // streams one after another per round
  int parallel;    // streams per round, 64 at a time
  int udpFlows;    // UDP visitors per round, each abandoned after one datagram
  int cuts;        // times per round every connection between program and server is cut
};

constexpr Sizes kShort{300, 960, 64, 1};
constexpr Sizes kLong{5000, 5000, 500, 3};
constexpr auto kLongRun = std::chrono::minutes(15);
constexpr int kConcurrency = 64;
constexpr std::size_t kPayload = 700;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// ---- /proc figures of a process ----

long rssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// What the memory probe loaded into a process reports; nullopt in the sanitizer builds, whose
// allocators the probe can't read (they run without it).
struct Memory {
  long inUseKib;     // handed out by the allocator and not given back
  long residentKib;  // RSS when it answered: with Trim::first, once the free pages went back
};

// Whether the probe gives the allocator's free pages back to the kernel before it reads the RSS.
enum class Trim { first, none };

std::optional<Memory> memoryOf(const std::string& probeDir, pid_t pid, Trim trim = Trim::first) {
  const std::string base = probeDir + "/" + std::to_string(pid);
  int answer = ::open((base + ".answer").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (answer < 0) return std::nullopt;
  // The probe holds the ask end open for as long as the process lives.
  int ask = ::open((base + ".ask").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  bool asked = ask >= 0 && ::write(ask, trim == Trim::first ? "?" : "=", 1) == 1;
  if (ask >= 0) ::close(ask);
  std::string reply;
  char chunk[64];
  pollfd wait{answer, POLLIN, 0};
  while (asked && ::poll(&wait, 1, 30'000) == 1) {
    ssize_t n = ::read(answer, chunk, sizeof chunk);
    if (n <= 0) break;  // the probe closed its end: the reply is whole
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(answer);
  long inUse = 0, rss = 0;
  if (std::sscanf(reply.c_str(), "%ld %ld", &inUse, &rss) != 2) {
    ADD_FAILURE() << "no answer from the memory probe of " << pid;
    return std::nullopt;
  }
  return Memory{inUse / 1024, rss};
}

// Every process started while it lives carries the memory probe; the sanitizers' own allocators
// leave it out (memoryOf then answers nothing).
class MemoryProbe {
 public:
  std::optional<Memory> memoryOf(pid_t pid, Trim trim = Trim::first) const {
    return test::memoryOf(dir_.path(), pid, trim);
  }

 private:
  TempDir dir_;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ScopedEnv env_;
#else
  ScopedEnv env_{{"LD_PRELOAD", VEXLIN_MEMORY_PROBE}, {"VEXLIN_MEMORY_PROBE_DIR", dir_.path()}};
#endif
};

// Waits until both processes are back to their descriptor counts. Freeing is driven by the
// processes' own events (closes, the UDP idle limit), so the test looks again until it holds.
bool fdsSettle(pid_t a, int aCount, pid_t b, int bCount) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (openDescriptors(a) == aCount && openDescriptors(b) == bCount) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ---- Local services and the relay, on a loop thread of their own ----

// Echoes one payload. A payload that ends in '.' is the whole stream: the service then closes
// first, as a server that has answered does. Whoever closes first keeps the connection's
// TIME_WAIT entry, and on this side it holds the service's listening port rather than an
// ephemeral port that the other tests of the run need.
Task<void> echoConnection(tcp::socket socket) {
  std::string payload(kPayload, '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(payload), kAwait);
  if (ec) co_return;
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(payload), kAwait);
  if (writeError || payload.back() == '.') co_return;
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), kAwait);
}

Task<void> echoAccept(tcp::acceptor* acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    auto executor = socket.get_executor();
    spawn(executor, echoConnection(std::move(socket)));
  }
}

Task<void> udpEcho(udp::socket* socket) {
  std::vector<char> buffer(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, kAwait);
    if (ec) co_return;
    co_await socket->async_send_to(asio::buffer(buffer.data(), n), from, kAwait);
  }
}

// One relayed connection: the program's side and the server's side.
struct Relayed {
  tcp::socket program;
  tcp::socket server;
  void close() {
    boost::system::error_code ignored;
    program.close(ignored);
    server.close(ignored);
  }
};

using RelayedSet = std::map<Relayed*, std::shared_ptr<Relayed>>;

Task<void> pump(tcp::socket& from, tcp::socket& to, std::shared_ptr<Relayed> pair) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
    if (n > 0) {
      auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer, n), kAwait);
      if (writeError) break;
    }
    if (ec) break;
  }
  pair->close();
}

Task<void> relayConnection(std::shared_ptr<Relayed> pair, std::uint16_t serverPort,
                           RelayedSet* live) {
  auto [ec] = co_await pair->server.async_connect(tcp::endpoint(kLoopback, serverPort), kAwait);
  if (ec) {
    pair->close();
    live->erase(pair.get());
    co_return;
  }
  auto executor = pair->program.get_executor();
  spawn(executor, pump(pair->program, pair->server, pair));
  co_await pump(pair->server, pair->program, pair);
  live->erase(pair.get());
}

Task<void> relayAccept(tcp::acceptor* acceptor, std::uint16_t serverPort, RelayedSet* live) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    auto executor = socket.get_executor();
    auto pair = std::make_shared<Relayed>(Relayed{std::move(socket), tcp::socket(executor)});
    (*live)[pair.get()] = pair;
    spawn(executor, relayConnection(pair, serverPort, live));
  }
}

class Services {
 public:
  explicit Services(std::uint16_t serverPort) : guard_(io_.get_executor()) {
    for (tcp::acceptor* acceptor : {&echo_, &relay_}) {
      acceptor->open(tcp::v4());
      acceptor->bind(tcp::endpoint(kLoopback, 0));
      acceptor->listen();
    }
    spawn(io_.get_executor(), echoAccept(&echo_));
    spawn(io_.get_executor(), udpEcho(&udpEcho_));
    spawn(io_.get_executor(), relayAccept(&relay_, serverPort, &live_));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Services() {
    io_.stop();
    thread_.join();
  }

  std::string echoPort() const { return std::to_string(echo_.local_endpoint().port()); }
  std::string udpEchoPort() const { return std::to_string(udpEcho_.local_endpoint().port()); }
  std::string relayUrl() const {
    return "http://127.0.0.1:" + std::to_string(relay_.local_endpoint().port());
  }

  // Closes every connection between the program and the server at once; returns how many.
  std::size_t cutAll() {
    std::promise<std::size_t> cut;
    asio::post(io_, [this, &cut] {
      std::size_t count = live_.size();
      for (auto& [key, pair] : live_) pair->close();
      cut.set_value(count);
    });
    return cut.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  tcp::acceptor echo_{io_};
  tcp::acceptor relay_{io_};
  udp::socket udpEcho_{io_, udp::endpoint(kLoopback, 0)};
  RelayedSet live_;
  std::thread thread_;
};

// ---- Visitors, on the test's own loop ----

struct Tally {
  int echoed = 0;       // streams whose bytes came back whole
  int failed = 0;       // streams that did not
  int established = 0;  // streams of a cut round that echoed their first bytes
  int ended = 0;        // streams of a cut round that then saw their end
  std::string firstFailure;
};

// The bytes of stream n; `last` marks them as the whole stream.
std::string payloadFor(int n, bool last = true) {
  std::string bytes = "stream " + std::to_string(n) + " ";
  while (bytes.size() < kPayload - 1) bytes += static_cast<char>('a' + (bytes.size() * 7 + n) % 26);
  bytes += last ? '.' : '+';
  return bytes;
}

// A visitor ends its connection with a reset, which leaves no TIME_WAIT entry behind.
void resetClose(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::linger(true, 0), ignored);
  socket.close(ignored);
}

Task<void> oneStream(std::uint16_t port, int n, Tally* tally) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connectError] = co_await socket.async_connect(tcp::endpoint(kLoopback, port), kAwait);
  const std::string sent = payloadFor(n);
  std::string got(sent.size(), '\0');
  boost::system::error_code ec = connectError;
  if (!ec)
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(sent), kAwait);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(socket, asio::buffer(got), kAwait);
  resetClose(socket);
  if (!ec && got == sent) {
    ++tally->echoed;
  } else {
    ++tally->failed;
    if (tally->firstFailure.empty())
      tally->firstFailure =
          "stream " + std::to_string(n) + ": " + (ec ? ec.message() : "bytes differ");
  }
}

Task<void> streams(std::uint16_t port, int first, int count, Tally* tally) {
  for (int i = 0; i < count; ++i) co_await oneStream(port, first + i, tally);
}

// A stream that echoes its first bytes, then waits until the tunnel ends it.
Task<void> streamToBeCut(std::uint16_t port, int n, Tally* tally,
                         asio::steady_timer* allEstablished, int expected) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(kLoopback, port), kAwait);
  const std::string sent = payloadFor(n, false);
  std::string got(sent.size(), '\0');
  if (!ec)
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(sent), kAwait);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(socket, asio::buffer(got), kAwait);
  if (ec || got != sent) {
    ++tally->failed;
    allEstablished->cancel();
    co_return;
  }
  if (++tally->established == expected) allEstablished->cancel();
  char byte;
  auto [endError, endBytes] = co_await socket.async_read_some(asio::buffer(&byte, 1), kAwait);
  if (endError && endBytes == 0) ++tally->ended;
}

Task<void> cutWhenEstablished(asio::steady_timer* allEstablished, Services* services,
                              std::size_t* cut) {
  co_await allEstablished->async_wait(kAwait);
  *cut = services->cutAll();
}

// Runs a loop until its work is done; a safety limit keeps a broken run from hanging.
void runFor(asio::io_context& io, std::chrono::seconds limit) {
  io.restart();
  io.run_for(limit);
  EXPECT_TRUE(io.stopped()) << "visitors still running after " << limit.count() << " s";
}

class ChurnTest : public ::testing::Test {
 protected:
  ChurnTest() : server_({"--udp-idle", "1"}), services_(server_.port()) {}

  std::optional<Memory> memoryOf(pid_t pid, Trim trim = Trim::first) const {
    return probe_.memoryOf(pid, trim);
  }

  void TearDown() override {
    if (HasFailure())
      showOutputs(server_, std::vector<Subprocess*>{tcpClient_.get(), udpClient_.get()});
  }

  std::unique_ptr<Subprocess> startClient(const std::vector<std::string>& args) {
    SubprocessOptions options;
    options.unsetEnv = {"VEXLIN_TOKEN", "VEXLIN_CONFIG", "http_proxy", "https_proxy",
                        "HTTPS_PROXY",  "HTTP_PROXY",    "all_proxy",  "ALL_PROXY"};
    options.setEnv = {{"VEXLIN_TEST_SERVER", services_.relayUrl()},
                      {"VEXLIN_TOKEN", kTokenA},
                      {"HOME", home_.path()},
                      {"XDG_CONFIG_HOME", home_ / "xdg"}};
    return std::make_unique<Subprocess>(testBinary(), args, options);
  }

  // The public port of the latest "Forwarding" line after `from` bytes of the client's output.
  static std::uint16_t forwardedPort(Subprocess& client, std::size_t from) {
    if (!client.waitFor(" -> ", Stream::Out, from)) {
      ADD_FAILURE() << "no Forwarding line\n" << client.out() << client.err();
      return 0;
    }
    const std::string& out = client.out();
    std::size_t arrow = out.find(" -> ", from);
    std::size_t colon = out.rfind(':', arrow);
    return static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1, arrow - colon - 1)));
  }

  void tcpStreams(int count, int concurrency) {
    Tally tally;
    int perWorker = (count + concurrency - 1) / concurrency;
    for (int first = 0; first < count; first += perWorker)
      spawn(io_,
            streams(tcpPort_, streamNumber_ + first, std::min(perWorker, count - first), &tally));
    streamNumber_ += count;
    runFor(io_, std::chrono::seconds(gLong ? 600 : 120));
    EXPECT_EQ(tally.echoed, count) << tally.failed << " failed; " << tally.firstFailure;
  }

  // UDP visitors that each send one datagram; every other one waits for its echo, then all of
  // them go away without a word, so that only the idle limit ends their flows. UDP may drop a
  // datagram anywhere on the way, as the kernel does on a loaded machine: a visitor that hears
  // nothing for 5 s sends again, as a UDP client would, up to three times.
  void udpFlows(int count) {
    int echoed = 0;
    for (int i = 0; i < count; ++i) {
      udp::socket visitor(io_, udp::endpoint(kLoopback, 0));
      std::string datagram = payloadFor(i);
      for (int attempt = 0; attempt < (i % 2 == 0 ? 3 : 1); ++attempt) {
        visitor.send_to(asio::buffer(datagram), udp::endpoint(kLoopback, udpPort_));
        if (i % 2 != 0) break;
        if (awaitEcho(visitor, datagram)) {
          ++echoed;
          break;
        }
      }
    }
    EXPECT_EQ(echoed, (count + 1) / 2);
  }

  bool awaitEcho(udp::socket& visitor, const std::string& datagram) {
    bool echoed = false;
    std::string got(datagram.size() + 1, '\0');
    udp::endpoint from;
    asio::steady_timer limit(io_, std::chrono::seconds(5));
    limit.async_wait([&visitor](boost::system::error_code ec) {
      if (!ec) visitor.cancel();
    });
    visitor.async_receive_from(asio::buffer(got), from,
                               [&](boost::system::error_code ec, std::size_t n) {
                                 limit.cancel();
                                 echoed = !ec && got.substr(0, n) == datagram;
                               });
    io_.restart();
    io_.run();
    return echoed;
  }

  // Streams in full flow when every connection between program and server is cut: each of
  // them ends, and the program connects again and carries new streams.
  void cutMidStream() {
    Tally tally;
    asio::steady_timer allEstablished(io_, std::chrono::seconds(60));
    std::size_t cut = 0;
    for (int i = 0; i < kConcurrency; ++i)
      spawn(io_, streamToBeCut(tcpPort_, streamNumber_ + i, &tally, &allEstablished, kConcurrency));
    streamNumber_ += kConcurrency;
    const std::size_t tcpOut = tcpClient_->out().size();
    const std::size_t udpOut = udpClient_->out().size();
    spawn(io_, cutWhenEstablished(&allEstablished, &services_, &cut));
    runFor(io_, std::chrono::seconds(120));
    EXPECT_EQ(tally.established, kConcurrency) << tally.failed << " failed";
    EXPECT_EQ(tally.ended, kConcurrency);
    // Two control connections and a data connection per stream.
    EXPECT_GE(cut, static_cast<std::size_t>(kConcurrency + 2));
    tcpPort_ = forwardedPort(*tcpClient_, tcpOut);
    udpPort_ = forwardedPort(*udpClient_, udpOut);
  }

  void round(const Sizes& sizes) {
    tcpStreams(sizes.sequential, 1);
    tcpStreams(sizes.parallel, kConcurrency);
    udpFlows(sizes.udpFlows);
    for (int i = 0; i < sizes.cuts; ++i) cutMidStream();
  }

  // Declared before the processes, so that the environment is set when they start.
  MemoryProbe probe_;
  ServerProcess server_;
  Services services_;
  TempDir home_;
  asio::io_context io_;
  std::unique_ptr<Subprocess> tcpClient_;
  std::unique_ptr<Subprocess> udpClient_;
  std::uint16_t tcpPort_ = 0;
  std::uint16_t udpPort_ = 0;
  int streamNumber_ = 0;
};

TEST_F(ChurnTest, DescriptorsAndMemoryComeBackAfterStreamsFlowsAndCuts) {
  tcpClient_ = startClient({"tcp", services_.echoPort(), "--name", "churn"});
  udpClient_ = startClient({"udp", services_.udpEchoPort(), "--name", "churn-udp"});
  tcpPort_ = forwardedPort(*tcpClient_, 0);
  udpPort_ = forwardedPort(*udpClient_, 0);
  ASSERT_FALSE(HasFailure());

  const pid_t server = server_.process().pid();
  const pid_t client = tcpClient_->pid();
  const pid_t udpClient = udpClient_->pid();
  const int serverFds = openDescriptors(server);
  const int clientFds = openDescriptors(client);
  const int udpClientFds = openDescriptors(udpClient);

  // The allocators of both processes settle over the first rounds: a long round, or two short.
  for (int i = 0; i < (gLong ? 1 : 2); ++i) round(gLong ? kLong : kShort);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(fdsSettle(server, serverFds, client, clientFds))
      << "after the warm-up: server " << openDescriptors(server) << " (was " << serverFds
      << "), client " << openDescriptors(client) << " (was " << clientFds << ")";
  const std::optional<Memory> serverBefore = memoryOf(server);
  const std::optional<Memory> clientBefore = memoryOf(client);
  const std::optional<Memory> udpClientBefore = memoryOf(udpClient);

  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  do {
    round(gLong ? kLong : kShort);
    ++rounds;
    ASSERT_FALSE(HasFailure()) << "in round " << rounds;
    if (gLong)
      std::cout << "round " << rounds << ": RSS in KiB: server " << rssKib(server)
                << ", tcp client " << rssKib(client) << ", udp client " << rssKib(udpClient)
                << std::endl;
  } while (gLong ? std::chrono::steady_clock::now() - start < kLongRun : rounds < gRounds);

  EXPECT_TRUE(fdsSettle(server, serverFds, client, clientFds))
      << "server " << openDescriptors(server) << " (was " << serverFds << "), client "
      << openDescriptors(client) << " (was " << clientFds << ")";
  EXPECT_TRUE(fdsSettle(udpClient, udpClientFds, server, serverFds))
      << "udp client " << openDescriptors(udpClient) << " (was " << udpClientFds << ")";
  std::cout << rounds << " rounds, " << streamNumber_ << " streams; descriptors: server "
            << serverFds << " -> " << openDescriptors(server) << ", tcp client " << clientFds
            << " -> " << openDescriptors(client) << ", udp client " << udpClientFds << " -> "
            << openDescriptors(udpClient) << "\n";

  // A leak shows in the bytes in use, and in the RSS the process keeps once its allocator has
  // given its free pages back; the RSS before that also counts free pages that glibc holds.
  constexpr long kGrowthKib = 2048;
  struct Process {
    const char* name;
    pid_t pid;
    std::optional<Memory> before;
  };
  for (const Process& process :
       {Process{"server", server, serverBefore}, Process{"tcp client", client, clientBefore},
        Process{"udp client", udpClient, udpClientBefore}}) {
    std::optional<Memory> after = memoryOf(process.pid);
    if (!process.before || !after) continue;
    std::cout << process.name << " in KiB: in use " << process.before->inUseKib << " -> "
              << after->inUseKib << ", RSS after trim " << process.before->residentKib << " -> "
              << after->residentKib << "\n";
    EXPECT_LT(after->inUseKib - process.before->inUseKib, kGrowthKib) << process.name;
    EXPECT_LT(after->residentKib - process.before->residentKib, kGrowthKib) << process.name;
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(serverBefore && clientBefore && udpClientBefore) << "a memory probe did not answer";
#endif
}

// Bursts of tcp visitors, the first one after the server started. A stream that has ended holds
// nothing (its arrival timer ends when its data connection comes), so the memory in use after a
// burst is where it was before. What the streams of a burst freed, glibc keeps, in an arena per
// event loop: once no stream has been open for a moment the server gives it back, and its RSS
// comes down near where it was before the first burst. Prints RSS and memory in use before,
// after each burst and after the quiet wait; `--bursts=N` runs N bursts.
TEST_F(ChurnTest, ServerGivesFreedMemoryBackOnceIdle) {
  tcpClient_ = startClient({"tcp", services_.echoPort(), "--name", "burst"});
  tcpPort_ = forwardedPort(*tcpClient_, 0);
  ASSERT_FALSE(HasFailure());
  const pid_t server = server_.process().pid();
  auto show = [&](const std::string& when) {
    // Read without a trim: what the server itself kept.
    std::optional<Memory> memory = memoryOf(server, Trim::none);
    if (memory)
      std::cout << when << ": server RSS " << memory->residentKib / 1024 << " MiB, in use "
                << memory->inUseKib / 1024 << " MiB" << std::endl;
    return memory;
  };
  const std::optional<Memory> before = show("before");
  long peakKib = 0;
  for (int i = 1; i <= gBursts; ++i) {
    tcpStreams(kBurstVisitors, kConcurrency);
    ASSERT_FALSE(HasFailure()) << "in burst " << i;
    if (std::optional<Memory> after = show("after burst " + std::to_string(i))) {
      peakKib = std::max(peakKib, after->residentKib);
      // Each ended stream that held its timer for the 10 s of --stream-wait kept about 2 KiB.
      if (before) {
        EXPECT_LT(after->inUseKib - before->inUseKib, 4 * 1024) << "in use after burst " << i;
      }
    }
  }
  // The server gives its free pages back in the seconds after the last stream ended.
  constexpr long kSlackKib = 8 * 1024;
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&start] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count()) +
           " ms";
  };
  for (long shown = peakKib;
       before && std::chrono::steady_clock::now() - start < std::chrono::seconds(40);) {
    const long now = rssKib(server);
    if (now < shown - 1024) {
      std::cout << "quiet for " << waited() << ": server RSS " << now / 1024 << " MiB" << std::endl;
      shown = now;
    }
    if (now <= before->residentKib + kSlackKib) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::optional<Memory> idle = show("quiet for " + waited());
  if (before && idle) {
    // Without the trim the RSS stays where the bursts left it: tens of MiB above the start.
    EXPECT_LT(idle->residentKib - before->residentKib, kSlackKib)
        << "peak " << peakKib << " KiB, before " << before->residentKib << " KiB";
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(before && idle) << "the memory probe did not answer";
#endif
}

// A tunnel's client that keeps its control connection alive with pings but reads nothing of it,
// while visitors with long request heads keep coming (each one's head travels in its stream's
// announcement): the server's memory in use stays where it was, since what may wait for the
// client is bounded and the announcements of streams that ended are dropped, and the tunnel
// works again once the client reads. `--long`: 50 s of visitors (the server ends a control
// connection that takes nothing for 60 s).
TEST(SlowControlReaderTest, ServerMemoryStaysFlatAndTheTunnelWorksAgain) {
  MemoryProbe probe;
  ServerProcess server({"--stream-wait", "1", "--max-pending-streams", "100000"});
  asio::io_context io;
  auto tunnel = openTunnel(io, server.port(), kTokenA, "http", "soak");
  const std::string host = "soak.localhost:" + std::to_string(server.port());
  const std::string pad(15000, 'p');
  int turnedAway = 0, visitors = 0;
  // Batches of 64 visitors, each batch's answers read before the next: a 503 at once, or a 502
  // once the stream's wait for its data connection (1 s) is over.
  auto visitFor = [&](std::chrono::seconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
      tunnel.control->ping({});
      std::vector<std::unique_ptr<tcp::socket>> batch;
      for (int i = 0; i < 64; ++i) {
        batch.push_back(std::make_unique<tcp::socket>(io));
        batch.back()->connect(loopback(server.port()));
        asio::write(*batch.back(),
                    asio::buffer("GET /" + std::to_string(visitors++) +
                                 " HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + pad + "\r\n\r\n"));
      }
      for (auto& visitor : batch) {
        std::string answer;
        boost::system::error_code ec;
        asio::read(*visitor, asio::dynamic_buffer(answer), ec);
        if (statusOf(answer) == 503) ++turnedAway;
      }
    }
  };
  visitFor(std::chrono::seconds(3));  // warm-up: the bound is reached, the allocator settles
  const pid_t pid = server.process().pid();
  const std::optional<Memory> before = probe.memoryOf(pid);
  visitFor(std::chrono::seconds(gLong ? 47 : 7));
  const std::optional<Memory> after = probe.memoryOf(pid);
  EXPECT_GT(turnedAway, 0);
  std::cout << visitors << " visitors, " << turnedAway << " turned away with 503\n";
  if (before && after) {
    std::cout << "server in KiB: in use " << before->inUseKib << " -> " << after->inUseKib
              << ", RSS after trim " << before->residentKib << " -> " << after->residentKib
              << ", RSS " << rssKib(pid) << "\n";
    // A few MiB at most: what one batch of visitors holds at the moment it is read (the bound
    // on the queue is 1 MiB); without the bound it grew by megabytes a second.
    EXPECT_LT(after->inUseKib - before->inUseKib, 4096);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(before && after) << "the memory probe did not answer";
#endif

  // The client reads again: a new visitor is announced and served.
  tcp::socket again(io);
  again.connect(loopback(server.port()));
  asio::write(again, asio::buffer("GET /again HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  int stale = 0;
  auto data = joinStreamStartingWith(io, server.port(), kTokenA, tunnel, "GET /again ", stale);
  ASSERT_TRUE(data);
  data->write(asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")));
  std::string answer(25, '\0');
  asio::read(again, asio::buffer(answer));
  EXPECT_EQ("HTTP/1.1 204 No Content\r\n", answer);
}

}  // namespace
}  // namespace vexlin::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--long") == 0)
      vexlin::test::gLong = true;
    else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      vexlin::test::gRounds = std::atoi(argv[i] + 9);
    else if (std::strncmp(argv[i], "--bursts=", 9) == 0)
      vexlin::test::gBursts = std::atoi(argv[i] + 9);
  return RUN_ALL_TESTS();
}
