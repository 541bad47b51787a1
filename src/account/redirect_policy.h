#pragma once

#include <string_view>

namespace vexlin {

// Whether a redirect to toHost may carry the Authorization header that was set for fromHost, the
// host of the first request: only the same host or one of its subdomains receives it. Hosts are
// compared without their ports and without regard to letter case.
bool keepsAuthorization(std::string_view fromHost, std::string_view toHost);

// Whether an HTTP status asks the client to follow the Location header.
bool isRedirectStatus(long status);

}  // namespace vexlin
