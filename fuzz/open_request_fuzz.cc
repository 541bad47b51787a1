// The server's reader of a control connection's open request over arbitrary texts. Besides not
// crashing: a refusal carries a close code that ends the client's session and a text, an
// accepted request names a known tunnel type, and the request as the client writes it is read
// back with the same fields.
#include "config/config.h"
#include "fields.h"
#include "net/messages.h"
#include "tunnel/protocol.h"

using vexlin::parseOpenRequest;
using vexlin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = parseOpenRequest(vexlin::fuzz::text(data, size));
  if (!request) {
    const auto& close = request.error().close();
    require(close.has_value(), "a refused open request closes the connection");
    require(close->code == 4000 || close->code == 4001,
            "a refused open request closes with 4000 or 4001");
    require(!close->text.empty(), "a refusal says why");
    return 0;
  }
  require(request->type == "http" || request->type == "tcp" || request->type == "udp",
          "an accepted request names a known type");

  vexlin::Tunnel tunnel;
  tunnel.Type = request->type;
  tunnel.Name = request->name;
  tunnel.Endpoint = request->endpoint;
  auto again = parseOpenRequest(vexlin::openRequest(tunnel));
  require(again.has_value(), "the client's form of an accepted request is accepted");
  require(again->type == request->type && again->name == request->name &&
              again->endpoint == request->endpoint,
          "the client's form of an accepted request reads back with the same fields");
  return 0;
}
