#include "cluster/routes.h"

#include <openssl/crypto.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <set>

#include "base/deadline.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "listeners/listener.h"
#include "server.h"
#include "state/store.h"
#include "tunnels/tunnels.h"

namespace vexlin::server {
namespace {

namespace http = boost::beast::http;

// How long one announcement may take, connection included, before the visitor is turned away.
constexpr auto kAnnounceLimit = std::chrono::seconds(3);
// The largest announcement taken: a preface is at most a request head, in Base64.
constexpr std::size_t kMaxAnnouncement = 64 * 1024;
// How long the listener waits before it tries the database again.
constexpr auto kListenRetry = std::chrono::milliseconds(500);

// HOST:PORT or [HOST]:PORT.
std::pair<std::string, std::string> splitAddress(const std::string& address) {
  // The last colon splits the address, so the colons inside a bracketed IPv6 host do no harm:
  // "[::1]:8080" splits at index 5 into "[::1]" and "8080", and the host then loses its brackets.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

}  // namespace

// Adds or removes the port entries of one route. A removal touches a port only while it still
// carries this route's name: if "b" was already put on port 7000 when "a", its former user, goes
// away, the entry stays with "b".
void RouteTable::index(const LiveRoute& route, bool add) {
  auto mark = [&](std::map<std::uint16_t, std::string>& ports, std::optional<std::uint16_t> port) {
    if (!port) return;
    if (add) {
      ports[*port] = route.tunnel.name;
    } else if (auto it = ports.find(*port); it != ports.end() && it->second == route.tunnel.name) {
      ports.erase(it);
    }
  };
  mark(tcp_, route.tunnel.tcpPort);
  mark(udp_, route.tunnel.udpPort);
}

void RouteTable::replaceAll(std::vector<LiveRoute> routes) {
  byName_.clear();
  tcp_.clear();
  udp_.clear();
  // Going through put keeps the three maps in step, and if a name came twice the later route would
  // win.
  for (LiveRoute& route : routes) {
    std::string name = route.tunnel.name;  // apart from the route moved into the table
    put(name, std::move(route));
  }
}

// The old route's ports are taken out before the new one is entered, so a tunnel that went from
// port 7000 to 7001 leaves nothing behind on 7000.
void RouteTable::put(const std::string& name, std::optional<LiveRoute> route) {
  if (auto it = byName_.find(name); it != byName_.end()) {
    index(it->second, false);
    byName_.erase(it);
  }
  if (!route) return;
  // Must come before the move below, which empties the route that index reads.
  index(*route, true);
  byName_.emplace(name, std::move(*route));
}

// The pointer lasts only until the next put of this name or the next replaceAll, since put erases
// the entry even when the route is unchanged. Copy what is needed before any co_await.
const LiveRoute* RouteTable::find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &it->second;
}

std::optional<std::string> RouteTable::nameOnPort(std::string_view type, std::uint16_t port) const {
  // Any type other than "udp" is looked up among the tcp ports.
  const auto& ports = type == "udp" ? udp_ : tcp_;
  auto it = ports.find(port);
  if (it == ports.end()) return std::nullopt;
  return it->second;
}

// The buffer stays with its socket because a read may take in more than one response, and the
// surplus belongs to the next read on the same connection.
struct NodeRoutes::Link {
  explicit Link(asio::any_io_executor executor) : socket(std::move(executor)) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
};

NodeRoutes::NodeRoutes(Server& server, std::unique_ptr<PgStore> store, std::string secret)
    : server_(server), store_(std::move(store)), secret_(std::move(secret)) {
  // Read before the node takes its first visitor; the thread reads again when this failed.
  bool listening = !store_->listenForRoutes();
  if (listening) {
    auto all = store_->liveRoutes();
    listening = all.has_value();
    if (all) table_.replaceAll(std::move(*all));
  }
  relayPorts();
  // Started last: from here on the store belongs to the listener thread, and the table has already
  // been filled on the constructing thread.
  listener_ = std::thread([this, listening] { listen(listening); });
}

NodeRoutes::~NodeRoutes() {
  // The thread looks at this flag between steps, so the join waits for at most the step in
  // progress: a database call, or the pause before a retry.
  stopping_ = true;
  listener_.join();
}

// Alternates between two states. While not listening it subscribes and reads every route; while
// listening it waits for changed names and reads just those. Any failure, or the name "*", goes
// back to the first state, so a missed change is made good by the full reading.
void NodeRoutes::listen(bool listening) {
  bool failing = false;
  auto post = [this](std::function<void()> fn) { asio::post(server_.executor, std::move(fn)); };
  while (!stopping_) {
    if (!listening) {
      // Listening first, then reading: no change after the reading goes unheard.
      Status refused = store_->listenForRoutes();
      auto all = refused ? Result<std::vector<LiveRoute>>(std::unexpected(*refused))
                         : store_->liveRoutes();
      if (!all) {
        // Logged once per outage, not at every retry half a second apart; the flag also decides
        // whether the recovery is logged.
        if (!failing) logLine("routes: " + all.error().message());
        failing = true;
        std::this_thread::sleep_for(kListenRetry);
        continue;
      }
      if (failing) logLine("routes: listening again");
      failing = false;
      listening = true;
      post([this, all = std::move(*all)]() mutable {
        std::set<std::string> names;
        for (const LiveRoute& route : all) {
          names.insert(route.tunnel.name);
          dropMovedStandIn(route.tunnel.name, &route);
        }
        for (auto it = standIns_.begin(); it != standIns_.end();) {
          // Taken beforehand, because dropMovedStandIn may erase the entry that `it` points to.
          auto next = std::next(it);
          if (!names.contains(it->first)) dropMovedStandIn(it->first, nullptr);
          it = next;
        }
        table_.replaceAll(std::move(all));
        relayPorts();
      });
      continue;
    }
    // The short wait lets the loop look at stopping_ again even when no change arrives.
    auto news = store_->routeChanges(std::chrono::milliseconds(200));
    if (!news) {
      listening = false;
      continue;
    }
    // A name reported several times is read once, as the reading gives its present row anyway.
    std::set<std::string> names(news->begin(), news->end());
    if (names.contains("*")) {
      listening = false;  // everything is read again, as after a new connection
      continue;
    }
    for (const std::string& name : names) {
      auto rows = store_->liveRoutes(name);
      if (!rows) {
        // The names not yet read in this batch are not lost: the full reading that follows covers
        // them.
        listening = false;
        break;
      }
      std::optional<LiveRoute> route;
      if (!rows->empty()) route = std::move(rows->front());
      post([this, name, route = std::move(route)]() mutable {
        dropMovedStandIn(name, route ? &*route : nullptr);
        table_.put(name, std::move(route));
        relayPorts();
      });
    }
  }
}

void NodeRoutes::dropMovedStandIn(const std::string& name, const LiveRoute* route) {
  // A stand-in for another node's tunnel ends when the tunnel ends or moves: its streams with it.
  auto it = standIns_.find(name);
  if (it == standIns_.end() || (route && route->node == it->second->endpoint)) return;
  Scope ended = it->second->scope;
  standIns_.erase(it);
  ended.cancel();
}

std::shared_ptr<LiveTunnel> NodeRoutes::standIn(const std::string& name) {
  const LiveRoute* route = table_.find(name);
  if (!route || route->node == server_.options.nodeId) return nullptr;
  if (auto it = standIns_.find(name); it != standIns_.end()) return it->second;
  // The stand-in's endpoint names the node it stands in for.
  auto tunnel = std::make_shared<LiveTunnel>(server_.executor, server_.root.child(),
                                             Account{route->tunnel.accountId, {}, 0},
                                             route->tunnel.type, name, route->node);
  tunnel->counters = std::make_shared<TunnelCounters>(server_.totals);
  standIns_.emplace(name, tunnel);
  return tunnel;
}

bool NodeRoutes::isStandIn(const LiveTunnel& tunnel) const {
  auto it = standIns_.find(tunnel.name);
  return it != standIns_.end() && it->second.get() == &tunnel;
}

void NodeRoutes::stopRelaying(std::string_view type, std::uint16_t port) {
  if (type == "udp") {
    auto it = udpRelays_.find(port);
    if (it == udpRelays_.end()) return;
    Scope ended = it->second.scope;
    udpRelays_.erase(it);
    ended.cancel();
    return;
  }
  auto it = relays_.find(port);
  if (it == relays_.end()) return;
  ErrorCode ignored;
  it->second.acceptor->close(ignored);  // free at once, before the task sees the cancel
  it->second.scope.cancel();
  relays_.erase(it);
}

// Brings the open relays in line with the table: first closes what is no longer wanted, then opens
// what is missing. It can be called at any time, as ports that already fit are left alone, and
// each call tries again the ports that failed to bind.
void NodeRoutes::relayPorts() {
  if (server_.intake.cancelled()) return;
  // The ports of other nodes' tunnels, with the names live on them.
  auto elsewhere = [this](const std::map<std::uint16_t, std::string>& ports, const char* type) {
    std::map<std::uint16_t, std::string> wanted;
    for (const auto& [port, name] : ports) {
      const LiveRoute* route = table_.find(name);
      // Ports of this node's own tunnels are left out, since those tunnels bind them themselves.
      if (route && route->tunnel.type == type && route->node != server_.options.nodeId)
        wanted.emplace(port, name);
    }
    return wanted;
  };
  const auto wantedTcp = elsewhere(table_.tcpPorts(), "tcp");
  const auto wantedUdp = elsewhere(table_.udpPorts(), "udp");
  for (auto it = relays_.begin(); it != relays_.end();) {
    auto next = std::next(it);
    // Only the port number counts here: a tcp relay is not tied to a name, so its listener stays
    // open when the port passes to another tunnel of another node.
    if (!wantedTcp.contains(it->first)) stopRelaying("tcp", it->first);
    it = next;
  }
  // A udp port serves one stand-in: it goes when the stand-in went or the port has another name.
  for (auto it = udpRelays_.begin(); it != udpRelays_.end();) {
    auto next = std::next(it);
    auto wanted = wantedUdp.find(it->first);
    if (wanted == wantedUdp.end() || wanted->second != it->second.name ||
        it->second.scope.cancelled())
      stopRelaying("udp", it->first);
    it = next;
  }
  // Forgets failures on ports no longer wanted, so that a failure after the port is wanted again
  // is logged anew.
  std::erase_if(unbindable_, [&](const std::pair<std::string, std::uint16_t>& failed) {
    return !(failed.first == "udp" ? wantedUdp : wantedTcp).contains(failed.second);
  });
  auto failed = [this](const char* type, std::uint16_t port, const Error& error) {
    // Held here by something else: this node's own tunnel, before the news of its claim.
    if (unbindable_.emplace(type, port).second) logLine("routes: " + error.message());
  };
  for (const auto& [port, name] : wantedTcp) {
    if (relays_.contains(port)) continue;
    Scope scope = server_.intake.child();
    auto acceptor = relayTcpPort(server_, port, scope);
    if (!acceptor) {
      failed("tcp", port, acceptor.error());
      continue;
    }
    unbindable_.erase(std::pair<std::string, std::uint16_t>("tcp", port));
    relays_.emplace(port, Relay{std::move(scope), std::move(*acceptor)});
  }
  for (const auto& [port, name] : wantedUdp) {
    if (udpRelays_.contains(port)) continue;
    std::shared_ptr<LiveTunnel> standIn = this->standIn(name);
    if (!standIn) continue;
    Scope scope = standIn->scope.child();
    if (Status refused = relayUdpPort(server_, port, standIn, scope)) {
      failed("udp", port, *refused);
      continue;
    }
    unbindable_.erase(std::pair<std::string, std::uint16_t>("udp", port));
    udpRelays_.emplace(port, UdpRelay{name, std::move(scope)});
  }
}

bool NodeRoutes::authorized(std::string_view header) const {
  // Digests of equal length, compared in constant time: the time tells nothing of the secret.
  Digest presented = tokenDigest(header);
  // The whole header value is compared, so the word "Node" and the single space must match what
  // announce writes.
  Digest expected = tokenDigest("Node " + secret_);
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// Tries at most twice, and the second try is made only when a kept link failed. A new connection
// that fails gives 0 at once.
Task<unsigned> NodeRoutes::exchange(const std::string& address, const std::string& request) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Link> link;
    auto& idle = idle_[address];
    const bool reused = !idle.empty();
    if (reused) {
      // Taken out of the pool for the length of the exchange, so that two exchanges running at
      // once never share a socket.
      link = std::move(idle.back());
      idle.pop_back();
    } else {
      link = std::make_unique<Link>(executor);
    }
    tcp::socket* socket = &link->socket;
    // Closing the socket makes a pending connect, write or read finish with an error, which ends
    // the exchange. The plain pointer stays good when the link is moved into the pool, because the
    // Link itself does not move.
    Deadline limit(executor, kAnnounceLimit, [socket] {
      ErrorCode ignored;
      socket->close(ignored);
    });
    if (!reused) {
      auto [host, port] = splitAddress(address);
      tcp::resolver resolver(executor);
      auto [resolveError, found] = co_await resolver.async_resolve(host, port, kAwait);
      if (resolveError) co_return 0;
      auto [connectError, at] = co_await asio::async_connect(*socket, found, kAwait);
      if (connectError) co_return 0;
      ErrorCode ignored;
      socket->set_option(tcp::no_delay(true), ignored);
    }
    auto [writeError, written] = co_await asio::async_write(*socket, asio::buffer(request), kAwait);
    http::response<http::string_body> answer;
    // A failed write skips the read and takes the same path as a failed read.
    ErrorCode readError = writeError;
    if (!readError) {
      auto [error, n] = co_await http::async_read(*socket, link->buffer, answer, kAwait);
      readError = error;
    }
    if (readError) {
      // A kept link the other node closed meanwhile: once more on a new one.
      if (reused) continue;
      co_return 0;
    }
    // Back to the pool only after a complete answer that allows reuse; otherwise the link closes
    // as it goes out of scope.
    if (answer.keep_alive() && !stopping_) idle_[address].push_back(std::move(link));
    co_return answer.result_int();
  }
  co_return 0;
}

