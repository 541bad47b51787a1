// The public port of a udp tunnel: each visitor address is one stream, each datagram one
// binary message each way, and a visitor silent for the idle limit loses its stream. On a node of
// a cluster the same port of every other node takes the tunnel's visitors too, each a stream of
// the tunnel's stand-in there.

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include "base/directions.h"
#include "cluster/routes.h"
#include "tunnels/tunnels.h"
#include "wire/data_connection.h"

namespace vexlin::server {
namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDatagram = 65507;

class UdpFlow;

struct UdpPort {
  explicit UdpPort(udp::socket s) : socket(std::move(s)) {}
  udp::socket socket;
  std::map<udp::endpoint, std::shared_ptr<UdpFlow>> flows;
};

class UdpFlow : public StreamEnd, public std::enable_shared_from_this<UdpFlow> {
 public:
  UdpFlow(std::shared_ptr<UdpPort> port, udp::endpoint visitor, const Options& options,
          asio::any_io_executor executor)
      : port_(std::move(port)),
        visitor_(visitor),
        idle_(options.udpIdle),
        maxQueued_(options.udpQueue),
        notifier_(std::move(executor)) {}

  // `datagram` holds DataConnection::kHeadroom bytes of room in front of the datagram.
  void deliver(std::string datagram) {
    lastActive_ = Clock::now();
    if (queue_.size() >= maxQueued_) return;  // dropped, as the network may
    queue_.push_back(std::move(datagram));
    notifier_.notify();
  }

  std::size_t maxMessage() const override { return kMaxDatagram; }

  Task<void> splice(std::shared_ptr<DataConnection> data, Scope scope) override {
    auto self = shared_from_this();
    Scope stream = scope.child();
    auto watcher = stream.onCancel([self, data] {
      self->ended_ = true;
      data->close();
      self->notifier_.notify();
    });
    lastActive_ = Clock::now();
    // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
    Task<void> sending = toData(self, data, stream);
    Task<void> receiving = fromData(self, data);
    Task<void> idle = watchIdle(self, stream);
    co_await runBothDirections(stream, std::move(sending), std::move(receiving), std::move(idle));
    forget();
  }

  void abandon() override {
    ended_ = true;
    forget();
  }

  // The stream is over or about to be: a datagram now starts a new one.
  bool ended() const { return ended_; }

 private:
  void forget() {
    if (!forgotten_) counters->flowClosed();
    forgotten_ = true;
    auto it = port_->flows.find(visitor_);
    if (it != port_->flows.end() && it->second.get() == this) port_->flows.erase(it);
  }

  static Task<void> toData(std::shared_ptr<UdpFlow> self, std::shared_ptr<DataConnection> data,
                           Scope stream) {
    while (!stream.cancelled()) {
      if (self->queue_.empty()) {
        co_await self->notifier_.wait();
        continue;
      }
      std::string datagram = std::move(self->queue_.front());
      self->queue_.pop_front();
      const std::size_t size = datagram.size() - DataConnection::kHeadroom;
      // Over the account's rate a datagram is dropped, as a congested network drops it: held
      // back it would only grow the queue and come late.
      if (RateBucket* bucket = self->counters->toClientBucket(); bucket && !bucket->tryTake(size)) {
        self->counters->droppedToClient();
        continue;
      }
      self->counters->toClient(size);
      auto* bytes = reinterpret_cast<std::uint8_t*>(datagram.data()) + DataConnection::kHeadroom;
      if (co_await data->write(bytes, size)) break;
    }
  }

  static Task<void> fromData(std::shared_ptr<UdpFlow> self, std::shared_ptr<DataConnection> data) {
    std::string datagram;
    for (;;) {
      bool text = false;
      // A text message ends the stream.
      if (co_await data->readMessage(datagram, text) || text) break;
      self->lastActive_ = Clock::now();
      RateBucket* bucket = self->counters->toVisitorBucket();
      if (bucket && !bucket->tryTake(datagram.size())) {
        self->counters->droppedToVisitor();
        continue;
      }
      ErrorCode dropped;  // a full send buffer loses the datagram, as the network may
      std::size_t sent =
          self->port_->socket.send_to(asio::buffer(datagram), self->visitor_, 0, dropped);
      if (!dropped) self->counters->toVisitor(sent);
    }
  }

