#pragma once

// The server's command line.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexlin::server {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

struct Options {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 7080;
  std::string tokensFile;  // empty: VEXLIN_SERVER_TOKENS
  std::string domain = "localhost";
  PortRange tcpPorts{20000, 20099};
  PortRange udpPorts{20000, 20099};
  std::chrono::seconds udpIdle{60};
  std::string tlsCert;
  std::string tlsKey;
  std::chrono::seconds drain{5};  // how long open streams may finish after SIGINT or SIGTERM
  bool help = false;
};

// Parses the arguments after the program name.
Result<Options> parseOptions(const std::vector<std::string>& args);

// "first-last" with 1 <= first <= last <= 65535.
Result<PortRange> parsePortRange(const std::string& text);

// The usage text printed by --help.
const char* usageText();

}  // namespace vexlin::server
