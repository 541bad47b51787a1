#pragma once

// The opening handshake without any I/O: the URL's parts, the upgrade request's bytes and the
// checks on the server's answer.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vexlin::ws {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WsTarget {
  bool tls = false;           // wss
  std::string host;           // to connect to and verify: no brackets, no port
  std::string port;           // as written, or 443 / 80
  std::string hostHeader;     // as written in the URL, with the port only when it names one
  std::string requestTarget;  // path (or "/") and query
};

// Splits a ws:// or wss:// URL (scheme in any case).
Result<WsTarget> parseWsUrl(std::string_view url);

// The upgrade request: request line, Host, User-Agent, then the extra headers and the WebSocket
// headers together in byte order of their names, then the empty line.
std::string upgradeRequest(const WsTarget& target, const Headers& extra, std::string_view key);

// Sec-WebSocket-Accept for a key: Base64 of the SHA-1 of the key and the RFC 6455 GUID.
std::string acceptKey(std::string_view key);

// 16 fresh random bytes in standard Base64.
std::string newKey();

// True if the answer accepts the upgrade: status 101, Upgrade holding the token "websocket",
// Connection holding "upgrade" (tokens compared without regard to case, across every field of
// that name) and Sec-WebSocket-Accept matching the key.
bool answerAccepts(int status, const Headers& headers, std::string_view key);

}  // namespace vexlin::ws
