#pragma once

// A plain-or-TLS byte stream as the WebSocket framing sees it: the client's data connections and
// the server's ends of them.

#include <memory>

#include "base/byte_stream.h"
#include "net/transport.h"

namespace vexlin::net {

// A TCP connection ending without TLS's close_notify reads as the end of the stream.
std::unique_ptr<Transport> streamTransport(ByteStream stream);

}  // namespace vexlin::net
