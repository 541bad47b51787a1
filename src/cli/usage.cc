/*
 * Builds the help text from one fixed string that ends in "Config: ", so that the settings path
 * completes its last line. The builder takes that path as an argument and reads no environment
 * itself; the printing function looks it up on each call.
 */
#include "cli/usage.h"

#include "base/log.h"
#include "config/config.h"

namespace vexlin {
namespace {

// The column of each description is set by the run of spaces written here, not computed.
constexpr const char* kUsage =
    "Vexlin 0.2 \u2014 self-hosted secure tunnels\n"
    "\n"
    "vexlin auth                                       Save token (reads from stdin)\n"
    "vexlin http 3000 --name demo                        Publish HTTP and WebSocket\n"
    "vexlin tcp 22 --name ssh                            Publish TCP on a persistent port\n"
    "vexlin udp 5353 --name udp-app                      Publish UDP on a persistent port\n"
    "vexlin http https://localhost:8443 --name secure    Verified HTTPS upstream\n"
    "vexlin http 3000 --endpoint ID                      Connect a dashboard endpoint\n"
    "vexlin start --config vexlin.yml                   Start all configured tunnels\n"
    "vexlin files ./public --name files                 Share a directory\n"
    "vexlin doctor                                     Check connection and token\n"
    "vexlin demo --port 3000                            Run a local demonstration app\n"
    "vexlin version\n"
    "\n"
    "Common options: --token TOKEN --config PATH\n"
    "Environment: VEXLIN_TOKEN, VEXLIN_CONFIG\n"
    "Ctrl+C stops tunnels. Config: ";

}  // namespace

std::string usageText(const std::string& configPath) {
  return std::string(kUsage) + configPath + "\n";
}

// The path shown comes from VEXLIN_CONFIG or the default directory. A --config option does not
// change it, even when dispatch prints this text for an unknown command.
void usage() { writeOut(usageText(configPath())); }

}  // namespace vexlin
