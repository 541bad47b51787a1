// vexlin-server: a tunnel server for vexlin clients, small enough to run beside them.

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "base/listen.h"
#include "base/log.h"
#include "cluster/claims.h"
#include "cluster/routes.h"
#include "listeners/listener.h"
#include "listeners/metrics_listener.h"
#include "loops.h"
#include "options.h"
#include "server.h"
#include "state/admin.h"
#include "state/lease.h"
#include "state/pg_store.h"
#include "state/state.h"
#include "state/state_worker.h"
#include "state/tokens.h"
#include "tls/certificate_watcher.h"
#include "tls/certificates.h"

namespace {

using namespace vexlin;
using namespace vexlin::server;

int failWith(const std::string& message) {
  writeErr("vexlin-server: " + message + "\n");
  return 1;
}

// The tokens file (or VEXLIN_SERVER_TOKENS) is imported into the store at every start, then
// the valid tokens of the store are the server's. A token revoked with `token revoke` stays
// revoked even while the file still lists it: the state wins.
Result<TokenTable> loadTokens(const Options& options, Store& db) {
  std::optional<Result<TokenTable>> listed;
  if (!options.tokensFile.empty()) {
    std::ifstream file(options.tokensFile, std::ios::binary);
    if (!file) return fail("cannot read tokens file " + options.tokensFile);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    listed = TokenTable::parse(text, options.tokensFile);
  } else if (const char* env = std::getenv("VEXLIN_SERVER_TOKENS"); env && *env) {
    listed = TokenTable::parse(env, "VEXLIN_SERVER_TOKENS");
  }
  if (listed) {
    if (!*listed) return std::unexpected(listed->error());
    auto report = db.importTokens((*listed)->fileTokens());
    if (!report) return std::unexpected(report.error());
    if (report->stillRevoked > 0) {
      logLine(std::to_string(report->stillRevoked) +
              " token(s) of the tokens file stay refused: they were revoked in the state file");
    }
  }
  auto stored = db.tokens();
  if (!stored) return std::unexpected(stored.error());
  TokenTable table = TokenTable::fromState(*stored);
  if (table.size() == 0) {
    return fail(
        "no access tokens: use --tokens FILE, set VEXLIN_SERVER_TOKENS or run "
        "vexlin-server token add EMAIL");
  }
  return table;
}

// --tls-cert/--tls-key pairs, or --tls-dir.
CertificateSources certificateSources(const Options& options) {
  CertificateSources sources{.pairs = {}, .directory = options.tlsDir};
  for (std::size_t i = 0; i < options.tlsCerts.size(); ++i)
    sources.pairs.push_back(
        {.cert = options.tlsCerts[i], .key = options.tlsKeys[i], .fromOptions = true});
  return sources;
}

// A planned stop: no new connections or visitors, open streams get `drain` to finish, then every
// WebSocket is told 1001 "server shutting down" (so a client logs why and reconnects later, not
// a bare connection loss), and what is left is closed.
Task<void> shutDown(Server& server, std::chrono::seconds drain) {
  server.intake.cancel();
  server.streams.abandonAll();
  if (server.openStreams.count() > 0) {
    logLine("stopping: waiting up to " + std::to_string(drain.count()) + "s for " +
            std::to_string(server.openStreams.count()) + " open stream(s)");
  }
  bool drained = co_await server.openStreams.waitZero(drain);
  if (!drained) {
    logLine("stopping: closing " + std::to_string(server.openStreams.count()) +
            " stream(s) still open");
  }
  server.goingAway.cancel();
  // The clients answer the close frame at once; one that doesn't is not waited for long.
  co_await server.webSockets.waitZero(server.limits.shutdownCloseAnswer);
  server.root.cancel();
}

void stopLoop(asio::io_context* loop) { loop->stop(); }

// Many visitors at once need many descriptors; take what the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (isAdminCommand(args)) return runAdmin(args);
  auto options = parseOptions(args);
  if (!options) return failWith(options.error().message());
  if (options->help) {
    writeOut(usageText());
    return 0;
  }
  std::string clusterSecret;
  if (!options->clusterSecretFile.empty()) {
    auto secret = readOwnerOnlyFile("--cluster-secret-file", options->clusterSecretFile, "secret");
    if (!secret) return failWith(secret.error().message());
    clusterSecret = std::move(*secret);
  }
  if (options->stateFile.empty() && options->store.empty()) options->stateFile = defaultStatePath();
  auto db = openStore(StoreLocation{.stateFile = options->stateFile,
                                    .uri = options->store,
                                    .passwordFile = options->storePasswordFile});
  if (!db) return failWith(db.error().message());
  // A database serves several servers; a state file one.
  if (options->store.empty()) {
    if (auto held = holdStateFile(options->stateFile)) return failWith(held->message());
  }
  auto tokens = loadTokens(*options, **db);
  if (!tokens) return failWith(tokens.error().message());
  auto names = (*db)->names();
  auto accounts = (*db)->accounts();
  if (!accounts) return failWith(accounts.error().message());
  const std::string stateIn = options->store.empty() ? options->stateFile : (*db)->label();
  if (!names) return failWith(names.error().message());
  auto policies = (*db)->policies();
  if (!policies) return failWith(policies.error().message());
  // The files' look is taken before they are read: a change while they load is not missed.
  const CertificateSources certificates = certificateSources(*options);
  const std::string certificatesSeen = fileSignature(certificates);
  std::optional<CertificateSet> tls;
  if (!certificates.empty()) {
    auto files = certificates.list();
    if (!files) return failWith(files.error().message());
    auto loaded = loadCertificates(*files);
    if (!loaded) return failWith(loaded.error().message());
    tls = std::move(*loaded);
  }
  ErrorCode ec;
  auto address = asio::ip::make_address(options->listenHost, ec);
  if (ec) return failWith("--listen: " + options->listenHost + " is not an IP address");
  raiseDescriptorLimit();

