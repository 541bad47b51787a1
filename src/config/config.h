#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace vexlin {

// One tunnel description.
struct Tunnel {
  std::string Type;      // "http", "tcp" or "udp"; checked when the tunnel runs
  std::string Target;    // the local target: a port, host and port, or URL
  std::string Name;      // the reserved name asked of the server
  std::string Endpoint;  // the dashboard endpoint ID, or empty

  bool operator==(const Tunnel&) const = default;
};

// The settings of one run.
struct Config {
  std::string Server;  // always defaultServer() after loading
  std::string Token;
  std::map<std::string, Tunnel> Tunnels;

  bool operator==(const Config&) const = default;
};

// The default path of the configuration file.
std::string configPath();

// Reads the settings from the file at path, with the older-location fallback, the defaults and
// the environment on top. A missing file is no error.
Result<Config> loadConfig(const std::string& path);

// Writes the settings to the file at path (directory 0700, new file 0600).
Status saveConfig(const std::string& path, const Config& config);

// Checks that the server URL is usable and that a token is present.
Status validate(const Config& config);

}  // namespace vexlin
