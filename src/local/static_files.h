#pragma once

// The static-file handler of the directory share: answers every request from the disk afresh,
// reading nothing outside the shared root.

#include <cstdint>
#include <optional>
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

// The mount of the shared root, as a worker finds it when the share starts: only on a local
// disk or memory file system is what the kernel holds in memory all that a lookup, a stat and a
// read of a cached file need.
struct RootMount {
  bool local = false;
  std::uint64_t id = 0;   // the mount's id as statx reports it
  bool uniqueId = false;  // id is the one never used again (Linux 6.8), else the older one
};
RootMount rootMountOf(const std::string& root);

// serveStatic's answer for a small regular file on the root's mount, made on the event loop: the
// name is looked up only in the kernel's cache of names, the file read only from the pages the
// kernel holds, each call failing at once where it would wait for the disk, and the answer holds
// the file's bytes, not the file. Nothing whenever a step would wait and for every other answer
// (directories, errors, larger files, several ranges): serveStatic gives those on a worker.
std::optional<HttpResponse> serveSmallFileWithoutWaiting(const std::string& root,
                                                         const RootMount& mount,
                                                         const HttpRequest& request,
                                                         const ContentTypes& types);

}  // namespace vexlin
