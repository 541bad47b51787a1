#pragma once

// The state in a PostgreSQL database, which several servers can share (--store URI). One
// connection, used by one thread at a time; a connection that broke is made again before the
// next statement that runs outside a transaction. Every statement takes its values as parameters.
// Other connections' writes show through a counter row that every write transaction raises
// (store_changes): the row's lock orders the writers, so a connection that raised it from the
// value it last saw knows that nobody else wrote in between.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "state/store.h"

struct pg_conn;
struct pg_result;

namespace vexlin::server {

// The URI as messages show it: the password (user:PASSWORD@ or password=...) left out.
std::string redactedUri(const std::string& uri);

// Whether `uri` is a PostgreSQL connection URI (postgresql:// or postgres://).
bool isPostgresUri(const std::string& uri);

// The first line of a password file, refused when the file is readable by its group or others.
Result<std::string> readPasswordFile(const std::string& path);
// The same for the file of another option (--cluster-secret-file) that holds a `noun`; messages
// start with the option.
Result<std::string> readOwnerOnlyFile(const std::string& option, const std::string& path,
                                      const std::string& noun);

// A tunnel open on one node of a cluster, as its row of live_tunnels holds it.
struct LiveClaim {
  std::string name;
  std::int64_t accountId = 0;
  std::string type;  // "http", "tcp" or "udp"
  std::optional<std::uint16_t> tcpPort;
  std::optional<std::uint16_t> udpPort;
};

// Where a live tunnel is served: its claim, its node and where the other nodes reach that one.
struct NodeLease {
  std::string address;
  std::chrono::milliseconds left{0};
};

struct LiveRoute {
  LiveClaim tunnel;
  std::string node;
  std::string address;
};

class PgStore final : public Store {
 public:
  // Connects and migrates; `password`, when not empty, wins over one in the URI. Several servers
  // starting at once migrate one after the other. A database that holds tables of something else
  // or a newer schema is refused.
  static Result<std::unique_ptr<PgStore>> open(const std::string& uri,
                                               const std::string& password = {});
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  const std::string& label() const override { return label_; }
  const char* noun() const override { return "store"; }

  // Store; see there.
  Result<ImportReport> importTokens(const std::vector<FileToken>& entries) override;
  Result<std::vector<StoredToken>> tokens() override;
  Result<std::string> addToken(const std::string& email) override;
  Result<std::size_t> revoke(const std::string& emailOrPrefix) override;
  Result<std::vector<StoredAccount>> accounts() override;
  Result<bool> setAccountRate(const std::string& email, std::optional<std::int64_t> rate) override;
  Result<std::vector<StoredName>> names() override;
  Status saveName(const StoredName& name) override;
  Status touchName(const std::string& name, std::int64_t lastUsed) override;
  Status deleteName(const std::string& name) override;
  Result<bool> releaseName(const std::string& name) override;
  Result<std::vector<std::pair<std::int64_t, std::string>>> releasesAfter(
      std::int64_t afterId) override;
  Result<std::int64_t> lastReleaseId() override;
  Result<std::vector<std::pair<std::string, NamePolicy>>> policies() override;
  Result<std::optional<NamePolicy>> policyOf(const std::string& name) override;
  Result<bool> setPolicy(const std::string& name, const NamePolicy& policy) override;
  // Counts the times the counter row was seen raised by others.
  Result<std::int64_t> changeMark() override;

  // The nodes of a cluster, which share this database. A node holds a lease on its id (row of
  // nodes) that it renews well before it ends, and each open tunnel of a node is a row of
  // live_tunnels naming the node. The leases are timed by the database's clock, so the nodes'
  // clocks need not agree. None of these writes raises the change counter: they are no news
  // for the other nodes' tokens and releases.

  // Takes the lease of `node` for `lease` from now, unless a node of that id still holds it
  // (then false: two servers were given one id).
  Result<bool> takeLease(const std::string& node, const std::string& address,
                         std::chrono::milliseconds lease);
  // Extends the lease of `node` to `lease` from now; false when it had lapsed or its row is
  // gone: the node's tunnels may be another's by now, and the node must stop serving them.
  Result<bool> renewLease(const std::string& node, const std::string& address,
                          std::chrono::milliseconds lease);
  // Ends the lease of `node` at once (it stops): the id is free for its next start.
  Status dropLease(const std::string& node);
  // Claims `tunnel`'s name for `node` in one statement: the row is made, kept (the node holds it
  // already) or taken over from a node whose lease lapsed. Gives the node that holds the name
  // afterwards: `node` when the claim won. A port held by another live row is an error.
  Result<std::string> claimLive(const LiveClaim& tunnel, const std::string& node);
  // Where the other nodes reach `node` (its --node-address) and how long its lease has yet to
  // run (0 once it lapsed); an empty address when it has no row.
  Result<NodeLease> nodeLease(const std::string& node);
  // Gives up one name of `node` (its tunnel ended); a name held by another node stays.
  Status releaseLive(const std::string& name, const std::string& node);
  // Gives up every name of `node` (it stops).
  Status releaseAllLive(const std::string& node);

  // Every claim and release of a name is announced on the channel vexlin_routes, its payload the
  // name ("*" when any number of names changed), to connections that listen there.
  static constexpr char kRoutesChannel[] = "vexlin_routes";
  // The live tunnels of every node, or of the one name `name` (empty: all).
  Result<std::vector<LiveRoute>> liveRoutes(const std::string& name = {});
  // Listens on kRoutesChannel from now on (again after the connection was made again).
  Status listenForRoutes();
  // The payloads that came on the channel, after waiting up to `wait` for the first; an error
  // when the connection broke (then listenForRoutes again).
  Result<std::vector<std::string>> routeChanges(std::chrono::milliseconds wait);

  // The server process of this connection (tests end it to break the connection).
  int backendPid() const;

 private:
  friend class PgTransaction;
  struct Rows;
  using Params = std::vector<std::optional<std::string>>;

  PgStore(pg_conn* conn, std::string label);
  Error error(const std::string& what) const;
  // Runs one statement with its parameters (text); on failure the error names the store.
  Result<Rows> run(const char* sql, const Params& params = {});
  // Runs statements without parameters (BEGIN, a migration); `what` heads its error.
  Status script(const char* sql, const char* what = "query");
  Status migrate();
  Result<std::int64_t> accountFor(const std::string& email);
  // Tells the connections that listen on kRoutesChannel; a failure is left to them to make up.
  void notifyRoutes(const std::string& payload);

  std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn_;
  std::string label_;
  bool inTransaction_ = false;
  std::int64_t seenChanges_ = 0;  // the counter row as this connection last knew it
  std::int64_t mark_ = 0;
};

}  // namespace vexlin::server
