#pragma once

// The static-file handler of the directory share: answers every request from the disk afresh,
// reading nothing outside the shared root.

#include <string>

#include "local/exchange.h"
#include "local/mime_types.h"

namespace vexlin {

// Answers a request for the directory tree at root (absolute and lexically cleaned): redirects,
// listings, files (whole, one range or several), conditional answers and errors. Every method
// is answered like GET; the server leaves the body out for HEAD. A file's bytes are not read
// here: the response holds the open file and the ranges to send. Content types come from the
// system table over the built-in one, else from sniffing the file's first 512 bytes.
HttpResponse serveStatic(const std::string& root, const HttpRequest& request);

// The same with a given table of content types.
HttpResponse serveStatic(const std::string& root, const HttpRequest& request,
                         const ContentTypes& types);

}  // namespace vexlin
