// What GET /metrics costs the visitors of a busy vexlin-server: the time an http visitor waits for
// its answer through a tunnel, without scrapes and with scrapers asking for the page over and
// over, and the server's memory while scrapers that never read hold their connections. The
// server runs as a child on loopback with thousands of open tunnels; this program plays their
// client, the visitor and the scrapers (bench/metrics, bench/README.md).
//
//   vexlin_metrics_bench --server PATH [--tunnels 3000] [--scrapers 8] [--idle-scrapers 200]
//                        [--seconds 10] [--port 29810] [--metrics-port 29811]
//                        [--server-cores LIST --bench-cores LIST]  (e.g. 3 and 4: each its own)

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Compares visitor latency on a loaded server with and without metrics scrapes. A visitor's
// request makes the server send a "stream" message on the first tunnel's control connection; the
// reader thread of TunnelClient queues the id, and a worker opens the matching data connection and
// writes the fixed answer that visit() waits for. main runs the phases in turn on one server
// process: a warm-up, a quiet run, a run beside Scrapers, then scrapers that never read. The
// tunnels have to be open before the first visit and stay open until the last phase is over.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// Used on both ends: ServerChild gives it to the server in the environment and upgrade() sends it
// as the bearer token, so the two always agree.
constexpr char kToken[] = "bench-token";
// What the tunnel's client answers every visitor with.
constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Args {
  std::string server;
  // Also passed to the server as its limit per account, since all tunnels are opened with the same
  // token.
  int tunnels = 3000;
  int scrapers = 8;
  int idleScrapers = 200;
  double seconds = 10;
  std::uint16_t port = 29810;
  std::uint16_t metricsPort = 29811;
  std::string serverCores;  // empty: the server shares this program's cores
  std::string benchCores;
};

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pins the calling thread (and what it starts later) to the cores of a list such as "3" or
// "2,3"; nothing for an empty list.
void pinTo(const std::string& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  // For "2,3" the first round takes "2" and moves to index 2, the second finds no comma and takes
  // "3" up to the end. Anything that is not a number makes stoi throw.
  while (at < cores.size()) {
    std::size_t comma = cores.find(',', at);
    if (comma == std::string::npos) comma = cores.size();
    CPU_SET(std::stoi(cores.substr(at, comma - at)), &set);
    at = comma + 1;
  }
  // Pid 0 means the calling thread. Threads and processes it creates afterwards inherit the mask;
  // those already running keep theirs.
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(1);
  }
}

