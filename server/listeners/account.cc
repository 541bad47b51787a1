// GET /api/me: the account a token belongs to. GET /api/tunnels: that account's open tunnels,
// never another account's.

#include "base/json_writer.h"
#include "listeners/routes.h"

namespace vexlin::server {

Task<void> serveAccount(Server& server, ByteStream transport, RequestHead head, Account account) {
  unsigned status = 200;
  std::string_view target = head.request.target();
  bool tunnels = target.substr(0, target.find('?')) == "/api/tunnels";
  std::string body = tunnels ? tunnelsJson(server.tunnelSamples(account.id)) + "\n"
                             : JsonObjectWriter().string("email", account.email).finish() + "\n";
  Headers headers{{"Content-Type", "application/json"}};
  if (head.request.method() != boost::beast::http::verb::get) {
    status = 405;
    body = "only GET is allowed here\n";
    headers = Headers{{"Allow", "GET"}};
  }
  co_await answerAndClose(transport, status, body, std::move(headers));
}

}  // namespace vexlin::server
