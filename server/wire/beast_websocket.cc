#include "wire/beast_websocket.h"

#include <boost/beast/websocket/stream.hpp>
#include <chrono>

#include "net/stream_transport.h"
#include "wire/data_connection.h"
#include "wire/http_head.h"

namespace vexlin::server {

namespace websocket = boost::beast::websocket;

namespace {

Task<void> closeWith(std::shared_ptr<WebSocket> ws, websocket::close_reason reason) {
  co_await ws->async_close(reason, kAwait);
  ws->next_layer().close();
}

}  // namespace

void startClose(std::shared_ptr<WebSocket> ws, std::shared_ptr<bool> closing, ws::CloseCode code,
                std::string reason) {
  if (*closing) return;
  *closing = true;
  websocket::close_reason frame(static_cast<websocket::close_code>(ws::codeOf(code)), reason);
  auto executor = ws->get_executor();
  spawn(executor, closeWith(std::move(ws), std::move(frame)));
}

Task<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(ByteStream transport,
                                                         const RequestHead& head,
                                                         const Limits& limits) {
  auto ws = std::make_shared<WebSocket>(std::move(transport));
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = limits.handshake;
  timeouts.idle_timeout = limits.idle;
  timeouts.keep_alive_pings = true;
  ws->set_option(timeouts);
  ws->read_message_max(limits.controlMessage);
  // Each message goes out as one frame, so a 32 KiB chunk from a visitor is one frame.
  ws->auto_fragment(false);
  // The request head was read by the router; Beast parses it again from these bytes and keeps
  // whatever followed it as the first frame bytes.
  auto [ec] = co_await ws->async_accept(asio::buffer(head.bytes), kAwait);
  if (ec) co_return fail("websocket upgrade: " + ec.message());
  co_return ws;
}

Task<Result<std::shared_ptr<DataConnection>>> acceptDataConnection(ByteStream transport,
                                                                   const RequestHead& head,
                                                                   const DataLimits& limits,
                                                                   Limits::Duration handshake) {
  // Beast answers the upgrade from the head alone; whatever followed it stays ours, the first
  // frame bytes.
  std::size_t headEnd = head.bytes.find("\r\n\r\n");
  headEnd = headEnd == std::string::npos ? head.bytes.size() : headEnd + 4;
  WebSocket ws(std::move(transport));
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = handshake;
  timeouts.idle_timeout = websocket::stream_base::none();
  ws.set_option(timeouts);
  auto [ec] = co_await ws.async_accept(asio::buffer(head.bytes.data(), headEnd), kAwait);
  if (ec) co_return fail("websocket upgrade: " + ec.message());
  auto executor = ws.get_executor();
  auto data =
      std::make_shared<DataConnection>(executor, net::streamTransport(std::move(ws.next_layer())),
                                       head.bytes.substr(headEnd), limits);
  data->start();
  co_return data;
}

}  // namespace vexlin::server
