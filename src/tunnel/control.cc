/*
 * Handles the client's side of the control connection. openControl dials the server's control
 * path, sendOpenRequest then announces a tunnel on that connection, and readControlMessage waits
 * for one message and decodes it. Failures come back as values for the caller to act on.
 */
#include "tunnel/control.h"

namespace vexlin {

std::vector<std::pair<std::string, std::string>> tunnelHeaders(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

Task<Result<std::shared_ptr<ws::Connection>>> openControl(const Config& config, Scope scope) {
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  std::string url = wsURL(config.Server, kControlPath);
  auto headers = tunnelHeaders(config.Token);
  auto opened =
      co_await ws::connect(std::move(url), std::move(headers), controlSettings(), std::move(scope));
  // Set before the caller gets the connection, so the limit already holds for its first read.
  if (opened) (*opened)->setReadLimit(kControlReadLimit);
  co_return opened;
}

Task<Status> sendOpenRequest(ws::Connection& connection, const Tunnel& tunnel) {
  std::string text = openRequest(tunnel);
  // asio::buffer only refers to the bytes, so text stays a named local until the write has
  // completed.
  co_return co_await connection.write(ws::Kind::text, asio::buffer(text));
}

Task<Result<Message>> readControlMessage(ws::Connection& connection) {
  auto received = co_await connection.readMessage();
  if (!received) co_return std::unexpected(std::move(received.error()));
  co_return decodeMessage(received->second);
}

}  // namespace vexlin
