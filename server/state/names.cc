/*
 * Holds the table of tunnel names in memory: who owns each, which ports it keeps, which tunnel
 * uses it now and which access policy its visitors meet. load() fills it from stored reservations,
 * claim() checks a request and makes or reuses a record, and release() or drop() takes it away. A
 * record points only weakly at its tunnel, so a tunnel that is gone no longer blocks its name.
 * Nothing here locks or writes to the store.
 */
#include "state/names.h"

#include <openssl/rand.h>

#include "tunnels/tunnel.h"
#include "wire/refusals.h"

namespace vexlin::server {

std::vector<std::uint16_t> PortPool::candidates() const {
  if (systemPicks()) return {0};
  std::vector<std::uint16_t> out;
  // The counter is wider than a port: with a range ending at 65535, a 16-bit one would wrap to 0
  // and the loop would not end.
  for (std::uint32_t p = range_.first; p <= range_.last; ++p)
    if (!taken_.contains(static_cast<std::uint16_t>(p)))
      out.push_back(static_cast<std::uint16_t>(p));
  return out;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string invalidNameReason(std::string_view name) {
  bool onlyNameCharacters = true;
  for (char c : name)
    onlyNameCharacters =
        onlyNameCharacters && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  // Length is named as the reason only when the characters are all allowed: 64 times "a" is told
  // it has 64 characters, while a long name with a capital gets the general sentence.
  if (onlyNameCharacters && name.size() > 63)
    return "name is too long: " + std::to_string(name.size()) +
           " characters, at most 63 are allowed";
  return nameSentence(name,
                      "is not valid: use lower-case letters, digits and hyphens, not starting or "
                      "ending with a hyphen");
}

void NameRegistry::load(const std::vector<StoredName>& names, PortPool& tcpPorts,
                        PortPool& udpPorts) {
  for (const StoredName& stored : names) {
    NameRecord& record = records_[stored.name];
    record.owner = stored.accountId;
    record.kept = true;
    record.saved = true;
    record.lastUsed = stored.lastUsed;
    if (stored.tcpPort && tcpPorts.contains(*stored.tcpPort)) {
      record.tcpPort = stored.tcpPort;
      tcpPorts.take(*stored.tcpPort);
    }
    if (stored.udpPort && udpPorts.contains(*stored.udpPort)) {
      record.udpPort = stored.udpPort;
      udpPorts.take(*stored.udpPort);
    }
  }
}

// Leaves `live`, `saved` and the ports of the record alone: the name counts as in use only once
// the caller has set `live`. The limit on names is checked before the record is made, so a refused
// claim leaves nothing behind.
Result<std::string> NameRegistry::claim(std::string name, const Account& owner,
                                        std::size_t maxNames) {
  bool kept = !name.empty();
  if (!kept) {
    do {
      unsigned char random[5];
      RAND_bytes(random, sizeof random);
      static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
      name.clear();
      std::uint64_t bits = 0;
      // Five random bytes make 40 bits, which the next loop cuts into eight groups of 5 bits, one
      // digit each; with the "t" in front a made-up name has 9 characters.
      for (unsigned char b : random) bits = bits << 8 | b;
      for (int i = 0; i < 8; ++i) name.push_back(kDigits[(bits >> (5 * i)) & 31]);
      name = "t" + name;
    } while (records_.contains(name));
  } else if (!validName(name)) {
    return fail(invalidNameReason(name));
  }
  auto found = records_.find(name);
  if (found == records_.end() && kept) {
    std::size_t held = 0;
    // Only kept names of this account count, so made-up names do not use up the limit. A name that
    // already has a record skips this check and can be claimed again at the limit.
    for (const auto& [n, r] : records_) held += r.kept && r.owner == owner.id ? 1 : 0;
    if (held >= maxNames) {
      return fail("account already holds the most names allowed (" + std::to_string(maxNames) +
                  "); use one of them");
    }
  }
  auto [it, inserted] = records_.try_emplace(name);
  NameRecord& record = it->second;
  if (inserted) {
    record.owner = owner.id;
    record.kept = kept;
  } else if (record.owner != owner.id) {
    return fail(nameSentence(name, "belongs to another account"));
  } else if (!record.live.expired()) {
    return fail(nameSentence(name, "is in use by another tunnel"));
  }
  return name;
}

NameRecord* NameRegistry::find(std::string_view name) {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

std::shared_ptr<LiveTunnel> NameRegistry::live(std::string_view name) {
  NameRecord* record = find(name);
  return record ? record->live.lock() : nullptr;
}

void NameRegistry::release(const std::string& name, const LiveTunnel* tunnel, PortPool& tcpPorts,
                           PortPool& udpPorts) {
  auto it = records_.find(name);
  // The caller must still own the tunnel here: once its last owner is gone, the weak pointer locks
  // to null, which does not match `tunnel`, and the record with its ports would stay.
  if (it == records_.end() || it->second.live.lock().get() != tunnel) return;
  it->second.live.reset();
  if (it->second.kept) return;
  if (it->second.tcpPort) tcpPorts.give(*it->second.tcpPort);
  if (it->second.udpPort) udpPorts.give(*it->second.udpPort);
  records_.erase(it);
}

}  // namespace vexlin::server

namespace vexlin::server {

std::shared_ptr<LiveTunnel> NameRegistry::drop(const std::string& name, PortPool& tcpPorts,
                                               PortPool& udpPorts) {
  auto it = records_.find(name);
  if (it == records_.end()) return nullptr;
  // Locked before the erase, which destroys the weak pointer. When the returned tunnel ends later,
  // release() finds no record, or one that is not its own, and does nothing.
  auto live = it->second.live.lock();
  if (it->second.tcpPort) tcpPorts.give(*it->second.tcpPort);
  if (it->second.udpPort) udpPorts.give(*it->second.udpPort);
  records_.erase(it);
  return live;
}

namespace {

// A null Access in the cell stands for no policy. The cell itself is kept and only its content
// replaced, so visitors' checks that hold the cell see the change.
void applyToCell(AccessCell& cell, const NamePolicy& policy) {
  std::shared_ptr<const Access> current = cell.get();
  if (current ? current->policy() == policy : policy.empty()) return;
  cell.set(policy.empty() ? nullptr : std::make_shared<const Access>(policy));
}

}  // namespace

void applyPolicy(NameRecord& record, const NamePolicy& policy) {
  applyToCell(*record.access, policy);
}

void NameRegistry::applyPolicies(const std::vector<std::pair<std::string, NamePolicy>>& policies) {
  // The keys are views into `policies`, which outlives this map.
  std::map<std::string_view, const NamePolicy*> byName;
  for (const auto& [name, policy] : policies) byName.emplace(name, &policy);
  static const NamePolicy kNone;
  for (auto& [name, record] : records_) {
    auto it = byName.find(name);
    applyPolicy(record, it == byName.end() ? kNone : *it->second);
  }
  // Built anew, so names that gained a record or lost their policy fall out; a name that stays
  // keeps its cell, which visitors may already hold.
  std::map<std::string, std::shared_ptr<AccessCell>, std::less<>> unrecorded;
  for (const auto& [name, policy] : byName) {
    if (records_.contains(name)) continue;
    auto it = unrecorded_.find(name);
    auto cell = it == unrecorded_.end() ? std::make_shared<AccessCell>() : it->second;
    applyToCell(*cell, *policy);
    unrecorded.emplace(name, std::move(cell));
  }
  unrecorded_ = std::move(unrecorded);
}

std::shared_ptr<AccessCell> NameRegistry::accessOf(std::string_view name) {
  if (NameRecord* record = find(name)) return record->access;
  auto it = unrecorded_.find(name);
  return it == unrecorded_.end() ? std::make_shared<AccessCell>() : it->second;
}

// The bound is inclusive: with a ttl of 100, a name last used at 900 lapses at 1000. Nothing is
// removed here; the caller drops the names given.
std::vector<std::string> NameRegistry::lapsed(std::int64_t now, std::int64_t ttl) const {
  std::vector<std::string> out;
  for (const auto& [name, record] : records_) {
    if (record.kept && record.live.expired() && now - record.lastUsed >= ttl) out.push_back(name);
  }
  return out;
}

}  // namespace vexlin::server
