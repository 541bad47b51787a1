#include "server.h"

#include <boost/asio/ssl/context.hpp>
#include <set>

#include "base/log.h"
#include "state/state_worker.h"
#include "wire/refusals.h"

namespace vexlin::server {

Server::Server(asio::any_io_executor executor, Options options, TokenTable tokens,
               StateWorker& state)
    : executor(executor),
      options(std::move(options)),
      tokens(std::move(tokens)),
      state(state),
      tcpPorts(this->options.tcpPorts),
      udpPorts(this->options.udpPorts),
      streams(executor, this->options.streamWait),
      openStreams(executor),
      webSockets(executor) {}

Server::~Server() = default;

Scope Server::tokenScope(std::int64_t tokenId) {
  auto it = tokenScopes.find(tokenId);
  if (it == tokenScopes.end()) it = tokenScopes.emplace(tokenId, root.child()).first;
  return it->second;
}

Task<Status> Server::tunnelOpened(const LiveTunnel& tunnel, NameRecord& record) {
  if (!record.kept) co_return std::nullopt;
  record.lastUsed = nowSeconds();
  StoredName stored{tunnel.name,    tunnel.owner.id, tunnel.owner.email,
                    record.tcpPort, record.udpPort,  record.lastUsed};
  // The name's policy is read back with it: another server on the same store (a node of a
  // cluster) may have set it since this one loaded its names. A tunnel whose policy cannot be
  // read does not open.
  auto policy = std::make_shared<NamePolicy>();
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  std::function<Status(Store&)> save = [stored, policy](Store& db) -> Status {
    if (auto error = db.saveName(stored)) return error;
    auto read = db.policyOf(stored.name);
    if (!read) return read.error();
    if (*read) *policy = std::move(**read);
    return std::nullopt;
  };
  Status failed = co_await state.write(std::move(save));
  // The record may be gone meanwhile (released by the operator): look it up again.
  if (NameRecord* now = names.find(tunnel.name); !failed && now) {
    now->saved = true;
    applyPolicy(*now, *policy);
  }
  co_return failed;
}

void Server::tunnelClosed(const LiveTunnel& tunnel) {
  NameRecord* record = names.find(tunnel.name);
  if (!record || !record->kept || record->live.lock().get() != &tunnel) return;
  record->lastUsed = nowSeconds();
  std::string name = tunnel.name;
  std::int64_t lastUsed = record->lastUsed;
  state.post([name, lastUsed](Store& db) { return db.touchName(name, lastUsed); });
}

void Server::apply(StateChange change) {
  std::set<std::int64_t> valid;
  for (const StoredToken& t : change.tokens)
    if (t.revoked == 0) valid.insert(t.id);
  tokens = TokenTable::fromState(change.tokens);
  logLine(std::string(state.noun()) + " changed: " + std::to_string(tokens.size()) +
          " valid token(s)");
  for (auto it = tokenScopes.begin(); it != tokenScopes.end();) {
    if (valid.contains(it->first)) {
      ++it;
      continue;
    }
    logLine("closing the connections of a revoked token");
    Scope revoked = it->second;
    it = tokenScopes.erase(it);
    revoked.cancel();
  }
  for (const std::string& line : accountRates.apply(change.accounts)) logLine(line);
  for (const std::string& name : change.releasedNames) {
    auto live = names.drop(name, tcpPorts, udpPorts);
    // A save of the name queued before this was seen (its tunnel opened in that moment) has put
    // the row back: the release holds in the file too.
    state.post([name](Store& db) { return db.deleteName(name); });
    logLine("name " + name + " released by the operator");
    if (live && live->endForGood)
      live->endForGood(nameSentence(name, "was released by the server's operator"));
  }
  names.applyPolicies(change.policies);
}

Task<void> keepHouse(Server& server) {
  for (;;) {
    // Awaited apart from the condition: see docs/gcc12-coroutine-temporaries.md.
    bool slept = co_await server.root.sleep(std::chrono::seconds(1));
    if (!slept) break;
    server.dropLapsedNames();
    server.trimMemoryWhenQuiet();
  }
}

std::vector<TunnelSample> Server::tunnelSamples(std::optional<std::int64_t> account) {
  std::vector<TunnelSample> out;
  names.forEachLive([&](const LiveTunnel& t) {
    if (account && t.owner.id != *account) return;
    out.push_back(TunnelSample{t.name, t.type, t.endpoint, t.url, t.counters->counts()});
  });
  return out;
}

void Server::trimMemoryWhenQuiet() {
  // Streams moved to another loop stay counted in openStreams here until they end.
  bool open = openStreams.count() > 0 || streams.size() > 0 || totals.udpFlowsOpen > 0;
  idleTrim.look(open, totals.streams + totals.udpFlows);
}

void Server::dropLapsedNames() {
  for (const std::string& name : names.lapsed(nowSeconds(), options.nameTtl.count())) {
    names.drop(name, tcpPorts, udpPorts);
    logLine("name " + name + " lapsed: unused for " + std::to_string(options.nameTtl.count()) +
            "s");
    state.post([name](Store& db) { return db.deleteName(name); });
  }
}

}  // namespace vexlin::server