Task<void> NodeRoutes::announce(std::string name, std::string id, std::string preface) {
  const LiveRoute* route = table_.find(name);
  unsigned status = 0;
  if (route) {
    // Copied before the co_await: a change of the table meanwhile may erase the route.
    std::string address = route->address;
    std::string body = JsonObjectWriter()
                           .string("id", id)
                           .string("name", name)
                           .string("preface", preface)
                           .finish();
    std::string request =
        "POST " + std::string(kAnnouncePath) + " HTTP/1.1\r\nHost: " + address +
        "\r\nAuthorization: Node " + secret_ +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    status = co_await exchange(address, request);
  }
  // A route that vanished leaves the status at 0, so it is handled like a node that gave no
  // answer.
  if (status != 200) {
    logLine("stream of " + name + " not announced by its node (" +
            (status ? std::to_string(status) : std::string("no answer")) + ")");
    server_.streams.drop(id);
  }
}

// Any failure counts as not serving, the same as a status other than 200. The links are shared
// with announce, so a check may reuse one left by an announcement.
Task<bool> NodeRoutes::serving(std::string address) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  unsigned status = co_await exchange(address, request);
  co_return status == 200;
}

Task<void> serveAnnounce(Server& server, ByteStream transport, RequestHead head,
                         asio::ip::address peer) {
  if (!server.routes) {
    co_await answerAndClose(transport, 404, "not found\n");
    co_return;
  }
  const auto& request = head.request;
  // Checked before the method and the length, so a caller without the secret is refused before any
  // more of its body is read.
  if (!server.routes->authorized(request[http::field::authorization])) {
    logLine("refused an announcement: not the cluster's secret");
    co_await answerAndClose(transport, 403, "forbidden\n");
    co_return;
  }
  if (request.method() != http::verb::post) {
    co_await answerAndClose(transport, 405, "POST expected\n");
    co_return;
  }
  std::string_view lengthText = request[http::field::content_length];
  std::size_t length = 0;
  auto [end, bad] =
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  // The number must fill the whole field: "12x" stops before the end and is refused, as are an
  // empty field and a number too large for size_t.
  if (lengthText.empty() || bad != std::errc() || end != lengthText.data() + lengthText.size()) {
    co_await answerAndClose(transport, 411, "a Content-Length is expected\n");
    co_return;
  }
  // Judged from the declared length, before the rest of the body is read into memory.
  if (length > kMaxAnnouncement) {
    co_await answerAndClose(transport, 413, "announcement too large\n");
    co_return;
  }
  // The read that brought the head may have brought some or all of the body too.
  std::string body = head.bytes.substr(head.length);
  {
    // Covers just the reading of the body. When time runs out the transport is closed, the pending
    // read fails and the task ends without an answer. It must be gone before the transport is
    // moved away at the end, as it holds a reference to it.
    Deadline limit(server.executor, server.options.headTimeout,
                   [&transport] { transport.close(); });
    char chunk[16 * 1024];
    while (body.size() < length) {
      auto [ec, n] = co_await transport.readSome(asio::buffer(chunk));
      if (ec) co_return;
      body.append(chunk, n);
    }
  }
  // A read may run past the body into the next request: with a length of 100 and 130 bytes read,
  // the last 30 are kept for routeNextRequest.
  std::string next = body.substr(length);
  body.resize(length);
  ErrorCode ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  const boost::json::object* fields = ec ? nullptr : parsed.if_object();
  // Bad JSON, a value that is not an object, a missing key and a value that is not a string all
  // give nothing here, and so end in 400.
  auto field = [fields](const char* key) -> std::optional<std::string> {
    const boost::json::value* value = fields ? fields->if_contains(key) : nullptr;
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
  };
  auto name = field("name");
  auto id = field("id");
  auto preface = field("preface");
  unsigned status = 200;
  if (!name || !id || !preface || id->empty()) {
    status = 400;
  } else {
    auto tunnel = server.names.live(*name);
    // A tunnel whose scope is cancelled is already ending, so it counts as absent.
    if (!tunnel || tunnel->scope.cancelled()) {
      status = 404;
    } else if (!tunnel->roomFor(preface->size())) {
      status = 503;
    } else {
      tunnel->announce(*id, *preface);
    }
  }
  if (!request.keep_alive()) {
    co_await answerAndClose(transport, status, "");
    co_return;
  }
  // The explicit zero length tells the other node where the answer ends, as the link stays open. A
  // refusal keeps the link too, since the body was read in full.
  std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
                       "\r\nContent-Length: 0\r\n\r\n";
  ErrorCode written = co_await transport.write(asio::buffer(answer));
  if (written) co_return;
  // The link is kept: its next announcement is read as any request is.
  routeNextRequest(server, std::move(transport), std::move(next), peer);
}

}  // namespace vexlin::server
