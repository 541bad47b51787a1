/*
 * Reads a directory's entries and turns them into an HTML page of links. readEntries does the
 * blocking system calls and must run off the event loop; listingBody then works on the entries in
 * memory alone. Each name is written twice, percent-encoded by pathReference for the link and
 * escaped by escapeHtmlText for the visible text.
 */
#include "local/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/off_loop.h"
#include "base/text.h"

namespace vexlin {
namespace {

// "/" is kept so that a directory's trailing slash survives. "?", "#" and "%" are absent because
// they would change how the link is parsed, and the double quote because it would end the href
// attribute.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// The duplicated descriptor shares its read position with dirFd, hence the rewind before reading:
// without it, a second listing of the same dirFd would start where the first one stopped.
std::expected<std::vector<ListingEntry>, std::string> readEntries(int dirFd) {
  requireOffLoop("readdir");
  // The stream gets its own descriptor, so that closing it leaves dirFd to its owner.
  int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    // Saved first because close may overwrite errno. A failed fdopendir does not take the
    // descriptor over, so it is closed by hand.
    int error = errno;
    ::close(own);
    return std::unexpected(std::string(std::strerror(error)));
  }
  ::rewinddir(dir.get());
  std::vector<ListingEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart. A failure partway drops the entries read so far.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(std::string(std::strerror(errno)));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory = entry->d_type == DT_DIR;
    // Some file systems leave the type unknown, so it is asked for by name. If that fails too, the
    // entry is still listed, as a non-directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        directory = S_ISDIR(info.st_mode);
      }
    }
    entries.push_back({std::string(name), directory});
  }
  return entries;
}

std::string escapeHtmlText(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string pathReference(std::string_view name) {
  std::string out;
  std::size_t colon = name.find(':');
  // "a:b" becomes "./a:b", while "a/b:c" is left as it is because its slash comes first.
  if (colon != std::string_view::npos &&
      name.substr(0, colon).find('/') == std::string_view::npos) {
    out = "./";
  }
  return out + percentEncode(name, keptInPath);
}

std::string listingBody(std::vector<ListingEntry> entries) {
  // std::string compares as unsigned bytes, so "B" sorts before "a" and UTF-8 after ASCII.
  std::ranges::sort(entries, {}, &ListingEntry::name);
  std::string body =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const ListingEntry& entry : entries) {
    // The slash is added after sorting, so directory "a" stays ahead of "a.txt"; compared as "a/"
    // it would follow, "." being the smaller byte.
    std::string name = entry.directory ? entry.name + "/" : entry.name;
    body.append("<a href=\"")
        .append(pathReference(name))
        .append("\">")
        .append(escapeHtmlText(name))
        .append("</a>\n");
  }
  body += "</pre>\n";
  return body;
}

}  // namespace vexlin
