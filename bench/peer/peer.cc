// The two ends of the byte streams that bench/peer/run sends through each relay, and the tunnel
// server's part when the client is measured alone. Plain blocking sockets and one thread per
// stream, so that neither end is what limits a relay.
//
//   vexlin_peer far                   serves the far end on a loopback port it prints, until killed
//   vexlin_peer far --tls CERT KEY    the same behind TLS (PEM files), for an https local target
//   vexlin_peer near OPTIONS          sends streams through a relay and prints one line per
//   direction
//                                     (--tcp or --ws given n times: stream i goes to the i % n-th)
//
// Between the ends, whatever relays them: the near end sends a 16-byte header ("vxpeer", the
// direction 'T' or 'F', a byte of padding, the byte count little-endian), the far end answers one
// byte once it has it, and then the counted bytes flow: towards the far end ('T', answered with one
// byte when all came) or from it ('F'). The near end closes; the far end closes on end of input.
//
// WebSocket framing is the least this needs: data frames are counted, not looked into, so masked
// frames are never unmasked, and the frames this end masks use the all-zero key.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"

extern char** environ;

namespace vexlin::peer {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 64 * 1024;  // what every TCP write sends, as `socat -b65536` does
constexpr std::uint64_t kMiB = 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vexlin_peer: %s\n", what.c_str());
  std::exit(1);
}

const char* payload() {
  static const std::vector<char> bytes(kChunk, 'x');
  return bytes.data();
}

// ---- Sockets ----

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

void tune(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{120, 0};  // a stalled relay fails the run rather than hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Socket listenLoopback(std::uint16_t& port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.fd(), 1024) != 0)
    fail(std::string("listen: ") + std::strerror(errno));
  socklen_t size = sizeof address;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return s;
}

Socket connectLoopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
  tune(s.fd());
  return s;
}

// Sends everything, over the socket or, with `tls`, through that TLS session on it (whose
// records are buffered and sent together: one send per call, as without TLS).
bool sendAll(int fd, const char* data, std::size_t size, SSL* tls = nullptr) {
  while (size > 0) {
    ssize_t n =
        tls ? SSL_write(tls, data, static_cast<int>(size)) : ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return !tls || BIO_flush(SSL_get_wbio(tls)) == 1;
}

bool sendCount(int fd, std::uint64_t total, SSL* tls = nullptr) {
  for (std::uint64_t sent = 0; sent < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - sent));
    if (!sendAll(fd, payload(), n, tls)) return false;
    sent += n;
  }
  return true;
}

// Received bytes, kept until consumed; what a WebSocket head or frame header needs at once.
// With `tls`, the bytes come through that TLS session on the socket.
class Input {
 public:
  explicit Input(int fd, SSL* tls = nullptr) : fd_(fd), tls_(tls), buffer_(256 * 1024) {}
  std::size_t available() const { return end_ - begin_; }
  const char* data() const { return buffer_.data() + begin_; }
  void consume(std::size_t n) { begin_ += n; }
  // Receives once more; false at end of input or on an error.
  bool fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), data(), available());
      end_ -= begin_;
      begin_ = 0;
    }
    char* room = buffer_.data() + end_;
    const std::size_t size = buffer_.size() - end_;
    ssize_t n = tls_ ? SSL_read(tls_, room, static_cast<int>(std::min<std::size_t>(size, INT_MAX)))
                     : ::recv(fd_, room, size, 0);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }
  bool ensure(std::size_t n) {
    while (available() < n)
      if (!fill()) return false;
    return true;
  }
  // Discards `total` bytes as they come.
  bool skip(std::uint64_t total) {
    while (total > 0) {
      if (available() == 0 && !fill()) return false;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total, available()));
      consume(n);
      total -= n;
    }
    return true;
  }
  // Everything up to and including the blank line that ends an HTTP head.
  bool readHead(std::string& head) {
    for (;;) {
      std::string_view seen(data(), available());
      if (auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
        head.assign(seen.substr(0, end + 4));
        consume(end + 4);
        return true;
      }
      if (!fill()) return false;
    }
  }

 private:
  int fd_;
  SSL* tls_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// ---- WebSocket framing ----

