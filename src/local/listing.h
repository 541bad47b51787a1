#pragma once

// The HTML listing of a shared directory.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vexlin {

struct ListingEntry {
  std::string name;
  bool directory = false;
};

// Every entry of the open directory dirFd except "." and "..", unsorted; the system's reason on
// failure. A symbolic link is listed as what it is, not as what it points to.
std::expected<std::vector<ListingEntry>, std::string> readEntries(int dirFd);

// The listing page: entries sorted by name byte by byte, a directory's name with "/" appended,
// one line `<a href="reference">text</a>` each.
std::string listingBody(std::vector<ListingEntry> entries);

// The name as HTML text: & < > " ' replaced by character references.
std::string escapeHtmlText(std::string_view name);

// The name as a relative URL path reference: percent-encoded, with "./" in front when a ":"
// comes before the first "/" (so that it is not read as a scheme).
std::string pathReference(std::string_view name);

}  // namespace vexlin
