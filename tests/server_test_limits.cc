// The tests' build of the server: its fixed limits are those of VEXLIN_SERVER_TEST_LIMITS when
// set ("openRequest=300ms,idle=1s"), so that a test can wait for a limit in well under a second.
#include <cstdlib>

#include "fixed_limits.h"

namespace vexlin::server {

Result<Limits> testLimits() {
  const char* text = std::getenv("VEXLIN_SERVER_TEST_LIMITS");
  return parseLimits(text != nullptr ? text : "");
}

}  // namespace vexlin::server
