/*
 * Decides whether the settings hold an acceptable server address and a token, and gives the first
 * problem found: the address's form, then its scheme, then the token.
 */
#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/text.h"
#include "config/config.h"

namespace vexlin {
namespace {}  // namespace

Status validate(const Config& config) {
  const Error badUrl("server must be an http(s) URL without a path");
  auto parsed = boost::urls::parse_uri_reference(config.Server);
  if (!parsed) return badUrl;
  const boost::urls::url_view& url = *parsed;
  std::string path = url.path();
  // A relative reference parses too: example.com alone becomes a path with no host, and the host
  // test turns it away.
  if (url.encoded_host().empty() || url.has_userinfo() || !url.encoded_query().empty() ||
      !url.encoded_fragment().empty() || !(path.empty() || path == "/") || !allDigits(url.port())) {
    return badUrl;
  }

  std::string scheme = asciiLower(url.scheme());
  if (scheme != "https") {
    // Plain http only where nothing leaves the machine.
    std::string host = url.host_address();
    // host_address() gives an IPv6 host without its brackets, so [::1] matches here.
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (scheme != "http" || !loopback) return Error("remote server requires HTTPS");
  }

  if (config.Token.empty()) return Error("set VEXLIN_TOKEN or run vexlin auth");
  return std::nullopt;
}

}  // namespace vexlin