  asio::io_context loop(1);
  StateWorker state(std::move(*db), loop.get_executor());
  Server server(loop.get_executor(), *options, std::move(*tokens), state);
#ifdef VEXLIN_SERVER_TEST_BUILD
  // Only the tests' build of the server lets its fixed limits be shortened.
  auto limits = testLimits();
  if (!limits) return failWith(limits.error().message());
  server.limits = *limits;
#endif
  server.names.load(*names, server.tcpPorts, server.udpPorts);
  server.names.applyPolicies(*policies);
  server.accountRates.apply(*accounts);
  if (tls) {
    logLine("certificates: " + describe(tls->summaries));
    server.tls = std::move(tls->context);
  }
  // Destroyed before the server: a stream still running on another loop at the end holds
  // tallies of the server until its loop is gone.
  Loops loops(options->threads);
  server.loops = &loops;
  state.watch(std::chrono::seconds(1),
              [&server](StateChange change) { server.apply(std::move(change)); });
  spawn(loop.get_executor(), keepHouse(server));

  tcp::endpoint endpoint(address, options->listenPort);
  auto listener = listenOn(loop.get_executor(), endpoint);
  if (!listener) {
    std::ostringstream where;
    where << endpoint;
    return failWith("cannot listen on " + where.str() + ": " + listener.error().error.message());
  }
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*listener));
  server.address = acceptor->local_endpoint().address();
  server.port = acceptor->local_endpoint().port();
  std::ostringstream bound;
  bound << acceptor->local_endpoint();
  // A node takes its lease on a connection of its own, and keeps it on a thread of its own.
  std::unique_ptr<LeaseKeeper> lease;
  std::unique_ptr<NodeClaims> claims;
  std::unique_ptr<NodeRoutes> routes;
  if (!options->nodeId.empty()) {
    std::string password;
    if (!options->storePasswordFile.empty()) {
      auto read = readPasswordFile(options->storePasswordFile);
      if (!read) return failWith(read.error().message());
      password = std::move(*read);
    }
    auto leaseStore = PgStore::open(options->store, password);
    if (!leaseStore) return failWith(leaseStore.error().message());
    const std::string nodeAddress =
        options->nodeAddress.empty() ? bound.str() : options->nodeAddress;
    auto started = std::chrono::steady_clock::now();
    auto taken = (*leaseStore)->takeLease(options->nodeId, nodeAddress, options->lease);
    if (!taken) return failWith(taken.error().message());
    if (!*taken) {
      return failWith("--node-id " + options->nodeId +
                      ": another running node holds this id (each node needs its own)");
    }
    server.leaseRenewed = started;
    lease = std::make_unique<LeaseKeeper>(std::move(*leaseStore), options->nodeId, nodeAddress,
                                          options->lease, loop.get_executor(),
                                          [&server](std::chrono::steady_clock::time_point at) {
                                            if (at > server.fencedAt) server.leaseRenewed = at;
                                          });
    server.lease = lease.get();
    // The names of its tunnels are claimed on a third connection, never behind the lease.
    auto claimStore = PgStore::open(options->store, password);
    if (!claimStore) return failWith(claimStore.error().message());
    claims = std::make_unique<NodeClaims>(std::move(*claimStore), options->nodeId);
    server.claims = claims.get();
    spawn(loop.get_executor(), fenceWithoutLease(server));
    // And where the other nodes' tunnels are, on a fourth one that listens for the changes.
    auto routeStore = PgStore::open(options->store, password);
    if (!routeStore) return failWith(routeStore.error().message());
    routes = std::make_unique<NodeRoutes>(server, std::move(*routeStore), clusterSecret);
    server.routes = routes.get();
    server.streams.prefixIds(options->nodeId + "-");
  }

  // SIGHUP reloads the certificates; connections keep the ones they started with.
  std::unique_ptr<CertificateWatcher> certificateWatcher;
  if (server.tls) {
    certificateWatcher = std::make_unique<CertificateWatcher>(
        certificates, certificatesSeen, loop.get_executor(), [&server](CertificateSet set) {
          server.tls = std::move(set.context);
          logLine("certificates reloaded: " + describe(set.summaries));
        });
  }
  asio::signal_set hangUp(loop, SIGHUP);
  std::function<void(ErrorCode, int)> onHangUp = [&](ErrorCode error, int) {
    if (error) return;
    if (certificateWatcher) certificateWatcher->reloadNow();
    hangUp.async_wait(onHangUp);
  };
  hangUp.async_wait(onHangUp);
  // The first signal starts the shutdown; a second one ends the drain at once.
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](ErrorCode error, int) {
    if (error) return;
    logLine("stopping");
    auto drain = [&] {
      asio::co_spawn(loop, shutDown(server, options->drain), [&](std::exception_ptr e) {
        if (e) logEscapedException(e);
        // The wait for a second signal is the last work that would keep the loop running.
        ErrorCode ignored;
        signals.cancel(ignored);
        hangUp.cancel(ignored);
        stopLoop(&loop);
      });
    };
    if (lease) {
      // A node fails its health check and gives its names up first: other nodes take its
      // tunnels over as soon as their clients come back, without waiting for the lease.
      server.leaseGivenUp = true;
      lease->giveUp(drain);
    } else {
      drain();
    }
    signals.async_wait([&](ErrorCode again, int) {
      if (again) return;
      logLine("stopping now");
      server.root.cancel();
      loop.stop();
    });
  });
  spawn(loop.get_executor(), acceptConnections(server, acceptor));
  if (!options->metricsHost.empty()) {
    auto metricsAddress = asio::ip::make_address(options->metricsHost, ec);
    if (ec) return failWith("--metrics: " + options->metricsHost + " is not an IP address");
    tcp::endpoint where(metricsAddress, options->metricsPort);
    auto opened = listenOn(loop.get_executor(), where);
    std::ostringstream text;
    text << (opened ? opened->local_endpoint() : where);
    if (!opened) {
      return failWith("cannot listen on " + text.str() +
                      " for --metrics: " + opened.error().error.message());
    }
    auto metrics = std::make_shared<tcp::acceptor>(std::move(*opened));
    logLine("metrics on http://" + text.str() + "/metrics");
    spawn(loop.get_executor(), serveMetrics(server, metrics));
  }

  writeOut("Listening on " + bound.str() + "\n");
  logLine(std::string("vexlin-server on ") + (server.tls ? "https://" : "http://") + bound.str() +
          " with " + std::to_string(server.tokens.size()) + " token(s); http tunnels at " +
          server.httpUrl("NAME") + "; state in " + stateIn);
  loop.run();

  // Everything was closed by the cancel: let the tasks unwind, for at most two seconds, on this
  // loop and the others (a stream relayed on another loop keeps this one waiting for its end).
  loop.restart();
  auto deadline = std::chrono::steady_clock::now() + server.limits.shutdownUnwind;
  while (loop.run_one_until(deadline) != 0) {
  }
  loops.stop(deadline);
  return 0;
}
