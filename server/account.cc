// GET /api/me: the account a token belongs to.

#include "base/json_writer.h"
#include "routes.h"

namespace vexlin::server {

Task<void> serveAccount(Server& server, Transport transport, RequestHead head, Account account) {
  unsigned status = 200;
  std::string body = JsonObjectWriter().string("email", account.email).finish() + "\n";
  Headers headers{{"Content-Type", "application/json"}};
  // The answer for a GET is prepared first, and any other method replaces status, body and headers
  // together, so a 405 carries neither the account's email nor the JSON content type.
  if (head.request.method() != boost::beast::http::verb::get) {
    status = 405;
    body = "only GET is allowed here\n";
    headers = Headers{{"Allow", "GET"}};
  }
  co_await answerAndClose(transport, status, body, std::move(headers));
}

}  // namespace vexlin::server
