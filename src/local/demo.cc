#include "local/demo.h"

namespace vexlin {

Task<Status> serveDemo(Scope scope, std::int64_t port) {
  co_return Error("demo is not available yet");
}

}  // namespace vexlin
