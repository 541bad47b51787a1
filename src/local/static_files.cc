#include "local/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// The file's type: from its name's extension, else sniffed from its first bytes. Nothing when the
// file cannot be set back to its start after sniffing.
std::optional<std::string> contentTypeOf(int fd, std::string_view name, const ContentTypes& types) {
  if (auto known = types.lookup(extensionOf(name))) return known;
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

HttpResponse serveFile(const HttpRequest& request, OwnedFd fd, const struct stat& info,
                       std::string_view name, const ContentTypes& types) {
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

  auto contentType = contentTypeOf(fd.get(), name, types);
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

}  // namespace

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
