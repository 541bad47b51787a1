#include "local/static_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log.h"
#include "base/off_loop.h"
#include "base/text.h"
#include "local/conditional.h"
#include "local/listing.h"
#include "local/paths.h"
#include "local/ranges.h"
#include "local/sniff.h"

namespace vexlin {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A file up to this size may be answered on the event loop, its bytes in the answer.
constexpr std::int64_t kLoopFileLimit = 64 * 1024;

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U  // Linux 6.8: a mount id that is never used again
#endif

void removeHeader(HttpResponse& response, std::string_view name) {
  std::erase_if(response.headers,
                [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

void setBody(HttpResponse& response, std::string body) {
  response.setHeader("Content-Length", std::to_string(body.size()));
  response.file.reset();
  response.body.clear();
  response.pieces.reset();
  if (!body.empty()) response.body.push_back(BodyPiece{std::move(body)});
}

enum class KeepValidators { kNo, kYes };

// A plain-text error answer: the message and a line feed.
HttpResponse& answerError(HttpResponse& response, unsigned status, std::string_view message,
                          KeepValidators keep = KeepValidators::kNo) {
  removeHeader(response, "Content-Length");
  if (keep == KeepValidators::kNo) {
    for (std::string_view name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
      removeHeader(response, name);
    }
  }
  response.status = status;
  response.setHeader("Content-Type", kPlainText);
  response.setHeader("X-Content-Type-Options", "nosniff");
  setBody(response, std::string(message) + "\n");
  return response;
}

HttpResponse errorAnswer(unsigned status) {
  HttpResponse response;
  const char* message = status == 404   ? "404 page not found"
                        : status == 403 ? "403 Forbidden"
                                        : "500 Internal Server Error";
  answerError(response, status, message);
  return response;
}

unsigned statusForErrno(int error) {
  if (error == ENOENT) return 404;
  if (error == EACCES || error == EPERM) return 403;
  return 500;
}

// A path element as it goes into a Location: bytes that would end the header line, start a
// query or fragment, or read as an escape are percent-encoded, so that the reference leads back
// to the same name.
std::string locationElement(std::string_view element) {
  return percentEncode(element, [](unsigned char c) {
    return !(c < 0x20 || c == 0x7F || c == '%' || c == '?' || c == '#');
  });
}

HttpResponse redirect(std::string location, const std::string& rawQuery) {
  HttpResponse response;
  response.status = 301;
  if (!rawQuery.empty()) location += "?" + rawQuery;
  response.setHeader("Location", std::move(location));
  response.setHeader("Content-Length", "0");
  return response;
}

ModTime modTimeOf(const struct stat& info) {
  if (info.st_mtim.tv_sec == 0 && info.st_mtim.tv_nsec == 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// The first bytes of an open file for sniffing, then the file is set back to its start.
// Nothing when it cannot be set back.
std::optional<std::string> readHead(int fd) {
  requireOffLoop("read");
  std::string head(kSniffLength, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  return head;
}

// The file's type: from its name's extension, else sniffed from its first bytes (from content
// when the file was read whole). Nothing when the file cannot be set back to its start after
// sniffing.
std::optional<std::string> contentTypeOf(int fd, std::string_view name, const ContentTypes& types,
                                         const std::string* content) {
  if (auto known = types.lookup(extensionOf(name))) return known;
  if (content) return sniffContentType(std::string_view(*content).substr(0, kSniffLength));
  auto head = readHead(fd);
  if (!head) return std::nullopt;
  return sniffContentType(*head);
}

// The ranges of a Range header that holds, or none for the whole file. Nothing when the answer
// is a 416, which is then set in response.
std::optional<std::vector<ByteRange>> wantedRanges(const HttpRequest& request, bool honourRange,
                                                   std::int64_t size, HttpResponse& response) {
  std::vector<ByteRange> ranges;
  if (honourRange) {
    auto parsed = parseRanges(*request.header("Range"), size);
    if (parsed) {
      ranges = std::move(*parsed);
    } else if (!(parsed.error() == RangeError::kNoOverlap && size == 0)) {
      // A client may send a Range with every request; an empty file is then simply sent.
      if (parsed.error() == RangeError::kNoOverlap) {
        response.setHeader("Content-Range", "bytes */" + std::to_string(size));
      }
      answerError(response, 416, rangeErrorText(parsed.error()));
      return std::nullopt;
    }
  }
  // Ranges asking for more bytes than the file holds are an attack or a confused client.
  std::int64_t requested = 0;
  for (const ByteRange& range : ranges) {
    requested += range.length;
    if (requested > size) return std::vector<ByteRange>{};
  }
  return ranges;
}

// The body: one range (206), several as a multipart answer (206), or the whole file.
void setFileBody(HttpResponse& response, std::vector<ByteRange> ranges,
                 const std::string& contentType, std::int64_t size) {
  if (ranges.size() == 1) {
    response.status = 206;
    response.setHeader("Content-Range", contentRange(ranges.front(), size));
    response.body.push_back(BodyPiece{{}, ranges.front().start, ranges.front().length});
  } else if (ranges.size() > 1) {
    response.status = 206;
    std::string boundary = randomBoundary();
    response.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    response.pieces = multipartPieces(std::move(ranges), contentType, size, boundary);
  } else if (size > 0) {
    response.body.push_back(BodyPiece{{}, 0, size});
  }
  response.setHeader("Accept-Ranges", "bytes");
  response.setHeader("Content-Length", std::to_string(response.bodyLength()));
}

// content, when given, is the whole file as read a moment ago; the answer is still made with the
// file's ranges, which the caller then fills from it.
HttpResponse serveFile(const HttpRequest& request, OwnedFd fd, const struct stat& info,
                       std::string_view name, const ContentTypes& types,
                       const std::string* content = nullptr) {
  HttpResponse response;
  ModTime modified = modTimeOf(info);
  if (modified) response.setHeader("Last-Modified", formatHttpDate(*modified));

  PreconditionResult precondition = evaluatePreconditions(request, modified);
  if (precondition.outcome == Precondition::kFailed) {
    response.status = 412;
    response.setHeader("Content-Length", "0");
    return response;
  }
  if (precondition.outcome == Precondition::kNotModified) {
    response.status = 304;
    return response;
  }

  auto contentType = contentTypeOf(fd.get(), name, types, content);
  if (!contentType) return answerError(response, 500, "seeker can't seek");
  response.setHeader("Content-Type", *contentType);

  std::int64_t size = info.st_size;
  auto ranges = wantedRanges(request, precondition.honourRange, size, response);
  if (!ranges) return response;
  setFileBody(response, std::move(*ranges), *contentType, size);
  response.file = std::make_shared<OpenFile>(fd.release());
  return response;
}

HttpResponse serveListing(const HttpRequest& request, int dirFd, const struct stat& info) {
  HttpResponse response;
  ModTime modified = modTimeOf(info);
  if (notModifiedSince(request, modified)) {
    response.status = 304;
    return response;
  }
  if (modified) response.setHeader("Last-Modified", formatHttpDate(*modified));
  auto entries = readEntries(dirFd);
  if (!entries) {
    logLine("http: error reading directory: " + entries.error());
    return answerError(response, 500, "Error reading directory", KeepValidators::kYes);
  }
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  setBody(response, listingBody(std::move(*entries)));
  return response;
}

// The whole file from the pages the kernel holds: nothing when a page would have to come from
// the disk, or when the file no longer holds size bytes.
std::optional<std::string> readWithoutWaiting(int fd, std::int64_t size) {
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    iovec into{content.data() + have, content.size() - have};
    ssize_t n = ::preadv2(fd, &into, 1, static_cast<off_t>(have), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return content;
}

// The answer's file ranges replaced by their bytes from content: the answer holds no file.
bool fillFromContent(HttpResponse& response, const std::string& content) {
  if (response.pieces) return false;  // several ranges: made as they are sent, from the file
  for (BodyPiece& piece : response.body) {
    if (piece.fileLength <= 0) continue;
    piece.bytes.append(content, static_cast<std::size_t>(piece.fileOffset),
                       static_cast<std::size_t>(piece.fileLength));
    piece.fileOffset = 0;
    piece.fileLength = 0;
  }
  response.file.reset();
  return true;
}

}  // namespace

RootMount rootMountOf(const std::string& root) {
  requireOffLoop("statfs");
  struct statfs system {};
  if (::statfs(root.c_str(), &system) != 0) return {};
  switch (static_cast<unsigned long>(system.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      break;
    default:
      return {};  // a network or user-space file system may wait even for what it holds
  }
  struct statx attributes {};
  if (::statx(AT_FDCWD, root.c_str(), 0, STATX_MNT_ID | STATX_MNT_ID_UNIQUE, &attributes) != 0) {
    return {};
  }
  RootMount mount;
  mount.uniqueId = attributes.stx_mask & STATX_MNT_ID_UNIQUE;
  if (!mount.uniqueId && !(attributes.stx_mask & STATX_MNT_ID)) return {};
  mount.local = true;
  mount.id = attributes.stx_mnt_id;
  return mount;
}

std::optional<HttpResponse> serveSmallFileWithoutWaiting(const std::string& root,
                                                         const RootMount& mount,
                                                         const HttpRequest& request,
                                                         const ContentTypes& types) {
  if (!mount.local) return std::nullopt;
  auto target = parseRequestTarget(request.target);
  if (!target) return std::nullopt;
  const std::string& requestPath = target->path;
  // Directories, index files and the redirects between them are the worker's.
  if (requestPath.ends_with('/') || requestPath.ends_with("/index.html")) return std::nullopt;
  std::string name = cleanPath(requestPath);
  auto relative = relativeToRoot(name);
  if (!relative || *relative == ".") return std::nullopt;

  OpenOutcome rootFd = openRootCached(root);
  if (!rootFd.fd) return std::nullopt;
  // Beneath the root and on its mount: the file is on the file system checked at the start.
  OpenOutcome opened = openBeneath(rootFd.fd.get(), *relative, O_RDONLY, FsWait::kNever);
  if (!opened.fd) return std::nullopt;  // missing, refused or not cached: the worker tells
  unsigned want = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME |
                  (mount.uniqueId ? STATX_MNT_ID_UNIQUE : STATX_MNT_ID);
  struct statx attributes {};
  if (::statx(opened.fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, want, &attributes) != 0 ||
      (attributes.stx_mask & want) != want || attributes.stx_mnt_id != mount.id) {
    return std::nullopt;
  }
  if (!S_ISREG(attributes.stx_mode)) return std::nullopt;
  auto size = static_cast<std::int64_t>(attributes.stx_size);
  if (size > kLoopFileLimit) return std::nullopt;  // sent from the worker with sendfile
  auto content = readWithoutWaiting(opened.fd.get(), size);
  if (!content) return std::nullopt;

  struct stat info {};
  info.st_mode = attributes.stx_mode;
  info.st_size = size;
  info.st_mtim.tv_sec = attributes.stx_mtime.tv_sec;
  info.st_mtim.tv_nsec = attributes.stx_mtime.tv_nsec;
  HttpResponse response =
      serveFile(request, std::move(opened.fd), info, urlBaseName(name), types, &*content);
  if (!fillFromContent(response, *content)) return std::nullopt;
  return response;
}

HttpResponse serveStatic(const std::string& root, const HttpRequest& request) {
  return serveStatic(root, request, ContentTypes::system());
}

HttpResponse serveStatic(const std::string& root, const HttpRequest& request,
                         const ContentTypes& types) {
  requireOffLoop("open");
  auto target = parseRequestTarget(request.target);
  if (!target) {
    HttpResponse response;
    response.status = 400;
    response.setHeader("Content-Type", kPlainText);
    setBody(response, "400 Bad Request");
    return response;
  }
  const std::string& requestPath = target->path;
  if (requestPath.ends_with("/index.html")) return redirect("./", target->rawQuery);

  std::string name = cleanPath(requestPath);
  auto relative = relativeToRoot(name);
  if (!relative) return errorAnswer(500);

  OwnedFd rootFd(::open(root.c_str(), O_PATH | O_CLOEXEC));
  if (!rootFd) return errorAnswer(statusForErrno(errno));
  OpenOutcome opened;
  if (*relative == ".") {
    int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    opened = fd >= 0 ? OpenOutcome{OwnedFd(fd), 0} : OpenOutcome{OwnedFd(), errno};
  } else {
    opened = openBeneath(rootFd.get(), *relative, O_RDONLY);
  }
  if (!opened.fd) return errorAnswer(openFailureStatus(rootFd.get(), *relative, opened.error));
  struct stat info {};
  if (::fstat(opened.fd.get(), &info) != 0) return errorAnswer(statusForErrno(errno));

  bool directory = S_ISDIR(info.st_mode);
  if (directory && !requestPath.ends_with('/')) {
    return redirect(locationElement(urlBaseName(requestPath)) + "/", target->rawQuery);
  }
  if (!directory && requestPath.ends_with('/')) {
    std::string base = urlBaseName(requestPath);
    if (base == "/" || base == ".") {
      HttpResponse response;
      return answerError(response, 500, "http: attempting to traverse a non-directory");
    }
    return redirect("../" + locationElement(base), target->rawQuery);
  }
  if (!directory) {
    std::string fileName = name == "/" ? urlBaseName(root) : urlBaseName(name);
    return serveFile(request, std::move(opened.fd), info, fileName, types);
  }

  std::string indexName = *relative == "." ? "index.html" : *relative + "/index.html";
  OpenOutcome index = openBeneath(rootFd.get(), indexName, O_RDONLY);
  struct stat indexInfo {};
  if (index.fd && ::fstat(index.fd.get(), &indexInfo) == 0 && !S_ISDIR(indexInfo.st_mode)) {
    return serveFile(request, std::move(index.fd), indexInfo, "index.html", types);
  }
  return serveListing(request, opened.fd.get(), info);
}

}  // namespace vexlin
