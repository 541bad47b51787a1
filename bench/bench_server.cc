// The relay benchmark. Plays the tunnel server on loopback (control and data WebSockets on
// Beast's server role), the visitors behind it, and the local services, and drives the real
// program through them: throughput of one and of 64 streams against a direct loopback copy, CPU
// per GiB, resident memory per idle stream and across many short streams, and the time from a
// "stream" message to the first byte at the local service.
//
// Threads: the server side runs on one loop, the local services on another, and the driver on
// the main thread, so that neither side of the measurement shares a core with the program.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/base64.h"
#include "support/local_targets.h"

namespace vexlin::bench {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<tcp::socket>;

// Measures a relay client by standing on both of its sides. benchMain fills a Bench, starts a
// Client process and waits for its control connection; open() then announces a stream there, and
// the client answers with a data WebSocket to ServerSide and a connection to LocalSide. Each
// accept side publishes its handle on a Board under the stream id, where the driver collects the
// pair. From then on the driver only starts coroutines on the loop that owns a socket and waits
// for their futures, which carry the times that the figures are built from.
constexpr std::size_t kMiB = 1024 * 1024;

// An event loop on a thread of its own.
Task<pid_t> currentThread() { co_return static_cast<pid_t>(gettid()); }

// Declared ahead of its definition because Loop uses it inline, while the /proc parsing it rests
// on comes further down.
double threadCpuSeconds(pid_t tid);

// The context comes first among the members because the work guard and the thread both use it. The
// guard keeps run() from returning while no coroutine is pending, so work can be handed in at any
// moment.
class Loop {
 public:
  Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    // gettid() has to be called on the loop's own thread, so it goes through the loop like any
    // other task. The constructor therefore returns only once the thread is running and its id is
    // known.
    tid_ = run(currentThread());
  }
  // CPU time of the loop's thread so far.
  double cpuSeconds() const { return threadCpuSeconds(tid_); }
  ~Loop() {
    // Dropping the guard alone would not end run() while an accept or a read is still pending, so
    // the context is stopped as well before the join.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  std::future<T> start(Task<T> task) {
    // The body runs on the loop's thread. An exception that leaves the task is stored in the
    // future and thrown again by get() on the waiting thread.
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(Task<T> task) {
    // Blocks the caller until the task ends, so it must not be called from the loop's own thread,
    // which would then wait for itself.
    return start(std::move(task)).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  pid_t tid_ = 0;
};

// Handles that one thread publishes and the driver waits for, by key.
template <class T>
class Board {
 public:
  // Putting a key that is still on the board replaces the old value; values do not queue up.
  void put(const std::string& key, T value) {
    {
      std::lock_guard lock(mutex_);
      items_[key] = std::move(value);
    }
    // Waiters for different keys share one condition variable, so all are woken and each checks
    // for its own key.
    changed_.notify_all();
  }
  T take(const std::string& key) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so a value that was put earlier is found at
    // once. After 60 seconds the process exits, which also runs the atexit handler that interrupts
    // the client.
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return items_.count(key); })) {
      std::fprintf(stderr, "bench: gave up waiting for %s\n", key.c_str());
      std::exit(1);
    }
    T value = std::move(items_[key]);
    // Taking removes the entry, so one put satisfies one take and the next take of this key waits
    // for a new put.
    items_.erase(key);
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, T> items_;
};

// ---- The tunnel server side ----

struct ServerSide {
  // The acceptor is only tied to the loop here; opening, binding and listening happen in benchMain
  // before the accept coroutine starts.
  explicit ServerSide(asio::any_io_executor executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  // Written by serveUpgrade and used by announce, both of which run on the server loop, so it
  // needs no lock.
  std::shared_ptr<Ws> control;  // the latest control connection
  Board<std::shared_ptr<Ws>> data;
  Board<bool> controls;  // "control" once the open request has come
};

// Beast handles pings and close frames only while a read is in progress, so this keeps one going
// for the life of the connection. The messages themselves are dropped, and the first error ends
// the coroutine.
Task<void> readControl(std::shared_ptr<Ws> ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kAwait);
    if (ec) co_return;
    // Without this each message would be appended to the ones before it and the buffer would grow.
    buffer.consume(n);
  }
}

