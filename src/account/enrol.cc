#include "account/enrol.h"

namespace vexlin {

Status enrolToken(Config config, const std::string& tokenOption, const std::string& configPath) {
  return Error("auth is not available yet");
}

}  // namespace vexlin
