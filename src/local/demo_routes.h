#pragma once

// The demo app's routes, apart from the server that carries them.

#include <cstddef>
#include <string_view>

#include "local/exchange.h"

namespace vexlin {

// Bytes of a request body that the echo reads; the rest is not looked at.
inline constexpr std::size_t kDemoBodyLimit = 65536;

// The page every path but the echo answers: 636 bytes of UTF-8 on one line.
extern const std::string_view kDemoPage;

// The demo app's router: a request path that is not clean is redirected (301) to its clean form;
// "/api/echo" answers with the JSON echo of the request; every other path with the page.
HttpResponse answerDemo(const HttpRequest& request);

}  // namespace vexlin
