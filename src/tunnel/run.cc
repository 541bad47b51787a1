#include "tunnel/run.h"

namespace vexlin {

Task<Status> run(Scope scope, Config config, Tunnel tunnel) {
  co_return Error("tunnels are not available yet");
}

}  // namespace vexlin