Task<void> serveUpgrade(ServerSide* side, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  // The upgrade request is read as plain HTTP first, because its target decides below whether this
  // is the control connection or the data connection of a stream.
  auto [ec, n] = co_await http::async_read(socket, buffer, request, kAwait);
  if (ec) co_return;
  auto ws = std::make_shared<Ws>(std::move(socket));
  ws->binary(true);
  // Each write goes out as one frame, so the chunk size given to wsSend is also the frame size the
  // client sees.
  ws->auto_fragment(false);
  // Zero lifts the limit on the size of an incoming message, which would otherwise end the read of
  // a large one with an error.
  ws->read_message_max(0);
  std::tie(ec) = co_await ws->async_accept(request, kAwait);
  if (ec) co_return;
  std::string target(request.target());
  if (target == "/_control") {
    beast::flat_buffer open;
    // The client's opening message is awaited but not looked at: whatever it asks for, the answer
    // is the same ready message.
    std::tie(ec, n) = co_await ws->async_read(open, kAwait);
    if (ec) co_return;
    // The control messages are JSON text. The setting stays with the connection, so announce
    // relies on it too.
    ws->text(true);
    std::string ready = "{\"op\":\"ready\",\"url\":\"https://bench.example\"}";
    std::tie(ec, n) = co_await ws->async_write(asio::buffer(ready), kAwait);
    if (ec) co_return;
    // Set before the board is told, because the driver may announce a stream as soon as its take
    // returns, and announce dereferences this pointer.
    side->control = ws;
    side->controls.put("control", true);
    co_await readControl(ws);
  } else if (target.starts_with("/_data/")) {
    // The prefix is 7 characters long, so "/_data/s12" is published under "s12", the id that was
    // announced. No read is started here; the driver starts one when it needs it.
    side->data.put(target.substr(7), ws);
  }
}

// Each connection gets a coroutine of its own, so a slow upgrade does not hold up the next accept.
// The loop ends at the first failed accept.
Task<void> acceptServer(ServerSide* side) {
  for (;;) {
    auto [ec, socket] = co_await side->acceptor.async_accept(kAwait);
    if (ec) co_return;
    // Small messages leave at once instead of waiting for earlier data to be acknowledged, which
    // would show up in the latency figure.
    socket.set_option(tcp::no_delay(true));
    spawn(side->acceptor.get_executor(), serveUpgrade(side, std::move(socket)));
  }
}

// Announces a stream; returns the time the message was handed to the socket.
Task<Clock::time_point> announce(ServerSide* side, std::string id) {
  // The preface is what ties the two ends together: for id "s7" it encodes "s7" and a newline,
  // which serveLocal expects as the first line on the local connection. The ids hold only a letter
  // and digits, so they go into the JSON without escaping.
  std::string preface = base64Encode(id + "\n");
  std::string text = "{\"op\":\"stream\",\"id\":\"" + id + "\",\"preface\":\"" + preface + "\"}";
  // Taken before the write, so the latency includes the send itself as well as the client's work.
  Clock::time_point sent = Clock::now();
  // A WebSocket allows one write at a time. That holds because the driver runs each announcement
  // to its end before the next. The result is not looked at: a lost announcement shows as a
  // timeout on the board.
  co_await side->control->async_write(asio::buffer(text), kAwait);
  co_return sent;
}

// Visitor bytes in, as binary messages of `chunk` bytes; gives the start time.
Task<Clock::time_point> wsSend(std::shared_ptr<Ws> ws, std::uint64_t total, std::size_t chunk) {
  std::vector<char> bytes(chunk, 'v');
  // Read after the buffer has been allocated and filled, so that this work is not part of the
  // measured time.
  Clock::time_point start = Clock::now();
  ws->binary(true);
  for (std::uint64_t sent = 0; sent < total;) {
    // The last message carries what is left: for a total of 100,000 and a chunk of 32,768 there
    // are three full messages and one of 1,696 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
    auto [ec, w] = co_await ws->async_write(asio::buffer(bytes.data(), n), kAwait);
    if (ec) break;
    sent += n;
  }
  co_return start;
}

// Reads message payloads until total bytes came; gives the end time.
Task<Clock::time_point> wsReceive(std::shared_ptr<Ws> ws, std::uint64_t total) {
  std::vector<char> buffer(256 * 1024);
  for (std::uint64_t got = 0; got < total;) {
    // Reads payload as it arrives, without collecting whole messages. Each read overwrites the
    // same buffer, so memory stays constant whatever the total.
    auto [ec, n] = co_await ws->async_read_some(asio::buffer(buffer), kAwait);
    // Counted before the error is checked, so bytes delivered together with an error are not lost
    // from the sum.
    got += n;
    if (ec) break;
  }
  co_return Clock::now();
}