// Gives -1 when the file has no such line or cannot be read, for example because the process is
// gone.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The server as a child whose output goes to a log file; killed when this goes away.
class ServerChild {
 public:
  ServerChild(const Args& args, const std::string& dir) {
    std::vector<std::string> argv = {args.server,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(args.port),
                                     "--metrics",
                                     "127.0.0.1:" + std::to_string(args.metricsPort),
                                     "--max-tunnels-per-account",
                                     std::to_string(args.tunnels),
                                     "--state",
                                     dir + "/state.db"};
    // These pointers refer into the strings of argv, which must not change until the spawn is
    // done.
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string tokens = std::string("VEXLIN_SERVER_TOKENS=") + kToken + " bench@localhost";
    std::vector<char*> env;
    // An inherited token list is left out so that the one added below is the only one. The kept
    // entries point straight into this process's environment and are not copied.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VEXLIN_SERVER_TOKENS=", 21) != 0) env.push_back(*e);
    env.push_back(tokens.data());
    env.push_back(nullptr);
    std::string log = dir + "/server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error shares the open file of standard output, so both keep one common position in
    // the log. File actions run in the order they were added, so descriptor 1 is already the log
    // here.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A spawned process takes over the mask of the thread that starts it. This thread therefore
    // moves to the server's cores for the spawn and to its own right after, before it creates any
    // threads.
    pinTo(args.serverCores);  // the child keeps the mask it is started with
    int failed = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    pinTo(args.benchCores);
    if (failed != 0) {
      // posix_spawn returns the error number instead of setting errno, so the text is made from
      // the return value.
      std::fprintf(stderr, "cannot start %s: %s\n", cargv[0], std::strerror(failed));
      std::exit(1);
    }
  }
  ~ServerChild() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until the port takes connections.
bool waitListening(std::uint16_t port) {
  asio::io_context io;
  // Up to 500 tries with 10 ms between them, so about 5 seconds when connections are refused at
  // once. Each try uses a new socket, which is closed again as soon as the answer is known.
  for (int i = 0; i < 500; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(loopback(port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Connects and upgrades synchronously. A refused connection or upgrade throws, which ends the run
// when a tunnel is being opened and is caught per stream in answerStreams.
void upgrade(Ws& ws, std::uint16_t port, const std::string& path) {
  ws.next_layer().connect(loopback(port));
  // The decorator edits the upgrade request while the handshake builds it, so it has to be set
  // before the handshake.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
    r.set(beast::http::field::authorization, std::string("Bearer ") + kToken);
  }));
  ws.handshake("127.0.0.1", path);
}

// The tunnels' client: every control connection is read on one thread (pings are answered
// there), and the streams of the first tunnel are answered by a few threads of their own.
class TunnelClient {
 public:
  explicit TunnelClient(const Args& args) : args_(args) {}
  // stop() may already have been called by then. A second call does nothing further: the worker
  // list is empty and the reader no longer joinable.
  ~TunnelClient() { stop(); }

  // Opens the tunnels; gives the Host of the first one.
  std::string open() {
    std::string host;
    for (int i = 0; i < args_.tunnels; ++i) {
      // Kept behind a pointer so that its address stays the same while the vector grows; the
      // pending reads hold that address.
      auto c = std::make_unique<Control>(io_);
      upgrade(c->ws, args_.port, "/_control");
      c->ws.text(true);
      // Labels of about the length of a dashboard's address, for a page of about 1.6 MB.
      std::string request = R"({"endpoint":"https://dashboards.example.net/bench/endpoint-)" +
                            std::to_string(i % 100) + R"(","name":"","op":"open","type":"http"})";
      c->ws.write(asio::buffer(request));
      // Waits for the server's answer, so a tunnel is fully open before the next one is requested.
      c->ws.read(c->buffer);
      auto ready = boost::json::parse(beast::buffers_to_string(c->buffer.data())).as_object();
      c->buffer.consume(c->buffer.size());
      if (i == 0) {
        std::string url(ready.at("url").as_string());
        host = url.substr(url.find("://") + 3);
        host = host.substr(0, host.find('/'));
      }
      controls_.push_back(std::move(c));
    }
    // Asynchronous reading starts only now, because a WebSocket allows one read at a time and the
    // loop above reads synchronously. Only the first tunnel looks at its messages, since all
    // visitors are sent to its host.
    for (std::size_t i = 0; i < controls_.size(); ++i) readNext(controls_[i].get(), i == 0);
    // Started after the reads were issued: without pending work run() would return at once and the
    // connections would go unread.
    reader_ = std::thread([this] { io_.run(); });
    for (int i = 0; i < 4; ++i) answerers_.emplace_back([this] { answerStreams(); });
    return host;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that a worker cannot miss it between testing its condition and going
      // to sleep.
      stopping_ = true;
    }
    ready_.notify_all();
    // A worker that is serving a stream finishes it first, while the control connections are still
    // being read.
    for (std::thread& t : answerers_) t.join();
    answerers_.clear();
    // The reads on the control connections are still pending, so run() would not return by itself.
    io_.stop();
    if (reader_.joinable()) reader_.join();
  }

 private:
  struct Control {
    explicit Control(asio::io_context& io) : ws(io) {}
    Ws ws;
    beast::flat_buffer buffer;
  };

  // Each completed read starts the next one, which keeps the connection served for as long as it
  // lives. An error ends the chain for this connection alone.
  void readNext(Control* c, bool streams) {
    c->ws.async_read(c->buffer, [this, c, streams](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      if (streams) {
        auto message = boost::json::parse(beast::buffers_to_string(c->buffer.data())).as_object();
        if (message.at("op").as_string() == "stream") {
          // The lock covers only the queue entry and its notification. One id needs one worker, so
          // one is woken.
          std::lock_guard lock(mutex_);
          ids_.emplace_back(message.at("id").as_string());
          ready_.notify_one();
        }
      }
      // Empties the buffer so that the next message is parsed alone and not appended to this one.
      c->buffer.consume(c->buffer.size());
      readNext(c, streams);
    });
  }

  // Opens the stream's data connection, writes the answer and closes it.
  void answerStreams() {
    // Each worker has a context of its own because its calls are all synchronous; the context is
    // never run.
    asio::io_context io;
    for (;;) {
      std::string id;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !ids_.empty(); });
        // Tested before the queue, so ids still waiting at shutdown are dropped.
        if (stopping_) return;
        id = std::move(ids_.front());
        ids_.pop_front();
      }
      // A failed stream is reported and the worker goes on to the next; an exception leaving the
      // thread would end the program.
      try {
        Ws data(io);
        upgrade(data, args_.port, "/_data/" + id);
        data.binary(true);
        // As a string the answer is sent without its terminating zero, which a buffer over the
        // array itself would include.
        data.write(asio::buffer(std::string(kAnswer)));
        // The server may end the connection without answering the close frame.
        boost::system::error_code ec;
        data.close(websocket::close_code::normal, ec);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "data connection: %s\n", e.what());
      }
    }
  }

  // A reference, so the Args given to the constructor must outlive this object.
  const Args& args_;
  // Declared before the connections, so it is destroyed after them; their sockets need it until
  // then.
  asio::io_context io_;
  std::vector<std::unique_ptr<Control>> controls_;
  std::thread reader_;
  std::vector<std::thread> answerers_;
  // Guards ids_ and stopping_, which the reader, the workers and the caller of stop() share.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> ids_;
  bool stopping_ = false;
};

