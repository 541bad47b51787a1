#pragma once

// Tunnel names and the ports kept for them. A name asked for by a user stays bound to that
// user's account, with its public address, for as long as the reservation lasts (it is kept in
// the state file across restarts), so a reconnecting client gets the same address back; a name
// the server made up is dropped with its tunnel.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "options.h"
#include "state/access.h"
#include "state/tokens.h"

namespace vexlin::server {

class LiveTunnel;

struct NameRecord {
  std::int64_t owner = 0;     // Account::id
  bool kept = false;          // asked for by the user: kept after its tunnel ends
  bool saved = false;         // kept, and in the state file: a restart keeps it too
  std::int64_t lastUsed = 0;  // seconds since the epoch: its tunnel opened or ended
  std::optional<std::uint16_t> tcpPort;
  std::optional<std::uint16_t> udpPort;
  std::weak_ptr<LiveTunnel> live;  // the tunnel holding the name now, if any
  // The name's policy in force; its visitors' checks hold the cell.
  std::shared_ptr<AccessCell> access = std::make_shared<AccessCell>();
};

// Puts `policy` in force for the name of `record`; a policy equal to the one in force changes
// nothing (what it remembered of passwords stays).
void applyPolicy(NameRecord& record, const NamePolicy& policy);

// The ports of one range and which of them are kept for names or in use. The range 0 lets the
// system pick each port.
class PortPool {
 public:
  explicit PortPool(PortRange range) : range_(range) {}
  bool systemPicks() const { return range_.first == 0; }
  bool contains(std::uint16_t port) const {
    return systemPicks() || (port >= range_.first && port <= range_.last);
  }
  // The ports not taken, in order; just 0 when the system picks.
  std::vector<std::uint16_t> candidates() const;
  void take(std::uint16_t port) { taken_.insert(port); }
  void give(std::uint16_t port) { taken_.erase(port); }

  // Binds the name's own port when it has one; otherwise the first port of the pool that binds,
  // which then becomes the name's. bind(port) gives a Result of the bound socket. A port the
  // system picked stays the name's only while nothing else holds it: then the system picks
  // another, which becomes the name's.
  template <class Bind>
  auto bindFor(std::optional<std::uint16_t>& namePort, Bind bind, const char* noneFree)
      -> decltype(bind(std::uint16_t{})) {
    if (namePort) {
      auto bound = bind(*namePort);
      if (bound || !systemPicks()) return bound;
      give(*namePort);
      namePort.reset();
    }
    for (std::uint16_t port : candidates()) {
      auto bound = bind(port);
      if (bound) {
        namePort = bound->local_endpoint().port();
        take(*namePort);
        return bound;
      }
    }
    return fail(noneFree);
  }

 private:
  PortRange range_;
  std::set<std::uint16_t> taken_;
};

// Whether `name` can be a tunnel name: one DNS label of lower-case letters, digits and hyphens.
bool validName(std::string_view name);
// Why `name` is not valid, as a reason that fits a close frame.
std::string invalidNameReason(std::string_view name);

class NameRegistry {
 public:
  // The reservations of the state file. A port outside today's range is forgotten (the name
  // gets a new one); the others are taken from the pools.
  void load(const std::vector<StoredName>& names, PortPool& tcpPorts, PortPool& udpPorts);

  // Takes `name` for a tunnel of `owner` (a made-up name when empty); a new reservation counts
  // against `maxNames` of the account. The error text is what the client is told.
  Result<std::string> claim(std::string name, const Account& owner, std::size_t maxNames);
  NameRecord* find(std::string_view name);
  // The live tunnel holding the name, if any.
  std::shared_ptr<LiveTunnel> live(std::string_view name);
  // The tunnel holding the name ended: a made-up name goes, with the ports it used. Nothing
  // happens when the name is no longer that tunnel's.
  void release(const std::string& name, const LiveTunnel* tunnel, PortPool& tcpPorts,
               PortPool& udpPorts);
  // Drops a reservation with its ports; gives the tunnel that held it, if any.
  std::shared_ptr<LiveTunnel> drop(const std::string& name, PortPool& tcpPorts, PortPool& udpPorts);
  // Calls fn(const LiveTunnel&) for each tunnel holding a name now, in the order of names.
  template <class Fn>
  void forEachLive(Fn fn) const {
    for (const auto& [name, record] : records_)
      if (auto live = record.live.lock()) fn(*live);
  }
  // The policies of the store, every name not among them with none.
  void applyPolicies(const std::vector<std::pair<std::string, NamePolicy>>& policies);
  // The policy in force for the visitors of `name`: its record's, or for a name this registry
  // does not hold (reserved by another node of a cluster after this one loaded its names) the
  // one the store's policies give it; an empty cell for none.
  std::shared_ptr<AccessCell> accessOf(std::string_view name);
  // Reservations without a tunnel whose last use is `ttl` seconds or more before `now`.
  std::vector<std::string> lapsed(std::int64_t now, std::int64_t ttl) const;

 private:
  std::map<std::string, NameRecord, std::less<>> records_;
  std::map<std::string, std::shared_ptr<AccessCell>, std::less<>> unrecorded_;
};

}  // namespace vexlin::server