// Closes the TCP socket under the WebSocket without a close frame, so the client sees the
// connection simply end. It is a coroutine so that the close runs on the loop that owns the
// socket.
Task<void> wsClose(std::shared_ptr<Ws> ws) {
  boost::system::error_code ignored;
  ws->next_layer().close(ignored);
  co_return;
}

// ---- The local services ----

struct LocalConn {
  // Unused on a TLS connection, where it stays an unopened socket. A non-null tls pointer is what
  // the methods below go by when they pick the stream.
  tcp::socket plain;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::string leftover;  // bytes that came with the preface line
  // For TLS this is the first decrypted byte, so the handshake lies before it.
  Clock::time_point firstByte;

  Task<std::pair<boost::system::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) {
    auto [ec, n] = tls ? co_await tls->async_read_some(buffer, kAwait)
                       : co_await plain.async_read_some(buffer, kAwait);
    co_return std::pair{ec, n};
  }
  Task<boost::system::error_code> write(asio::const_buffer buffer) {
    auto [ec, n] = tls ? co_await asio::async_write(*tls, buffer, kAwait)
                       : co_await asio::async_write(plain, buffer, kAwait);
    co_return ec;
  }
  // On TLS this closes the TCP socket directly and sends no TLS shutdown.
  void close() {
    boost::system::error_code ignored;
    (tls ? tls->lowest_layer() : plain).close(ignored);
  }
};

struct LocalSide {
  LocalSide(asio::any_io_executor executor, const test::TestCertificate& cert)
      : plain(executor), secure(executor), tlsContext(ssl::context::tls_server) {
    // Certificate and key are loaded from memory. The client accepts this certificate because
    // benchMain writes the same one to its trust file.
    tlsContext.use_certificate_chain(asio::buffer(cert.certPem));
    tlsContext.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
  }
  tcp::acceptor plain;
  tcp::acceptor secure;
  ssl::context tlsContext;
  Board<std::shared_ptr<LocalConn>> conns;  // by the stream id the preface carried
};

// Reads the preface line that names the stream, then publishes the connection.
Task<void> serveLocal(LocalSide* side, std::shared_ptr<LocalConn> conn) {
  // The handshake belongs to this connection's coroutine and not to the accept loop, so other
  // connections can be accepted meanwhile. If it fails, the connection is dropped unpublished.
  if (conn->tls) {
    auto [ec] = co_await conn->tls->async_handshake(ssl::stream_base::server, kAwait);
    if (ec) co_return;
  }
  std::string line;
  char buffer[4096];
  bool first = true;
  for (;;) {
    auto [ec, n] = co_await conn->readSome(asio::buffer(buffer));
    if (first && n > 0) {
      conn->firstByte = Clock::now();
      first = false;
    }
    // The received bytes are used before the error is examined, so a preface that arrives together
    // with the end of the connection still counts.
    line.append(buffer, n);
    if (auto end = line.find('\n'); end != std::string::npos) {
      // One read can bring more than the line: "s7\nvvv" gives the id "s7" and the leftover "vvv".
      // It is stored before the connection is published, because the driver may start receiving
      // right after its take.
      conn->leftover = line.substr(end + 1);
      side->conns.put(line.substr(0, end), conn);
      co_return;
    }
    // A connection that ends before its newline is never published, and the driver's take for that
    // id runs into its timeout.
    if (ec) co_return;
  }
}

Task<void> acceptLocal(LocalSide* side, bool tls) {
  tcp::acceptor& acceptor = tls ? side->secure : side->plain;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto conn =
        std::make_shared<LocalConn>(LocalConn{tcp::socket(acceptor.get_executor()), nullptr});
    if (tls) {
      // The TLS stream is built on the shared context, so the LocalSide has to outlive its
      // connections.
      conn->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), side->tlsContext);
    } else {
      conn->plain = std::move(socket);
    }
    spawn(acceptor.get_executor(), serveLocal(side, conn));
  }
}