enum Opcode : std::uint8_t { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Writes one frame; `masked` for the client's role (the all-zero key leaves the bytes as they are).
bool writeFrame(int fd, Opcode opcode, const char* data, std::size_t size, bool masked) {
  unsigned char header[14];
  std::size_t n = 0;
  header[n++] = static_cast<unsigned char>(0x80 | opcode);
  unsigned char maskBit = masked ? 0x80 : 0;
  if (size < 126) {
    header[n++] = static_cast<unsigned char>(maskBit | size);
  } else if (size <= 0xffff) {
    header[n++] = maskBit | 126;
    header[n++] = static_cast<unsigned char>(size >> 8);
    header[n++] = static_cast<unsigned char>(size);
  } else {
    header[n++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      header[n++] = static_cast<unsigned char>(size >> shift);
  }
  if (masked) {
    std::memset(header + n, 0, 4);
    n += 4;
  }
  iovec parts[2] = {{header, n}, {const_cast<char*>(data), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  std::size_t left = n + size;
  while (left > 0) {
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    left -= static_cast<std::size_t>(sent);
    for (auto k = static_cast<std::size_t>(sent); k > 0;) {
      std::size_t step = std::min(k, message.msg_iov->iov_len);
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + step;
      message.msg_iov->iov_len -= step;
      k -= step;
      if (message.msg_iov->iov_len == 0 && message.msg_iovlen > 1) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  }
  return true;
}

// One end of a WebSocket connection after its handshake.
class WebSocket {
 public:
  WebSocket(Socket socket, bool client)
      : socket_(std::move(socket)), input_(socket_.fd()), client_(client) {}
  Input& input() { return input_; }
  int fd() const { return socket_.fd(); }

  bool write(Opcode opcode, const char* data, std::size_t size) {
    std::lock_guard lock(writing_);
    return writeFrame(fd(), opcode, data, size, client_);
  }
  // Sends `total` bytes as binary messages of at most `message` bytes.
  bool writeCount(std::uint64_t total, std::size_t message) {
    for (std::uint64_t sent = 0; sent < total;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(message, total - sent));
      if (!write(kBinary, payload(), n)) return false;
      sent += n;
    }
    return true;
  }
  // Reads data frames until `total` payload bytes came; answers pings. False on close or error.
  bool readCount(std::uint64_t total) {
    while (total > 0) {
      if (remaining_ == 0) {
        std::uint8_t opcode = 0;
        std::uint64_t length = 0;
        if (!header(opcode, length)) return false;
        if (opcode >= kClose) {
          if (opcode == kClose || !input_.ensure(length)) return false;
          std::string body(input_.data(), length);
          input_.consume(length);
          if (opcode == kPing && !write(kPong, body.data(), body.size())) return false;
          continue;
        }
        remaining_ = length;
        continue;
      }
      if (input_.available() == 0 && !input_.fill()) return false;
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({remaining_, total, input_.available()}));
      input_.consume(n);
      remaining_ -= n;
      total -= n;
    }
    return true;
  }
  // Reads one whole data message; false on close or error.
  bool readMessage() {
    std::uint8_t opcode = 0;
    std::uint64_t length = 0;
    do {
      if (!header(opcode, length)) return false;
      if (opcode >= kClose) {
        if (opcode == kClose || !input_.ensure(length)) return false;
        std::string body(input_.data(), length);
        input_.consume(length);
        if (opcode == kPing && !write(kPong, body.data(), body.size())) return false;
      } else if (!input_.skip(length)) {
        return false;
      }
    } while (opcode >= kClose);
    return true;
  }

 private:
  bool header(std::uint8_t& opcode, std::uint64_t& length) {
    if (!input_.ensure(2)) return false;
    auto* p = reinterpret_cast<const unsigned char*>(input_.data());
    opcode = p[0] & 0x0f;
    bool masked = (p[1] & 0x80) != 0;
    length = p[1] & 0x7f;
    std::size_t size = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (!input_.ensure(size)) return false;
    p = reinterpret_cast<const unsigned char*>(input_.data());
    if (length == 126) {
      length = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    }
    input_.consume(size);
    return true;
  }

  Socket socket_;
  Input input_;
  bool client_;
  std::mutex writing_;
  std::uint64_t remaining_ = 0;  // of the data frame being read
};

std::string headerValue(const std::string& head, std::string name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  std::size_t start = head.find_first_not_of(' ', at + name.size() + 3);
  return head.substr(start, head.find("\r\n", start) - start);
}

// The server's side of the opening handshake; gives the request's path, or "" if it failed.
std::string acceptWebSocket(int fd, Input& input) {
  std::string head;
  if (!input.readHead(head)) return "";
  std::string key = headerValue(head, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) + "\r\n\r\n";
  if (!sendAll(fd, answer.data(), answer.size())) return "";
  std::size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

// ---- CPU time of a process and its descendants ----

struct ProcStat {
  pid_t parent = 0;
  std::uint64_t ticks = 0;  // user and system time, with that of its waited-for children
};

bool readProcStat(pid_t pid, ProcStat& out) {
  std::string text;
  try {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;  // the process ended while its file was read (a relay's child, most often)
  }
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word && f.size() < 15;) f.push_back(word);
  if (f.size() < 15) return false;
  out.parent = static_cast<pid_t>(std::stol(f[1]));
  out.ticks = std::stoull(f[11]) + std::stoull(f[12]) + std::stoull(f[13]) + std::stoull(f[14]);
  return true;
}

std::map<pid_t, ProcStat> allProcesses() {
  std::map<pid_t, ProcStat> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      ProcStat stat;
      if (pid > 0 && readProcStat(pid, stat)) all[pid] = stat;
    }
    closedir(dir);
  }
  return all;
}

// CPU seconds of a process and of all its descendants, running or waited for. Read when the
// children of a run are gone, it is exact: the kernel keeps what a reaped child used in its
// parent's figure to the nanosecond, while each running process's figure is cut to whole ticks
// (socat and websockify fork a process per connection: 256 of them would lose up to 2.5 s).
double treeCpuSeconds(pid_t root) {
  std::map<pid_t, ProcStat> all = allProcesses();
  std::uint64_t ticks = 0;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    if (auto it = all.find(pid); it != all.end()) ticks += it->second.ticks;
    for (auto& [child, stat] : all)
      if (stat.parent == pid) todo.push_back(child);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits (up to 10 s) until the process has no child left, zombies included.
void waitChildrenGone(pid_t root) {
  for (int i = 0; i < 1000; ++i) {
    auto all = allProcesses();
    if (std::none_of(all.begin(), all.end(), [&](auto& p) { return p.second.parent == root; }))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- The far end ----

// One stream at the far end; with `context`, behind TLS (the server's side of the handshake).
void serveFar(Socket socket, SSL_CTX* context) {
  std::unique_ptr<SSL, decltype(&SSL_free)> session(context ? SSL_new(context) : nullptr, SSL_free);
  SSL* tls = session.get();
  if (tls) {
    // Reads straight from the socket, writes through a buffer that sendAll flushes.
    BIO* raw = BIO_new_socket(socket.fd(), BIO_NOCLOSE);
    BIO* buffered = BIO_new(BIO_f_buffer());
    if (!raw || !buffered) {
      BIO_free(raw);
      BIO_free(buffered);
      return;
    }
    BIO_up_ref(raw);  // held by both sides of the session
    SSL_set_bio(tls, raw, BIO_push(buffered, raw));
    if (BIO_set_write_buffer_size(buffered, 128 * 1024) != 1) return;
    if (SSL_accept(tls) != 1) return;
  }
  Input input(socket.fd(), tls);
  if (!input.ensure(16) || std::memcmp(input.data(), "vxpeer", 6) != 0) return;
  char direction = input.data()[6];
  std::uint64_t total = 0;
  std::memcpy(&total, input.data() + 8, 8);
  input.consume(16);
  if (!sendAll(socket.fd(), "h", 1, tls)) return;
  if (direction == 'T') {
    if (!input.skip(total) || !sendAll(socket.fd(), "a", 1, tls)) return;
  } else if (!sendCount(socket.fd(), total, tls)) {
    return;
  }
  while (input.fill()) input.consume(input.available());
}

int farMain(int argc, char** argv) {
  SSL_CTX* context = nullptr;  // kept for the process's life
  if (argc == 5 && std::string_view(argv[2]) == "--tls") {
    context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, argv[4], SSL_FILETYPE_PEM) != 1)
      fail(std::string("cannot load the certificate ") + argv[3] + " and key " + argv[4]);
    // Whatever has come, several records at once, in one receive.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, 128 * 1024);
  } else if (argc != 2) {
    fail("far takes no option but --tls CERT KEY");
  }
  std::uint16_t port = 0;
  Socket listener = listenLoopback(port);
  std::printf("%u\n", port);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    tune(fd);
    std::thread(serveFar, Socket(fd), context).detach();
  }
}

// ---- The near end ----

std::string streamHeader(char direction, std::uint64_t total) {
  std::string header(16, '\0');
  std::memcpy(header.data(), "vxpeer", 6);
  header[6] = direction;
  std::memcpy(header.data() + 8, &total, 8);
  return header;
}

// The tunnel server's part: control and data connections of the client under test.
class TunnelServer {
 public:
  TunnelServer() : listener_(listenLoopback(port_)) {
    std::thread([this] { acceptAll(); }).detach();
  }
  std::uint16_t port() const { return port_; }

