// A visitor of an http tunnel: the request head names the tunnel by its Host; what was read
// of the visitor up to the first request for another host travels to the client as the
// stream's preface.

#include <boost/beast/http/field.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "cluster/routes.h"
#include "listeners/listener.h"
#include "listeners/routes.h"
#include "tunnels/byte_stream_end.h"
#include "tunnels/tunnels.h"

namespace vexlin::server {
namespace {

// The visitor's credentials: its one Authorization value, empty when it sent none or several.
std::string credentialsOf(const RequestHead& head) {
  namespace http = boost::beast::http;
  if (head.request.count(http::field::authorization) != 1) return {};
  return std::string(head.request[http::field::authorization]);
}

}  // namespace

Task<void> serveVisitor(Server& server, ByteStream transport, RequestHead head, std::string name,
                        asio::ip::address visitor) {
  auto tunnel = server.names.live(name);
  // A tunnel held on another node of the cluster: the stream waits here, announced there.
  if (!tunnel && server.routes) tunnel = server.routes->standIn(name);
  if (!tunnel || tunnel->type != "http" || tunnel->scope.cancelled()) {
    std::string text = "No tunnel is published at " + name + "." + server.options.domain + ".\n";
    co_await answerAndClose(transport, 404, text);
    co_return;
  }
  if (tunnel->pendingStreams >= server.options.maxPendingStreams) {
    co_await answerAndClose(transport, 503, "The tunnel is busy; try again.\n");
    co_return;
  }
  // The name's policy: a denied visitor, or one without the right password, learns nothing of
  // the tunnel's client, and the client nothing of it.
  std::shared_ptr<AccessCell> cell = server.names.accessOf(name);
  std::shared_ptr<const Access> access = cell->get();
  std::string proven;
  if (access && !access->admits(visitor)) {
    ++server.totals.refused["policy_deny"];
    co_await answerAndClose(transport, 403, "Access to this tunnel is not allowed from here.\n");
    co_return;
  }
  if (access && access->asksForPassword()) {
    std::string credentials = credentialsOf(head);
    bool good = access->verifiedBefore(credentials);
    if (!good && !credentials.empty()) {
      // crypt() is slow by design: it runs on a worker, never on the loop, and the checks
      // waiting for a worker are bounded, so that a flood of wrong passwords makes its senders
      // wait rather than every visitor.
      std::shared_ptr<std::atomic<std::size_t>> checks = server.passwordChecks;
      if (checks->load() >= server.limits.passwordChecks) {
        ++server.totals.refused["auth_busy"];
        Headers retry{{"Retry-After", "1"}};
        co_await answerAndClose(transport, 503, "Too many password checks at once; try again.\n",
                                std::move(retry));
        co_return;
      }
      checks->fetch_add(1);
      std::function<bool()> check = [access, credentials, checks] {
        // Given back however the check ends: the worker is free again then.
        struct Done {
          std::atomic<std::size_t>& checks;
          ~Done() { checks.fetch_sub(1); }
        } done{*checks};
        return access->verify(credentials);
      };
      Task<std::optional<bool>> verifying = offload(std::move(check), tunnel->scope);
      std::optional<bool> verdict = co_await std::move(verifying);
      good = verdict && *verdict;
      if (tunnel->scope.cancelled()) co_return;  // the tunnel ended meanwhile
    }
    if (!good) {
      ++server.totals.refused["basic_auth"];
      Headers challenge{{"WWW-Authenticate", "Basic realm=\"" + name + "\""}};
      co_await answerAndClose(transport, 401, "This tunnel asks for a user name and password.\n",
                              std::move(challenge));
      co_return;
    }
    proven = std::move(credentials);
  }
  // The stream carries this host's requests only: a request for another one that came in the
  // same read waits for the answers before it, and then goes where it belongs.
  // Each request head tells the local service who the visitor is.
  bool trusted = inAnyRange(server.options.trustedProxies, visitor);
  Forwarding forwarding = forwardingFor(visitor, transport.isTls(), trusted);
  forwarding.dropAuthorization = access && access->asksForPassword();
  ExchangeFollower follower(asciiLower(name + "." + server.options.domain), std::move(forwarding));
  follower.admitWith(laterRequestCheck(cell, visitor, access, std::move(proven)));
  ExchangeFollower::Step step = follower.fromVisitor(head.bytes);
  if (step.deliver == 0) {
    // The listener checked this head as the follower does: this does not happen.
    co_await answerAndClose(transport, 400, "bad request\n");
    co_return;
  }
  std::string delivered;
  follower.forwarded(head.bytes, delivered);
  std::string preface = base64Encode(delivered);
  if (!tunnel->roomFor(preface.size())) {
    co_await answerAndClose(transport, 503, "The tunnel's client is not keeping up; try again.\n");
    co_return;
  }
  Server* owner = &server;
  ByteStreamEnd::Reroute reroute = [owner, visitor](ByteStream connection, std::string start) {
    routeNextRequest(*owner, std::move(connection), std::move(start), visitor);
  };
  auto end = std::make_shared<ByteStreamEnd>(std::move(transport), std::move(follower),
                                             head.bytes.substr(step.deliver), step.next,
                                             std::move(reroute));
  // What was read of the visitor reaches the client inside the announcement: relayed bytes too.
  tunnel->counters->toClient(delivered.size());
  std::string id = server.streams.add(tunnel, end);
  if (server.routes && server.routes->isStandIn(*tunnel)) {
    co_await server.routes->announce(name, std::move(id), std::move(preface));
    co_return;
  }
  tunnel->announce(id, preface);
}

}  // namespace vexlin::server
