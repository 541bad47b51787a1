#pragma once

// A tunnel's target text and what it points to, free of any network type: parsing never touches
// the network, so settings checks and their tests need no event loop.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vexlin {

// Where a tunnel's target text points: the address to connect to and whether to talk TLS.
struct TargetAddress {
  std::string address;     // "host:port" as connected to ("[::1]:443" for IPv6 literals)
  bool tls = false;        // an "https" target
  std::string serverName;  // TLS only: the host name, without port and brackets
};

// Turns a target text into its address: a bare decimal integer is a port on 127.0.0.1; a text
// with "://" is a URL whose scheme (any case) is "tcp", "http" or "https" (default ports 80 and
// 443); anything else is used as it is. Never touches the network.
Result<TargetAddress> parseTarget(std::string_view target);

// True if the whole text is a decimal integer (optional sign) within the range of int64.
bool isDecimalInteger(std::string_view text);

// Splits "host:port" or "[v6]:port" into host (brackets removed) and port.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace vexlin