  static Task<void> watchIdle(std::shared_ptr<UdpFlow> self, Scope stream) {
    for (;;) {
      auto left = self->lastActive_ + self->idle_ - Clock::now();
      if (left <= Clock::duration::zero()) break;
      bool slept = co_await stream.sleep(left);
      if (!slept) break;
    }
  }

  std::shared_ptr<UdpPort> port_;
  udp::endpoint visitor_;
  Clock::duration idle_;
  std::size_t maxQueued_;
  Clock::time_point lastActive_ = Clock::now();
  std::deque<std::string> queue_;
  Notifier notifier_;
  bool ended_ = false;
  bool forgotten_ = false;
};

Result<udp::socket> bindUdp(Server& server, std::uint16_t port) {
  udp::socket socket(server.executor);
  udp::endpoint endpoint(server.address, port);
  ErrorCode ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail("udp port " + std::to_string(port) + ": " + ec.message());
  return socket;
}

// Until `serving` (the tunnel's scope or one within it) ends; `tasks` counts it, when given.
Task<void> receiveDatagrams(Server* server, std::shared_ptr<LiveTunnel> tunnel,
                            std::shared_ptr<UdpPort> port, Scope serving,
                            CompletionCounter* tasks) {
  auto closer = serving.onCancel([port] {
    ErrorCode ignored;
    port->socket.close(ignored);
  });
  std::vector<char> buffer(DataConnection::kHeadroom + kMaxDatagram + 1);
  udp::endpoint from;
  // The name's policy, as it is in force for each datagram.
  std::shared_ptr<AccessCell> access = server->names.accessOf(tunnel->name);
  while (!serving.cancelled()) {
    // The datagram lands behind the room its frame header takes.
    auto [ec, n] = co_await port->socket.async_receive_from(
        asio::buffer(buffer.data() + DataConnection::kHeadroom, kMaxDatagram + 1), from, kAwait);
    if (serving.cancelled()) break;
    if (ec || n > kMaxDatagram) continue;
    if (auto policy = access->get(); policy && !policy->admits(from.address())) {
      ++server->totals.refused["policy_deny"];  // dropped
      continue;
    }
    auto& flow = port->flows[from];
    if (!flow || flow->ended()) {
      // Once the server is stopping, only the visitors it already has are served.
      if (server->intake.cancelled() || port->flows.size() > server->options.maxUdpFlows ||
          tunnel->pendingStreams >= server->options.maxPendingStreams || !tunnel->roomFor(0)) {
        port->flows.erase(from);
        continue;
      }
      flow = std::make_shared<UdpFlow>(port, from, server->options, server->executor);
      std::string id = server->streams.add(tunnel, flow);
      flow->counters->flowOpened();
      if (server->routes && server->routes->isStandIn(*tunnel)) {
        spawn(server->executor, server->routes->announce(tunnel->name, std::move(id), ""));
      } else {
        tunnel->announce(id, "");
      }
    }
    flow->deliver(std::string(buffer.data(), DataConnection::kHeadroom + n));
  }
  port->flows.clear();  // the flows hold the port; the port no longer holds them
  if (tasks) tasks->done();
}

}  // namespace

Result<std::string> startUdpTunnel(Server& server, NameRecord& record,
                                   std::shared_ptr<LiveTunnel> tunnel, CompletionCounter& tasks) {
  // The name's own port may take visitors here for the node that held the tunnel last.
  if (server.routes && record.udpPort) server.routes->stopRelaying("udp", *record.udpPort);
  Result<udp::socket> socket = server.udpPorts.bindFor(
      record.udpPort, [&](std::uint16_t port) { return bindUdp(server, port); },
      "no free udp port on the server");
  if (!socket) return std::unexpected(socket.error());
  std::uint16_t port = socket->local_endpoint().port();
  tasks.add();
  Scope serving = tunnel->scope;
  spawn(server.executor,
        receiveDatagrams(&server, tunnel, std::make_shared<UdpPort>(std::move(*socket)),
                         std::move(serving), &tasks));
  return server.portUrl("udp", port);
}

Status relayUdpPort(Server& server, std::uint16_t port, std::shared_ptr<LiveTunnel> standIn,
                    Scope scope) {
  Result<udp::socket> socket = bindUdp(server, port);
  if (!socket) return socket.error();
  spawn(server.executor,
        receiveDatagrams(&server, std::move(standIn), std::make_shared<UdpPort>(std::move(*socket)),
                         std::move(scope), nullptr));
  return std::nullopt;
}

}  // namespace vexlin::server
