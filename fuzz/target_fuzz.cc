// The tunnel target parser over arbitrary target texts. Besides not crashing: a port number
// becomes a port on 127.0.0.1, a text without "://" is used as it is, and a URL target gives an
// address that ends in a decimal port, with the TLS server name its host.
#include <algorithm>
#include <string>

#include "fields.h"
#include "tunnel/dial_target.h"

using vexlin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = vexlin::fuzz::text(data, size);
  auto parsed = vexlin::parseTarget(target);
  if (!parsed) {
    require(!parsed.error().message().empty(), "a refused target says why");
    require(target.find("://") != std::string_view::npos, "only a URL target is refused");
    return 0;
  }
  if (vexlin::isDecimalInteger(target)) {
    require(parsed->address == "127.0.0.1:" + std::string(target) && !parsed->tls,
            "a port number is a port on 127.0.0.1");
    return 0;
  }
  if (target.find("://") == std::string_view::npos) {
    require(parsed->address == target && !parsed->tls, "a plain address is used as it is");
    return 0;
  }
  // The host is percent-decoded and may itself hold colons; the port is what follows the last.
  const std::string& address = parsed->address;
  const std::size_t colon = address.rfind(':');
  require(colon != std::string::npos, "a URL target's address has a port");
  const std::string port = address.substr(colon + 1);
  require(!port.empty() &&
              std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }),
          "a URL target's port is decimal");
  if (parsed->tls) {
    const std::string host = address.substr(0, colon);
    require(host == parsed->serverName || host == "[" + parsed->serverName + "]",
            "the TLS server name is the target's host");
  } else {
    require(parsed->serverName.empty(), "only a TLS target has a server name");
  }
  return 0;
}