  void waitControl() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return control_ != nullptr; }))
      fail("the client opened no tunnel within 30 s");
  }
  // Announces a stream whose preface is `preface`; gives its data connection.
  std::unique_ptr<WebSocket> open(const std::string& preface) {
    std::string id = "s" + std::to_string(next_++);
    std::string text =
        "{\"op\":\"stream\",\"id\":\"" + id + "\",\"preface\":\"" + base64Encode(preface) + "\"}";
    if (!control_->write(kText, text.data(), text.size())) fail("control connection lost");
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return data_.count(id) > 0; }))
      fail("no data connection for stream " + id);
    auto ws = std::move(data_[id]);
    data_.erase(id);
    return ws;
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      tune(fd);
      std::thread([this, fd] { serve(Socket(fd)); }).detach();
    }
  }
  void serve(Socket socket) {
    int fd = socket.fd();
    auto ws = std::make_unique<WebSocket>(std::move(socket), false);
    std::string path = acceptWebSocket(fd, ws->input());
    if (path == "/_control") {
      if (!ws->readMessage()) return;  // the open request
      std::string ready = "{\"op\":\"ready\",\"url\":\"tcp://localhost:1\"}";
      if (!ws->write(kText, ready.data(), ready.size())) return;
      WebSocket* control = ws.get();
      {
        std::lock_guard lock(mutex_);
        control_ = std::move(ws);
      }
      changed_.notify_all();
      while (control->readMessage()) {
      }
    } else if (path.starts_with("/_data/")) {
      std::lock_guard lock(mutex_);
      data_[path.substr(7)] = std::move(ws);
      changed_.notify_all();
    }
  }

  std::uint16_t port_ = 0;
  Socket listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<WebSocket> control_;  // kept for the process's life, as its reader runs on
  std::map<std::string, std::unique_ptr<WebSocket>> data_;
  std::uint64_t next_ = 0;
};

