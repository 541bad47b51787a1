#pragma once

// The real vexlin-server as a child process on loopback ports of the system's choosing, and
// small blocking clients that play the tunnel client and the visitors against it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/held_port.h"
#include "support/subprocess.h"

namespace vexlin::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using WsClient = boost::beast::websocket::stream<tcp::socket>;

inline constexpr char kTokenA[] = "token-a-3f9c";
inline constexpr char kTokenB[] = "token-b-81d2";

class ServerProcess {
 public:
  // Starts the server with two accounts (kTokenA for a@example.com, kTokenB for b@example.com)
  // and waits for its "Listening on" line. The listener and every tunnel port are of the
  // system's choosing; a tunnel's port is in its "ready" url. It runs four event loops unless
  // `extraArgs` holds --threads. `limits` shortens the server's fixed limits
  // (server/fixed_limits.h: "openRequest=300ms,idle=1s").
  explicit ServerProcess(std::vector<std::string> extraArgs = {}, std::string limits = {});
  // Starts a new server with the same settings on the same listener port (after stop(), which
  // holds that port meanwhile).
  void restart();
  // Holds a tunnel port of this server from stop() to restart(), so that a name that kept it
  // finds it free again (the system picked it among the ports it hands to anyone). A tcp port
  // stays held until the next stop; a udp port is let go when restart() starts the server.
  void holdAcrossRestart(const std::string& tunnelUrl);

  std::uint16_t port() const { return port_; }
  // http, or https when the server was started with --tls-cert.
  std::string url() const;
  // The state file; a restart keeps it unless it is replaced (useState) before.
  std::string statePath() const { return statePath_.empty() ? dir_ / "state.db" : statePath_; }
  void useState(std::string path) { statePath_ = std::move(path); }
  const TempDir& dir() const { return dir_; }
  Subprocess& process() { return *process_; }
  // The signal (SIGINT unless told), then the exit status.
  int stop(int signal = SIGINT);
  // Sends the signal and returns at once.
  void signal(int signal);

 private:
  void start(std::uint16_t listenPort);
  TempDir dir_;
  std::vector<std::string> extraArgs_;
  std::string limits_;
  std::string statePath_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Subprocess> process_;
  std::vector<std::string> toHold_;  // tunnel urls
  std::vector<std::unique_ptr<HeldTcpPort>> heldTcp_;
  std::vector<std::unique_ptr<HeldUdpPort>> heldUdp_;
};

// Shuts the descriptor down for reading and writing when it is still in use after the limit, so
// that a blocking read for an answer that never comes fails instead of holding the test up (Asio's
// blocking reads wait on their own, past a receive timeout).
class GiveUpAfter {
 public:
  GiveUpAfter(int fd, std::chrono::seconds limit);
  ~GiveUpAfter();
  GiveUpAfter(const GiveUpAfter&) = delete;
  GiveUpAfter& operator=(const GiveUpAfter&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool over_ = false;
  std::thread thread_;
};

// A local service on 127.0.0.1 (port 0): a thread of its own accepts connections and gives each,
// one after the other, to `serve`, until the service is destroyed.
class LocalService {
 public:
  explicit LocalService(std::function<void(tcp::socket&)> serve);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket&)> serve_;
  std::thread thread_;
};

// 127.0.0.1:port.
tcp::endpoint loopback(std::uint16_t port);
// A visitor's socket from `from` (any loopback address) to 127.0.0.1:port.
tcp::socket visitorFrom(asio::io_context& io, const char* from, std::uint16_t port);
// The peer ended the connection (with a reset when what was sent to it was left unread).
bool closedByPeer(const boost::system::error_code& ec);
// The answer of the local services the server tests put behind their tunnels.
inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// The port of a tunnel's url ("tcp://localhost:20001", "http://web.localhost:7080/").
std::uint16_t portOf(const std::string& url);

// An HTTP exchange on a fresh connection: writes `request` as it is and reads until the server
// closes the connection.
std::string httpExchange(std::uint16_t port, const std::string& request);

// The same over TLS (the server's certificate is not checked).
std::string httpsExchange(std::uint16_t port, const std::string& request);

// A request (its head and what follows) as the server routes it from a visitor at 127.0.0.1
// over plain HTTP: the forwarding headers added before the head's blank line.
std::string asRouted(const std::string& request);

// The status code of an HTTP answer text, 0 when there is none.
int statusOf(const std::string& answer);

// The body of an HTTP answer text (what follows the blank line), empty when there is none.
std::string bodyOf(const std::string& answer);

struct WsOpen {
  std::unique_ptr<WsClient> ws;  // set when the upgrade was accepted
  int status = 0;                // 101, or the refusal's status
};
// `host`: the loopback address the server listens on.
WsOpen openWebSocket(asio::io_context& io, std::uint16_t port, const std::string& path,
                     const std::string& token, const std::string& host = "127.0.0.1");

// The next message of a WebSocket, as text; nothing once it ended (then `code` and `reason`
// hold its close frame, if one came).
std::optional<std::string> readMessage(WsClient& ws);

// A control connection that sent its open request and got "ready".
struct Tunnel {
  std::unique_ptr<WsClient> control;
  std::string url;
  // Reads the next "stream" announcement: its id and its preface (decoded).
  std::pair<std::string, std::string> nextStream();
};
Tunnel openTunnel(asio::io_context& io, std::uint16_t port, const std::string& token,
                  const std::string& type, const std::string& name,
                  const std::string& endpointJson = "\"\"");

// A tcp tunnel with one visitor joined to its data connection (binary; unset when the server
// refused it).
struct OpenStream {
  Tunnel tunnel;
  std::unique_ptr<tcp::socket> visitor;
  std::unique_ptr<WsClient> data;
};
OpenStream openTcpStream(asio::io_context& io, std::uint16_t port, const std::string& token,
                         const std::string& name);

// Reads the tunnel's announcements until one whose preface starts with `prefix` (`skipped`
// counts the others), joins its data connection (binary) and returns it; unset when the
// control connection ended first or the join was refused.
std::unique_ptr<WsClient> joinStreamStartingWith(asio::io_context& io, std::uint16_t port,
                                                 const std::string& token, Tunnel& tunnel,
                                                 const std::string& prefix, int& skipped);

// Sends the open request text as given and reads what comes back: the first message, or the
// close frame as "close CODE: REASON".
std::string openWith(asio::io_context& io, std::uint16_t port, const std::string& token,
                     const std::string& request);

boost::json::value parseJson(const std::string& text);

// After a failure: stops the clients (null ones skipped) and the server, and prints what each
// wrote.
void showOutputs(ServerProcess& server, const std::vector<Subprocess*>& clients);
void showOutputs(ServerProcess& server, const std::vector<std::unique_ptr<Subprocess>>& clients);

}  // namespace vexlin::test