// One visitor after the other (2 ms apart) for `seconds`: milliseconds from connecting until the
// whole answer came, sorted.
std::vector<double> visit(const Args& args, const std::string& host, double seconds) {
  asio::io_context io;
  std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const std::size_t answerBytes = std::strlen(kAnswer);
  std::vector<double> times;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // The time is checked between visitors only, so the last one may finish after the end. A slow
  // answer also delays the next visitor, so fewer visitors fit into the same time.
  while (Clock::now() < end) {
    auto start = Clock::now();
    tcp::socket s(io);
    s.connect(loopback(args.port));
    asio::write(s, asio::buffer(request));
    std::string answer(answerBytes, '\0');
    boost::system::error_code ec;
    // Reads exactly as many bytes as the answer has, so the time does not depend on when the
    // server closes the connection.
    asio::read(s, asio::buffer(answer), ec);
    // The answer has to match byte for byte. A single failure ends the benchmark, because times of
    // failed visits would distort the comparison.
    if (ec || answer != kAnswer) {
      std::fprintf(stderr, "visitor: %s\n", ec ? ec.message().c_str() : answer.c_str());
      std::exit(1);
    }
    times.push_back(msSince(start));
    s.close();
    // The pause lies outside the measured time, which was recorded above.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(times.begin(), times.end());
  return times;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Picks the nearest sample without interpolating: with 200 samples, p99 gives 197.01, plus 0.5
  // and cut to 197. The input has to be sorted in ascending order.
  auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void printVisitors(const char* what, const std::vector<double>& t) {
  std::printf("  %-34s %6zu visitors  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, t.size(),
              percentile(t, 50), percentile(t, 99), t.empty() ? 0.0 : t.back());
}

const char* kScrape = "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n";

// Scrapers asking for the page over and over, each reading it whole.
class Scrapers {
 public:
  explicit Scrapers(const Args& args) {
    for (int i = 0; i < args.scrapers; ++i) {
      threads_.emplace_back([this, port = args.metricsPort] {
        asio::io_context io;
        std::vector<char> buffer(256 * 1024);
        // The flag is looked at between scrapes, so finish() waits until each running one has been
        // read to its end.
        while (!stop_) {
          auto start = Clock::now();
          tcp::socket s(io);
          s.connect(loopback(port));
          asio::write(s, asio::buffer(kScrape, std::strlen(kScrape)));
          std::string head;
          std::size_t bytes = 0;
          boost::system::error_code ec;
          // Reads until the server closes the connection, which arrives as an error code; the
          // length of the page is not parsed.
          while (!ec) {
            std::size_t n = s.read_some(asio::buffer(buffer), ec);
            // The status prefix is 12 characters long and may come in pieces. After a first read
            // of 5 bytes the next adds up to 12 more, which is enough because only the beginning
            // is compared.
            if (head.size() < 12) head.append(buffer.data(), std::min<std::size_t>(n, 12));
            bytes += n;
          }
          double ms = msSince(start);
          // Taken after the scrape has been timed, so the threads do not wait for each other
          // during the measurement.
          std::lock_guard lock(mutex_);
          if (head.rfind("HTTP/1.1 200", 0) == 0) {
            times_.push_back(ms);
            bytes_ = bytes;
          } else {
            // Counts every answer that does not begin with status 200, an empty one included.
            ++refused_;
          }
        }
      });
    }
  }
  ~Scrapers() { finish(); }
  void finish() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    // Emptying the list lets the destructor call finish() again without joining a thread twice.
    threads_.clear();
  }
  void print() {
    // Works on the results without the lock, so finish() has to come first.
    std::sort(times_.begin(), times_.end());
    std::printf(
        "  scrapes answered 200: %zu (page %zu bytes with its head), p50 %.1f ms, "
        "max %.1f ms; refused: %zu\n",
        times_.size(), bytes_, percentile(times_, 50), times_.empty() ? 0.0 : times_.back(),
        refused_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<double> times_;
  std::size_t bytes_ = 0;
  std::size_t refused_ = 0;
};

// Scrapers that send their request and never read: the server's memory meanwhile.
void idleScrapers(const Args& args, pid_t server) {
  asio::io_context io;
  long before = rssKiB(server);
  // The sockets stay open until the function returns, so the server cannot drop a page because its
  // reader went away.
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < args.idleScrapers; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(loopback(args.metricsPort));
    asio::write(*s, asio::buffer(kScrape, std::strlen(kScrape)));
    sockets.push_back(std::move(s));
  }
  long peak = before;
  auto end = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < end) {
    // The peak is the highest of the samples taken every 20 ms; a shorter spike between two of
    // them can be missed.
    peak = std::max(peak, rssKiB(server));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  long after = rssKiB(server);
  std::size_t answered = 0, refused = 0, nothing = 0;
  for (auto& s : sockets) {
    char head[13] = {};
    // Looks at what has already arrived without waiting and without removing it. With no data yet
    // the call gives -1, which is counted under nothing, as is a connection closed without an
    // answer.
    ssize_t n = ::recv(s->native_handle(), head, 12, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 12 && std::strncmp(head, "HTTP/1.1 200", 12) == 0)
      ++answered;
    else if (n >= 12 && std::strncmp(head, "HTTP/1.1 503", 12) == 0)
      ++refused;
    else
      ++nothing;
  }
  std::printf(
      "  %d scrapers that never read, for 8 s: server RSS %ld KiB before, peak %ld KiB "
      "(+%ld), %ld KiB at the end\n",
      args.idleScrapers, before, peak, peak - before, after);
  std::printf("  their answers: %zu began a page, %zu refused (503), %zu nothing yet\n", answered,
              refused, nothing);
}

Args parseArgs(int argc, char** argv) {
  Args args;
  // Options come in pairs, and a last name without a value is ignored. An unknown name ends the
  // program with status 2, which the comma expression supplies after printing.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--server")
      args.server = value;
    else if (name == "--tunnels")
      args.tunnels = std::stoi(value);
    else if (name == "--scrapers")
      args.scrapers = std::stoi(value);
    else if (name == "--idle-scrapers")
      args.idleScrapers = std::stoi(value);
    else if (name == "--seconds")
      args.seconds = std::stod(value);
    else if (name == "--port")
      args.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (name == "--metrics-port")
      args.metricsPort = static_cast<std::uint16_t>(std::stoi(value));
    else if (name == "--server-cores")
      args.serverCores = value;
    else if (name == "--bench-cores")
      args.benchCores = value;
    else
      std::exit((std::fprintf(stderr, "unknown option %s\n", name.c_str()), 2));
  }
  if (args.server.empty()) std::exit((std::fprintf(stderr, "--server PATH is needed\n"), 2));
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit as far as the system allows. Each tunnel holds a descriptor here for the
  // whole run, and the server started below inherits the limit.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  char dirTemplate[] = "/tmp/vexlin-metrics-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  {
    // Declared before the client, so it is destroyed after it. The block ends before the directory
    // is removed, when the server no longer writes to it.
    ServerChild server(args, dir);
    if (!waitListening(args.port) || !waitListening(args.metricsPort)) {
      std::fprintf(stderr, "the server did not listen; its log is in %s\n", dir.c_str());
      // Returns without removing the directory, so the log named in the message can be read.
      return 1;
    }
    std::printf("vexlin metrics benchmark: %s, %u cores, %d tunnels\n", args.server.c_str(),
                std::thread::hardware_concurrency(), args.tunnels);
    auto start = Clock::now();
    TunnelClient client(args);
    std::string host = client.open();
    std::printf("  tunnels open after %.1f s; server RSS %ld KiB\n", msSince(start) / 1000,
                rssKiB(server.pid()));
    // The result is dropped: the first visits also pay for work that is done only once and would
    // raise the quiet figures.
    visit(args, host, 1);  // warm up

    auto quiet = visit(args, host, args.seconds);
    printVisitors("visitors, no scrapes", quiet);
    std::vector<double> scraped;
    {
      Scrapers scrapers(args);
      scraped = visit(args, host, args.seconds);
      // Stopped right after the visits and before printing, so that the results are complete and
      // the next phase starts without this load.
      scrapers.finish();
      char label[64];
      std::snprintf(label, sizeof label, "visitors, %d scrapers in a loop", args.scrapers);
      printVisitors(label, scraped);
      scrapers.print();
    }
    idleScrapers(args, server.pid());
    // Ends the threads while the server is still running, so its exit does not show up as failed
    // streams.
    client.stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
