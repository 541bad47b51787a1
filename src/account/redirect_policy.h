#pragma once

#include <string>
#include <string_view>

namespace vexlin {

// The scheme (lower case) and host of a request's URL.
struct Origin {
  std::string scheme;
  std::string host;
};

// Whether a redirect to `to` may carry the Authorization header that was set for `from`, the
// first request: only the same host or one of its subdomains receives it (hosts compared without
// ports and without regard to letter case), and never over plain http after https, where the
// token would cross the network in the clear.
bool keepsAuthorization(const Origin& from, const Origin& to);

// Whether an HTTP status asks the client to follow the Location header.
bool isRedirectStatus(long status);

}  // namespace vexlin
