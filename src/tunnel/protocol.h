#pragma once

// The client's side of the wire: the WebSocket URLs of the server's paths, the headers of its
// connections and the open request of a configured tunnel. The messages themselves are
// net/messages.h.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "net/messages.h"

namespace vexlin {

// The WebSocket URL of path on the server at base (an http or https URL that validation has
// accepted): https becomes wss, any other scheme ws; host, port and the rest stay as they are.
// Every path byte other than a letter, a digit or one of - _ . ~ $ & + , / : ; = @ is written
// as %XX (upper-case hex), so a stream ID goes into the data path with no other change.
std::string wsURL(std::string_view base, std::string_view path);

// The extra request headers of every tunnel connection: the token as a bearer credential.
std::vector<std::pair<std::string, std::string>> tunnelHeaders(const std::string& token);

// The text of the open request that announces a tunnel: members in key order, no white space,
// one line feed at the end. The target never leaves the client.
std::string openRequest(const Tunnel& tunnel);

}  // namespace vexlin