Task<Clock::time_point> localReceive(std::shared_ptr<LocalConn> conn, std::uint64_t total) {
  std::vector<char> buffer(256 * 1024);
  // Bytes that came with the preface already belong to the payload, so they count first; if they
  // cover the total, nothing is read. Clearing them keeps a later run on the same stream from
  // counting them again.
  std::uint64_t got = conn->leftover.size();
  conn->leftover.clear();
  while (got < total) {
    auto [ec, n] = co_await conn->readSome(asio::buffer(buffer));
    got += n;
    if (ec) break;
  }
  co_return Clock::now();
}

Task<Clock::time_point> localSend(std::shared_ptr<LocalConn> conn, std::uint64_t total,
                                  std::size_t chunk) {
  std::vector<char> bytes(chunk, 'l');
  Clock::time_point start = Clock::now();
  for (std::uint64_t sent = 0; sent < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
    // write() gives an error code, which is true in this condition when it stands for a failure.
    if (co_await conn->write(asio::buffer(bytes.data(), n))) break;
    sent += n;
  }
  co_return start;
}

// Waits until the client has ended the stream on the local side.
Task<void> localWaitEnd(std::shared_ptr<LocalConn> conn) {
  char buffer[4096];
  for (;;) {
    // The end of the stream arrives as an error code as well, so this loop discards data until the
    // connection ends in whichever way, and only then closes its own side.
    auto [ec, n] = co_await conn->readSome(asio::buffer(buffer));
    if (ec) break;
  }
  conn->close();
}

// ---- Direct loopback copy, the reference ----

using SocketPtr = std::shared_ptr<tcp::socket>;

// The acceptor is held by reference across the wait, so the caller keeps it alive until the result
// has been collected.
Task<SocketPtr> acceptOne(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kAwait);
  co_return std::make_shared<tcp::socket>(std::move(socket));
}
Task<SocketPtr> connectTo(tcp::endpoint endpoint) {
  // The socket is created on the executor of the loop that runs this coroutine, so its later
  // operations belong to that loop.
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  co_await socket->async_connect(endpoint, kAwait);
  co_return socket;
}
Task<void> closeSocket(SocketPtr socket) {
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return;
}
Task<Clock::time_point> rawSend(SocketPtr socket, std::uint64_t total, std::size_t chunk) {
  std::vector<char> bytes(chunk, 'd');
  Clock::time_point start = Clock::now();
  for (std::uint64_t sent = 0; sent < total;) {
    // The chunks and the 256 KiB receive buffer match those of the local service, so the reference
    // copy differs from a relayed one by the path and not by the size of its calls at that end.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
    auto [ec, w] = co_await asio::async_write(*socket, asio::buffer(bytes.data(), n), kAwait);
    if (ec) break;
    sent += n;
  }
  co_return start;
}
Task<Clock::time_point> rawReceive(SocketPtr socket, std::uint64_t total) {
  std::vector<char> buffer(256 * 1024);
  for (std::uint64_t got = 0; got < total;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kAwait);
    got += n;
    if (ec) break;
  }
  co_return Clock::now();
}

// ---- The program under test ----

// utime + stime of a /proc stat file, in seconds.
double statCpuSeconds(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The second field is the process name in parentheses and may itself contain spaces or
  // parentheses, so counting starts after the last ")". Skipping that and one space makes the
  // first token field 3, which is why i starts at 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // The fields count clock ticks: with 100 ticks per second, 200 user and 50 system ticks give 2.5
  // seconds. Differences shorter than a tick are not visible.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The task directory gives the figure of a single thread, so the two loops can be told apart
// although they share a process.
double threadCpuSeconds(pid_t tid) {
  return statCpuSeconds("/proc/self/task/" + std::to_string(tid) + "/stat");
}

struct ProcStats {
  double cpuSeconds = 0;
  long rssKiB = 0;
};

ProcStats procStats(pid_t pid) {
  ProcStats stats;
  stats.cpuSeconds = statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:   5120 kB": stol skips the blanks and stops at the unit. Without
    // such a line the field stays 0.
    if (line.rfind("VmRSS:", 0) == 0) stats.rssKiB = std::stol(line.substr(6));
  }
  return stats;
}

// The running program, stopped however the bench ends.
pid_t runningClient = 0;
// Runs from atexit, also after a failed wait on a Board. The check matters because kill with pid 0
// would signal the bench's whole process group.
void stopClient() {
  if (runningClient > 0) kill(runningClient, SIGINT);
}