enum class Via { kTcp, kWebSocket, kTunnel };

struct NearOptions {
  Via via = Via::kTcp;
  std::vector<std::uint16_t> ports;  // the relay's, for tcp and ws; stream i uses port i % size
  int streams = 1;
  std::vector<char> directions = {'T', 'F'};
  std::uint64_t total = 256 * kMiB;
  std::size_t message = 32 * 1024;
  std::vector<pid_t> cpuOf;
  std::vector<std::string> spawn;  // the client under test, for tunnel
  std::string log = "/dev/null";
};

// One stream from set-up to its last byte. Set up, it counts `ready` down and waits for `go`.
struct StreamRun {
  const NearOptions& options;
  std::uint16_t port;
  char direction;
  std::uint64_t bytes;
  TunnelServer* tunnel;
  std::latch& ready;
  std::latch& go;
  Clock::time_point end;

  void run() {
    std::string header = streamHeader(direction, bytes);
    if (options.via == Via::kTcp) {
      Socket s = connectLoopback(port);
      Input input(s.fd());
      if (!sendAll(s.fd(), header.data(), header.size()) || !input.ensure(1))
        fail("stream set-up failed");
      input.consume(1);
      arrive();
      bool ok = direction == 'T' ? sendCount(s.fd(), bytes) && input.ensure(1) : input.skip(bytes);
      if (!ok) fail("stream ended early");
      finish();
    } else {
      std::unique_ptr<WebSocket> ws;
      if (options.via == Via::kTunnel) {
        ws = tunnel->open(header);
      } else {
        Socket s = connectLoopback(port);
        int fd = s.fd();
        ws = std::make_unique<WebSocket>(std::move(s), true);
        std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: binary\r\n\r\n";
        std::string head;
        if (!sendAll(fd, request.data(), request.size()) || !ws->input().readHead(head) ||
            head.find(" 101 ") == std::string::npos)
          fail("WebSocket handshake refused: " + head.substr(0, head.find('\r')));
        if (!ws->write(kBinary, header.data(), header.size())) fail("stream set-up failed");
      }
      if (!ws->readCount(1)) fail("stream set-up failed");
      arrive();
      bool ok = direction == 'T' ? ws->writeCount(bytes, options.message) && ws->readCount(1)
                                 : ws->readCount(bytes);
      if (!ok) fail("stream ended early");
      finish();
    }
  }
  void arrive() {
    ready.count_down();
    go.wait();
  }
  void finish() { end = Clock::now(); }
};

