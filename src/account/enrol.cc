#include "account/enrol.h"

#include <unistd.h>

#include "account/doctor.h"
#include "account/token_input.h"
#include "base/log.h"

namespace vexlin {

Status enrolToken(Config config, const std::string& tokenOption, const std::string& configPath) {
  // A token given as an option is already in config; otherwise the pasted one wins over the
  // file's and the environment's.
  if (tokenOption.empty()) {
    auto line = readSecretLine(STDIN_FILENO, STDERR_FILENO, "Paste access token: ");
    if (!line) return line.error();
    config.Token = std::string(trimUnicodeSpace(*line));
  }
  if (Status invalid = validate(config)) return invalid;
  // Nothing is written unless the service accepts the token.
  if (Status refused = doctor(config)) return refused;
  if (Status failed = saveConfig(configPath, config)) return failed;
  writeOut("Credentials saved to " + configPath + "\n");
  return std::nullopt;
}

}  // namespace vexlin
