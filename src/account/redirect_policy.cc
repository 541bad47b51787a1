/*
 * Decides by comparing scheme and host text whether a redirect keeps the token, and tells which
 * statuses are redirects.
 */
#include "account/redirect_policy.h"

#include "base/text.h"

namespace vexlin {
bool keepsAuthorization(const Origin& from, const Origin& to) {
  if (from.scheme == "https" && to.scheme != "https") return false;
  std::string_view fromHost = from.host;
  std::string_view toHost = to.host;
  // A URL that failed to parse arrives with an empty host; two of those would otherwise compare
  // equal.
  if (fromHost.empty() || toHost.empty()) return false;
  if (equalsIgnoringCase(fromHost, toHost)) return true;
  // An IP address has no subdomains: "1.2.3.4" must not count as below "2.3.4".
  bool ipLiteral = toHost.find(':') != std::string_view::npos ||
                   toHost.find_first_not_of("0123456789.") == std::string_view::npos;
  if (ipLiteral || toHost.size() <= fromHost.size() + 1) return false;
  std::string_view parent = toHost.substr(toHost.size() - fromHost.size());
  // The dot matters: "a.example.com" is below "example.com", "badexample.com" is not.
  return toHost[toHost.size() - fromHost.size() - 1] == '.' && equalsIgnoringCase(parent, fromHost);
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace vexlin