class Client {
 public:
  Client(const std::string& program, const std::string& target, const std::string& workDir,
         const std::string& trustFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // An inherited value is left out so that the entry added below is the only one the program
      // can find.
      if (std::string_view(*e).starts_with("SSL_CERT_FILE=")) continue;
      env.emplace_back(*e);
    }
    env.push_back("VEXLIN_TOKEN=bench-token");
    env.push_back("VEXLIN_CONFIG=" + workDir + "/config.yml");
    env.push_back("SSL_CERT_FILE=" + trustFile);
    // The pointers refer into the strings of env, so they are collected only after the last string
    // was added; growing the vector later could move the strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string log = workDir + "/client.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error are opened separately on the same file. O_APPEND puts each write
    // at its end, so neither overwrites the other and a second client adds to the log of the
    // first.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The bench's own sockets are not the program's.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> args = {program, "http", target};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      std::perror("bench: starting the program");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    runningClient = pid_;
  }
  ~Client() {
    // Cleared before the child is reaped: afterwards its pid may belong to another process, which
    // the exit handler must not signal.
    runningClient = 0;
    kill(pid_, SIGINT);
    int status = 0;
    // Waits for the program to exit, so the next client starts only after this one is gone.
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  ProcStats stats() const { return procStats(pid_); }

 private:
  pid_t pid_ = 0;
};

// ---- The driver ----

