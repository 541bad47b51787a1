/*
 * Builds the texts the client sends to reach the server and announce a tunnel: WebSocket URLs with
 * escaped paths, the authorization header and the open request.
 */
#include "tunnel/protocol.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"

namespace vexlin {
namespace {

// A percent sign is not kept, so an already escaped "%2F" becomes "%252F"; a question mark becomes
// "%3F" and can't start a query.
bool keepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) { return percentEncode(path, keepsInPath); }

}  // namespace

std::string wsURL(std::string_view base, std::string_view path) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return std::string(base);  // validation never lets such a base through
  boost::urls::url url = *parsed;
  url.set_scheme(equalsIgnoringCase(url.scheme(), "https") ? "wss" : "ws");
  url.set_encoded_path(escapePath(path));
  return std::string(url.buffer());
}

std::vector<std::pair<std::string, std::string>> tunnelHeaders(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

std::string openRequest(const Tunnel& tunnel) {
  return openRequestText(OpenRequest{tunnel.Type, tunnel.Name, tunnel.Endpoint});
}

}  // namespace vexlin
