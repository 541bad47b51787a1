#pragma once

// The server's WebSocket type by name only: headers that pass connections around need not
// compile Beast's WebSocket stream, which only the files that use one include (websocket.h).

#include <boost/beast/websocket/stream_fwd.hpp>

#include "wire/beast_byte_stream.h"

namespace vexlin::server {

using WebSocket = boost::beast::websocket::stream<ByteStream>;

}  // namespace vexlin::server
