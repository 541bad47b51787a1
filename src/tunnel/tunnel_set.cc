#include "tunnel/tunnel_set.h"

namespace vexlin {

Task<Status> startTunnels(Scope scope, Config config) {
  co_return Error("start is not available yet");
}

}  // namespace vexlin
