/*
 * Runs one tunnel as a session on the default hooks, which carry the inspector and the loops, and
 * passes its result on.
 */
#include "tunnel/run.h"

#include "tunnel/session.h"

namespace vexlin {

Task<Status> run(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                 std::shared_ptr<StreamInspector> inspector, StreamLoops* loops) {
  co_return co_await runSession(std::move(scope), std::move(config), std::move(tunnel),
                                defaultSessionHooks(std::move(inspector), loops));
}

}  // namespace vexlin
