// The test build's server URL: VEXLIN_TEST_SERVER when set, so that tests can point the
// program at a server on a port chosen at run time; the configured URL otherwise.
#include <cstdlib>

#include "config/default_server.h"

namespace vexlin {

std::string defaultServer() {
  const char* fromEnv = std::getenv("VEXLIN_TEST_SERVER");
  if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
  return VEXLIN_DEFAULT_SERVER;
}

}  // namespace vexlin
