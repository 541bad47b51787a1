#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"
#include "net/websocket.h"
#include "tunnel/protocol.h"

namespace vexlin {

// The control connection carries little traffic: 4096-byte buffers.
inline ws::Settings controlSettings() { return ws::Settings{4096, 4096}; }

// Control messages are small JSON objects. A larger one (or endless continuation frames) is
// answered with close 1009 and ends the connection like any other loss, instead of growing
// the client's memory without bound.
inline constexpr std::int64_t kControlReadLimit = 1 << 20;

// The extra request headers of every tunnel connection: the token as a bearer credential.
std::vector<std::pair<std::string, std::string>> tunnelHeaders(const std::string& token);

// Opens the control connection to config.Server, with kControlReadLimit; cancelling scope
// aborts the attempt.
Task<Result<std::shared_ptr<ws::Connection>>> openControl(const Config& config, Scope scope);

// Announces the tunnel: the open request as one text message.
Task<Status> sendOpenRequest(ws::Connection& connection, const Tunnel& tunnel);

// Reads the next server message; text and binary messages are read alike. A failed read or a
// message that can't be decoded ends the use of the connection.
Task<Result<Message>> readControlMessage(ws::Connection& connection);

}  // namespace vexlin
