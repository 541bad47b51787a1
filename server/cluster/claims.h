#pragma once

// A node of a cluster claims each tunnel's name in the shared database before its client hears
// "ready", and gives it up when the tunnel ends: one row of live_tunnels per open tunnel of the
// whole cluster. The claims run on a thread and a database connection of their own, in the order
// the event loop asked for them, and never block the loop.

#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/asio.h"
#include "base/error.h"
#include "state/pg_store.h"

namespace vexlin::server {

struct Server;
class LiveTunnel;
struct NameRecord;

// The node that holds a name, where the other nodes reach it and how long its lease has yet to
// run (neither when this node holds it).
struct NameHolder {
  std::string node;
  NodeLease lease;
};

class NodeClaims {
 public:
  NodeClaims(std::unique_ptr<PgStore> store, std::string node);
  // Finishes the queued releases, then stops the thread.
  ~NodeClaims();
  NodeClaims(const NodeClaims&) = delete;
  NodeClaims& operator=(const NodeClaims&) = delete;

  const std::string& node() const { return node_; }

  // Claims the tunnel's name for this node; gives the node that holds it afterwards (this one
  // when the claim won), or the store's error. The outcome comes back on the awaiting task's
  // loop.
  Task<Result<NameHolder>> claim(LiveClaim tunnel);
  // Gives up a name of this node (its tunnel ended), after the claims queued before.
  void release(std::string name);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<PgStore> store_;
  std::string node_;
  bool failing_ = false;  // the last claim or release found the database out of reach
  std::thread thread_;
};

// The claim of a tunnel about to open on a node (nothing on the only server): nothing when it
// holds the name now, else the close its client gets: 4002 while another node holds the name,
// its lease holds and it answers its health check; 1013 (the client tries again) while this node
// holds no lease or the database does not answer. A holder that does not answer as serving (it
// died, and its lease has yet to lapse) is waited out: the claim is made again every quarter of
// a second until its lease ran out, and only then, if the name is still not this node's, the
// client is told 1013.
Task<std::optional<Error>> claimAcrossNodes(Server& server, const LiveTunnel& tunnel,
                                            const NameRecord& record);
// The tunnel claimed with claimAcrossNodes ended.
void releaseAcrossNodes(Server& server, const std::string& name);

// Until the server stops, on a node: once half a lease passed since the last renewal began, the
// node fences itself (Server::fence): its tunnels end with 1013 and it opens none until it holds
// its lease again.
Task<void> fenceWithoutLease(Server& server);

}  // namespace vexlin::server
