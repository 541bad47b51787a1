/*
 * Runs the local inspector from reading its address to shutting it down.
 * startInspectorFromEnvironment() reads the variable, parseInspectAddress() checks it, and
 * Inspector::start() opens the listener, builds the API with its hooks and spawns the server. They
 * share one State, which the hooks reach through weak pointers. observe() gives streams of http
 * tunnels a recorder built on the same store the API reads, and close() ends feeds, scope and
 * server together.
 */
#include "inspect/inspector.h"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "inspect/api.h"
#include "inspect/event_feed.h"
#include "inspect/recorder.h"
#include "inspect/replay.h"
#include "local/http_server.h"
#include "tunnel/target.h"

namespace vexlin {

struct Inspector::State {
  asio::any_io_executor executor;
  Scope scope;
  std::shared_ptr<ExchangeStore> store = std::make_shared<ExchangeStore>();
  std::shared_ptr<HttpServer> server;
  // Weak, so a feed goes when its reader drops it; the list is there for close() to reach those
  // still open.
  std::vector<std::weak_ptr<EventFeed>> feeds;
  std::string url;
  std::uint16_t port = 0;
  bool closed = false;
};

namespace {

Error badAddress(std::string_view text) {
  return Error("VEXLIN_INSPECT: want a loopback address and port such as 127.0.0.1:4040, not \"" +
               std::string(text) + "\"");
}

Task<void> serveInspector(std::shared_ptr<HttpServer> server, Scope scope,
                          asio::ip::tcp::acceptor listener) {
  // An accept failure only ends the page; the tunnels go on.
  if (auto failed = co_await server->serve(std::move(scope), std::move(listener))) {
    logLine("inspector: " + failed->message());
  }
}

std::shared_ptr<BodyStream> newFeed(const std::shared_ptr<Inspector::State>& state) {
  auto feed = std::make_shared<EventFeed>(state->executor, *state->store);
  // Feeds whose readers have gone are swept out here, so the list does not grow with every
  // reconnect.
  std::erase_if(state->feeds, [](const auto& weak) { return weak.expired(); });
  state->feeds.push_back(feed);
  // A feed asked for after close() would be missed by it, so it is ended here.
  if (state->closed) feed->close();
  return feed;
}

}  // namespace

Result<InspectAddress> parseInspectAddress(std::string_view text) {
  auto parts = splitHostPort(text);
  if (!parts) return std::unexpected(badAddress(text));
  auto [host, port] = *parts;
  // The digit and length checks come before stoi, which throws on text that is no number or is too
  // large. "99999" passes them and is refused by the range check, while "0" is allowed.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return std::unexpected(badAddress(text));
  }
  // make_address takes only literal addresses, so this one name is mapped by hand.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(badAddress(text));
  if (!ip.is_loopback()) {
    return fail("VEXLIN_INSPECT: " + std::string(text) +
                " is not a loopback address; the inspector shows recorded traffic and is only "
                "served on this machine (such as 127.0.0.1:4040)");
  }
  return InspectAddress{ip.to_string(), static_cast<std::uint16_t>(std::stoi(port))};
}

Result<std::shared_ptr<Inspector>> Inspector::start(asio::any_io_executor executor, Scope scope,
                                                    const InspectAddress& address) {
  auto listener = listenTcp(executor, address.host, address.port);
  if (!listener) return std::unexpected(listener.error());
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->scope = scope.child();
  // Read back from the socket, because port 0 in the address lets the system pick one.
  state->port = listener->local_endpoint().port();
  // A colon in the host means IPv6, which needs brackets in a URL and in a Host header: "::1" with
  // port 4040 becomes "[::1]:4040".
  bool v6 = address.host.find(':') != std::string::npos;
  std::string hostPort =
      (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(state->port);
  state->url = "http://" + hostPort;

  InspectorApi::Hooks hooks;
  // The state owns the server, whose handler owns the API and these hooks; a strong pointer here
  // would close that circle and keep the state alive for good.
  std::weak_ptr<State> weak = state;
  hooks.replay = [weak](const RecordedExchange& exchange) -> Result<std::uint64_t> {
    auto state = weak.lock();
    if (!state || state->closed) return fail("the inspector is closing");
    return startReplay(state->executor, state->scope, state->store, exchange);
  };
  hooks.feed = [weak]() -> std::shared_ptr<BodyStream> {
    auto state = weak.lock();
    if (!state) return nullptr;
    return newFeed(state);
  };
  std::vector<std::string> hosts{hostPort, "localhost:" + std::to_string(state->port)};
  auto api = std::make_shared<InspectorApi>(state->store, std::move(hosts), makeInspectorToken(),
                                            std::move(hooks));
  state->server = std::make_shared<HttpServer>(
      [api](const HttpRequest& request) { return api->handle(request); });
  spawn(executor, serveInspector(state->server, state->scope, std::move(*listener)));
  logLine("Inspecting " + state->url);
  return std::shared_ptr<Inspector>(new Inspector(std::move(state)));
}

Inspector::~Inspector() { close(); }

void Inspector::close() {
  if (state_->closed) return;
  // Set first, so that replays and feeds asked for from here on are refused or ended, and a second
  // close(), as from the destructor, does nothing.
  state_->closed = true;
  for (auto& weak : state_->feeds) {
    if (auto feed = weak.lock()) feed->close();
  }
  state_->scope.cancel();
  state_->server->close();
}

std::unique_ptr<StreamObserver> Inspector::observe(const Tunnel& tunnel) {
  if (tunnel.Type != "http" || state_->closed) return nullptr;
  return std::make_unique<StreamRecorder>(state_->store, tunnel);
}

const std::string& Inspector::url() const { return state_->url; }

std::uint16_t Inspector::port() const { return state_->port; }

const std::shared_ptr<ExchangeStore>& Inspector::store() const { return state_->store; }

Result<std::shared_ptr<Inspector>> startInspectorFromEnvironment(asio::any_io_executor executor,
                                                                 Scope scope) {
  const char* value = std::getenv("VEXLIN_INSPECT");
  if (!value || !*value) return std::shared_ptr<Inspector>();
  auto address = parseInspectAddress(value);
  if (!address) return std::unexpected(address.error());
  return Inspector::start(std::move(executor), std::move(scope), *address);
}

}  // namespace vexlin