void row(const char* what, const std::string& value) {
  std::printf("  %-58s %s\n", what, value.c_str());
}
std::string fmt(const char* format, double a) {
  char buf[128];
  // snprintf cuts output that does not fit. The format has to hold one conversion for a double,
  // which the compiler cannot check through this wrapper.
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}
std::string fmt2(const char* format, double a, double b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

std::string fmt3(const char* format, double a, double b, double c) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// The order of the members is the order of construction: the loops come before the two sides that
// take their executors, and the certificate before the LocalSide that loads it.
struct Bench {
  Loop serverLoop;
  Loop localLoop;
  ServerSide server{serverLoop.executor()};
  test::TestCertificate cert = test::makeSelfSignedCertificate();
  LocalSide local{localLoop.executor(), cert};
  std::string workDir;
  std::string trustFile;
  std::string program;
  // Counts on across clients and is never reset, so an id never repeats and no board entry can be
  // mistaken for an older stream's.
  std::uint64_t nextId = 1;
  pid_t clientPid = 0;
  std::string busy;  // of the last relay()

  struct Stream {
    std::string id;
    std::shared_ptr<Ws> ws;
    std::shared_ptr<LocalConn> conn;
    Clock::duration latency;  // "stream" message to the first byte at the local service
  };

  Stream open() {
    std::string id = "s" + std::to_string(nextId++);
    Clock::time_point sent = serverLoop.run(announce(&server, id));
    // The client may open its two connections in either order: whichever is published first stays
    // on its board until it is taken. Both times come from the same steady clock, so they can be
    // subtracted across threads.
    Stream s{id, server.data.take(id), local.conns.take(id), {}};
    s.latency = s.conn->firstByte - sent;
    return s;
  }
  // Announces every stream before waiting for the first, so the client has many to open at once.
  // The latency is left at zero, since it would mostly measure the queue.
  std::vector<Stream> openMany(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back("s" + std::to_string(nextId++));
      serverLoop.run(announce(&server, ids.back()));
    }
    std::vector<Stream> streams;
    for (auto& id : ids)
      streams.push_back(Stream{id, server.data.take(id), local.conns.take(id), {}});
    return streams;
  }
  void close(Stream& s) {
    // The wait on the local side starts before the data socket is closed. When it ends, the client
    // has carried the close through to the local service, so streams closed this way do not
    // overlap the next measurement.
    auto ended = localLoop.start(localWaitEnd(s.conn));
    serverLoop.run(wsClose(s.ws));
    ended.get();
  }
  // A small request and answer, as a visitor's first exchange.
  void exchange(std::vector<Stream>& streams) {
    // Two phases: the 200-byte requests arrive on all streams before the first 500-byte answer is
    // sent. Within a phase the streams run side by side.
    std::vector<std::future<Clock::time_point>> pending;
    for (auto& s : streams) {
      pending.push_back(serverLoop.start(wsSend(s.ws, 200, 200)));
      pending.push_back(localLoop.start(localReceive(s.conn, 200)));
    }
    for (auto& f : pending) f.get();
    pending.clear();
    for (auto& s : streams) {
      pending.push_back(localLoop.start(localSend(s.conn, 500, 500)));
      pending.push_back(serverLoop.start(wsReceive(s.ws, 500)));
    }
    for (auto& f : pending) f.get();
  }

  // Throughput in MiB/s of total bytes per stream over all streams, one direction.
  double relay(std::vector<Stream>& streams, std::uint64_t perStream, bool toLocal) {
    std::vector<std::future<Clock::time_point>> starts, ends;
    for (auto& s : streams) {
      if (toLocal) {
        // The receiver is started before the sender. Both sides are given the same total, so a run
        // leaves no bytes behind that the next one on this stream would count.
        ends.push_back(localLoop.start(localReceive(s.conn, perStream)));
        starts.push_back(serverLoop.start(wsSend(s.ws, perStream, 32768)));
      } else {
        ends.push_back(serverLoop.start(wsReceive(s.ws, perStream)));
        starts.push_back(localLoop.start(localSend(s.conn, perStream, 65536)));
      }
    }
    double serverCpu = serverLoop.cpuSeconds(), localCpu = localLoop.cpuSeconds();
    double clientCpu = procStats(clientPid).cpuSeconds;
    // The span runs from the earliest start to the latest end. Two streams of 64 MiB that start at
    // 0.0 and 0.1 s and end at 2.0 and 2.1 s give 128 MiB in 2.1 s, about 61 MiB/s.
    Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
    for (auto& f : starts) first = std::min(first, f.get());
    for (auto& f : ends) last = std::max(last, f.get());
    double seconds = std::chrono::duration<double>(last - first).count();
    // How busy each stage was: the bench's two threads must not be what limits the figure.
    busy = fmt3("busy: server %3.0f %%, client %3.0f %%, local %3.0f %%",
                100 * (serverLoop.cpuSeconds() - serverCpu) / seconds,
                100 * (procStats(clientPid).cpuSeconds - clientCpu) / seconds,
                100 * (localLoop.cpuSeconds() - localCpu) / seconds);
    return static_cast<double>(perStream * streams.size()) / kMiB / seconds;
  }

  double directCopy(std::uint64_t total) {
    // Port 0 lets the system choose a free port, which the writer then reads from
    // local_endpoint().
    tcp::acceptor acceptor(serverLoop.executor(),
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The accept has to be started without waiting: its future becomes ready only after the
    // connect on the next line.
    auto accepted = serverLoop.start(acceptOne(acceptor));
    SocketPtr writer = localLoop.run(connectTo(acceptor.local_endpoint()));
    SocketPtr reader = accepted.get();
    writer->set_option(tcp::no_delay(true));
    reader->set_option(tcp::no_delay(true));
    // Reader and writer use the same two loop threads as a relayed run, so the ratio between the
    // two figures reflects the relay in between.
    auto end = serverLoop.start(rawReceive(reader, total));
    auto start = localLoop.start(rawSend(writer, total, 65536));
    double seconds = std::chrono::duration<double>(end.get() - start.get()).count();
    serverLoop.run(closeSocket(reader));
    localLoop.run(closeSocket(writer));
    return static_cast<double>(total) / kMiB / seconds;
  }

  std::unique_ptr<Client> startClient(const std::string& target) {
    auto client = std::make_unique<Client>(program, target, workDir, trustFile);
    clientPid = client->pid();
    // Returns once the client has its ready message and the control pointer is set, which open()
    // depends on. The take empties the entry, so the second client has to connect for itself.
    server.controls.take("control");
    return client;
  }
};

int benchMain(int argc, char** argv) {
  // Line buffering shows each row as it is measured, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::uint16_t port = 0;
  std::string program;
  std::uint64_t oneStreamBytes = 1024 * kMiB;
  // Options are read in pairs. Unknown names are skipped, and so is a last name without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    if (flag == "--client") program = argv[i + 1];
    if (flag == "--mib") oneStreamBytes = std::stoull(argv[i + 1]) * kMiB;
  }
  if (port == 0 || program.empty()) {
    std::fprintf(stderr, "usage: vexlin_bench --port PORT --client PATH [--mib N]\n");
    return 2;
  }
  std::atexit(stopClient);
  // With 5,000 idle streams the bench alone holds two sockets for each, about 10,000 descriptors.
  // The client is started later and inherits the limit.
  rlimit files{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &files);
  // Writing to a connection the other end has closed then gives an error code instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  Bench b;
  b.program = program;
  char dir[] = "/tmp/vexlin-bench-XXXXXX";
  b.workDir = mkdtemp(dir);
  b.trustFile = b.workDir + "/trust.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // client is started with it.
  std::ofstream(b.trustFile) << b.cert.certPem;

  auto listen = [](tcp::acceptor& acceptor, std::uint16_t port) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol());
    // Lets the fixed port be bound again while connections of an earlier run are still in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(4096);
  };
  // Set up before the loops touch the acceptors.
  listen(b.server.acceptor, port);
  listen(b.local.plain, 0);
  listen(b.local.secure, 0);
  spawn(b.serverLoop.executor(), acceptServer(&b.server));
  spawn(b.localLoop.executor(), acceptLocal(&b.local, false));
  spawn(b.localLoop.executor(), acceptLocal(&b.local, true));
  std::uint16_t plainPort = b.local.plain.local_endpoint().port();
  std::uint16_t tlsPort = b.local.secure.local_endpoint().port();

  std::printf("vexlin relay benchmark: %ld cores, %llu MiB per single-stream run\n",
              sysconf(_SC_NPROCESSORS_ONLN),
              static_cast<unsigned long long>(oneStreamBytes / kMiB));

  // (a) one stream, each direction, against the direct copy.
  double direct = b.directCopy(oneStreamBytes);
  std::printf("\n(a) one stream, MiB/s (ratio to a direct loopback TCP copy of %.0f MiB/s)\n",
              direct);
  double cpuSeconds = 0, relayedGiB = 0;
  // The plain pass comes first and also runs sections (b) to (e) on its client; the TLS pass only
  // repeats (a). Each client is stopped at the end of its pass.
  for (bool tls : {false, true}) {
    auto client = b.startClient(tls ? "https://localhost:" + std::to_string(tlsPort)
                                    : std::to_string(plainPort));
    std::vector<Bench::Stream> one;
    one.push_back(b.open());
    // Taken after the stream is open, so starting the program and connecting are not charged to
    // the relayed bytes.
    ProcStats before = client->stats();
    double down = b.relay(one, oneStreamBytes, true);
    std::string downBusy = b.busy;
    double up = b.relay(one, oneStreamBytes, false);
    std::string upBusy = b.busy;
    ProcStats after = client->stats();
    if (!tls) {
      cpuSeconds += after.cpuSeconds - before.cpuSeconds;
      // Twice because the bytes went once in each direction: 1,024 MiB per run count as 2 GiB.
      relayedGiB += 2.0 * static_cast<double>(oneStreamBytes) / (1024.0 * kMiB);
    }
    const char* kind = tls ? "https local target" : "plain local target";
    row((std::string(kind) + ", server -> local").c_str(),
        fmt2("%8.0f MiB/s  %5.0f %%", down, 100 * down / direct));
    row("", downBusy);
    row((std::string(kind) + ", local -> server").c_str(),
        fmt2("%8.0f MiB/s  %5.0f %%", up, 100 * up / direct));
    row("", upBusy);
    row((std::string(kind) + ", client CPU s per GiB").c_str(),
        fmt("%8.2f", (after.cpuSeconds - before.cpuSeconds) /
                         (2.0 * static_cast<double>(oneStreamBytes) / (1024.0 * kMiB))));
    b.close(one[0]);

    if (!tls) {
      // (b) 64 streams at once.
      std::printf("\n(b) 64 concurrent streams, aggregate\n");
      auto many = b.openMany(64);
      // The single-stream amount is divided among the streams: 1,024 MiB gives 16 MiB each. At
      // least 1 MiB is kept, so with --mib 32 each stream moves 1 MiB and not half of one.
      std::uint64_t each = std::max<std::uint64_t>(oneStreamBytes / 64, kMiB);
      ProcStats before64 = client->stats();
      double down64 = b.relay(many, each, true);
      std::string downBusy64 = b.busy;
      double up64 = b.relay(many, each, false);
      std::string upBusy64 = b.busy;
      ProcStats after64 = client->stats();
      cpuSeconds += after64.cpuSeconds - before64.cpuSeconds;
      relayedGiB += 2.0 * static_cast<double>(each * 64) / (1024.0 * kMiB);
      row("server -> local", fmt2("%8.0f MiB/s  %5.0f %%", down64, 100 * down64 / direct));
      row("", downBusy64);
      row("local -> server", fmt2("%8.0f MiB/s  %5.0f %%", up64, 100 * up64 / direct));
      row("", upBusy64);
      for (auto& s : many) b.close(s);

      std::printf("\n(c) client CPU per GiB relayed (plain, (a) and (b) together)\n");
      row("CPU seconds per GiB", fmt("%8.2f", cpuSeconds / relayedGiB));

      // (e) latency from "stream" to the first byte at the local service.
      std::vector<double> micros;
      // Each stream is closed before the next is opened, so the samples show the delay of an
      // otherwise idle client.
      for (int i = 0; i < 500; ++i) {
        Bench::Stream s = b.open();
        micros.push_back(std::chrono::duration<double, std::micro>(s.latency).count());
        b.close(s);
      }
      std::sort(micros.begin(), micros.end());
      std::printf("\n(e) \"stream\" message to first byte at the local service (500 streams)\n");
      row("median", fmt("%8.0f us", micros[micros.size() / 2]));
      // With 500 sorted samples the index is 495, so 495 of them come before the printed value.
      row("99th percentile", fmt("%8.0f us", micros[micros.size() * 99 / 100]));

      // Many short streams in sequence: resident memory must not grow.
      std::printf("\n    10,000 streams opened, used and closed in sequence\n");
      long rssBefore = client->stats().rssKiB;
      long rssAt1000 = 0;
      for (int i = 1; i <= 10000; ++i) {
        std::vector<Bench::Stream> one;
        one.push_back(b.open());
        b.exchange(one);
        b.close(one[0]);
        // Growth is judged from here and not from the start, because the first streams may still
        // fill caches and pools that later ones reuse.
        if (i == 1000) rssAt1000 = client->stats().rssKiB;
      }
      long rssAfter = client->stats().rssKiB;
      row("before", fmt("%8.0f KiB", static_cast<double>(rssBefore)));
      row("after 1,000", fmt("%8.0f KiB", static_cast<double>(rssAt1000)));
      row("after 10,000", fmt2("%8.0f KiB  (%+.0f KiB since 1,000)", static_cast<double>(rssAfter),
                               static_cast<double>(rssAfter - rssAt1000)));
      // (d) idle streams.
      std::printf("\n(d) client resident memory with idle open streams\n");
      long base = client->stats().rssKiB;
      row("no stream", fmt("%8.0f KiB", static_cast<double>(base)));
      std::vector<Bench::Stream> idle;
      // The targets are cumulative: streams stay open from one step to the next, so 999 and then
      // 4,000 are added.
      for (std::size_t target : {1, 1000, 5000}) {
        while (idle.size() < target) {
          // Batches bound how many connections are being set up at once: 999 streams are opened as
          // three batches of 250 and one of 249.
          std::size_t batch = std::min<std::size_t>(250, target - idle.size());
          auto more = b.openMany(batch);
          // Each stream carries a request and an answer before it falls idle, so memory that is
          // only claimed on first use is part of the figure.
          b.exchange(more);
          for (auto& s : more) idle.push_back(std::move(s));
        }
        // The share of a stream is the growth over the base: from 10,000 to 40,000 KiB with 1,000
        // streams is 30.0 KiB each.
        long rss = client->stats().rssKiB;
        row((std::to_string(target) + " idle streams").c_str(),
            fmt2("%8.0f KiB  (%.1f KiB per stream)", static_cast<double>(rss),
                 static_cast<double>(rss - base) / static_cast<double>(target)));
      }
      for (auto& s : idle) b.close(s);
      idle.clear();
      row("after closing them all", fmt("%8.0f KiB", static_cast<double>(client->stats().rssKiB)));

      std::printf("\n(a) continued\n");
    }
  }
  // The work directory is not removed, so the log can still be read after the run.
  std::printf("\nclient log: %s/client.log\n", b.workDir.c_str());
  return 0;
}

}  // namespace
}  // namespace vexlin::bench

int main(int argc, char** argv) { return vexlin::bench::benchMain(argc, argv); }