// Runs `streams` streams in one direction at once; prints MiB/s and each process's CPU s per GiB,
// which includes forking and ending a relay process per connection where a relay does that.
void measure(const NearOptions& options, char direction, TunnelServer* tunnel,
             const std::vector<pid_t>& cpuOf) {
  for (pid_t pid : cpuOf) waitChildrenGone(pid);
  std::vector<double> cpuBefore;
  for (pid_t pid : cpuOf) cpuBefore.push_back(treeCpuSeconds(pid));
  std::latch ready(options.streams);
  std::latch go(1);
  std::uint64_t each = options.total / static_cast<std::uint64_t>(options.streams);
  std::vector<StreamRun> runs;
  runs.reserve(static_cast<std::size_t>(options.streams));
  for (int i = 0; i < options.streams; ++i)
    runs.push_back(StreamRun{
        options,
        options.ports.empty() ? std::uint16_t{0} : options.ports[i % options.ports.size()],
        direction,
        each,
        tunnel,
        ready,
        go,
        {}});
  std::vector<std::thread> threads;
  for (auto& r : runs) threads.emplace_back([&r] { r.run(); });
  ready.wait();
  Clock::time_point start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  std::vector<double> cpuAfter;
  for (pid_t pid : cpuOf) {
    waitChildrenGone(pid);
    cpuAfter.push_back(treeCpuSeconds(pid));
  }
  Clock::time_point end = start;
  for (auto& r : runs) end = std::max(end, r.end);
  double seconds = std::chrono::duration<double>(end - start).count();
  double gib = static_cast<double>(each * runs.size()) / (1024.0 * kMiB);
  std::printf("%s %.0f", direction == 'T' ? "to" : "from", gib * 1024.0 / seconds);
  for (std::size_t i = 0; i < cpuOf.size(); ++i)
    std::printf(" %.3f", (cpuAfter[i] - cpuBefore[i]) / gib);
  std::printf("\n");
  std::fflush(stdout);
}

pid_t spawnClient(const NearOptions& options, std::uint16_t serverPort) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("VEXLIN_TEST_SERVER=")) env.emplace_back(*e);
  env.push_back("VEXLIN_TEST_SERVER=http://127.0.0.1:" + std::to_string(serverPort));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.spawn;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    fail("cannot start " + options.spawn[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int nearMain(int argc, char** argv) {
  NearOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--tcp") {
      options.via = Via::kTcp;
      options.ports.push_back(static_cast<std::uint16_t>(std::stoi(value())));
    } else if (flag == "--ws") {
      options.via = Via::kWebSocket;
      options.ports.push_back(static_cast<std::uint16_t>(std::stoi(value())));
    } else if (flag == "--streams") {
      options.streams = std::stoi(value());
    } else if (flag == "--mib") {
      options.total = std::stoull(value()) * kMiB;
    } else if (flag == "--message") {
      options.message = std::stoul(value());
    } else if (flag == "--direction") {
      std::string d = value();
      options.directions = d == "to"     ? std::vector<char>{'T'}
                           : d == "from" ? std::vector<char>{'F'}
                                         : std::vector<char>{'T', 'F'};
    } else if (flag == "--cpu") {
      options.cpuOf.push_back(static_cast<pid_t>(std::stol(value())));
    } else if (flag == "--log") {
      options.log = value();
    } else if (flag == "--tunnel") {
      options.via = Via::kTunnel;
      options.spawn.assign(argv + i + 1, argv + argc);
      break;
    } else {
      fail("unknown option " + flag);
    }
  }
  if (options.streams < 1) fail("--streams must be at least 1");
  if (options.via == Via::kTunnel && options.spawn.empty())
    fail("--tunnel needs the client's command");
  if (options.via != Via::kTunnel && options.ports.empty())
    fail("--tcp PORT or --ws PORT is needed");

  std::unique_ptr<TunnelServer> tunnel;
  std::vector<pid_t> cpuOf = options.cpuOf;
  pid_t client = 0;
  if (options.via == Via::kTunnel) {
    tunnel = std::make_unique<TunnelServer>();
    client = spawnClient(options, tunnel->port());
    cpuOf.insert(cpuOf.begin(), client);
    tunnel->waitControl();
  }
  for (char direction : options.directions) measure(options, direction, tunnel.get(), cpuOf);
  if (client) {
    ::kill(client, SIGINT);
    int status = 0;
    waitpid(client, &status, 0);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the tunnel server's threads still block in accept and read
}

}  // namespace
}  // namespace vexlin::peer

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "far") return vexlin::peer::farMain(argc, argv);
  if (mode == "near") return vexlin::peer::nearMain(argc, argv);
  std::fprintf(stderr,
               "usage: vexlin_peer far [--tls CERT KEY] | vexlin_peer near [--tcp PORT | --ws "
               "PORT]... [--streams N]\n"
               "       [--mib N] [--message BYTES] [--direction to|from|both] [--cpu PID]...\n"
               "       [--log FILE] [--tunnel CLIENT ARGS...]\n");
  return 2;
}
