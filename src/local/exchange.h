#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.h"

namespace vexlin {

// One HTTP request as the loopback servers hand it to a handler; free of any network type so
// that handlers are tested without sockets.
struct HttpRequest {
  std::string method;
  std::string target;  // the request target as sent (path and query)
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string remoteAddress;  // "ip:port" of the visitor's connection

  // The first value of the named header (name compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// An open file that a response streams from; closed when the last reference goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A piece of a response body: literal bytes, or length bytes of the response's file from offset.
struct BodyPiece {
  std::string bytes;
  std::int64_t fileOffset = 0;
  std::int64_t fileLength = 0;  // > 0: a range of the file, sent after `bytes`
};

// A body of many pieces made one at a time as they are sent, so that its memory does not grow with
// the number of pieces (a multipart answer to a Range header of thousands of ranges).
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  virtual std::size_t count() const = 0;
  virtual BodyPiece at(std::size_t index) const = 0;
};

// A body made as it goes, for as long as its producer likes (a feed of server-sent events): the
// server sends the head, then each piece next() gives until it gives nothing, then ends the
// connection.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual Task<std::optional<std::string>> next() = 0;
};

// One HTTP response. The handler sets every header it means to send (Content-Length included);
// the server streams the pieces in order, reading file ranges in bounded chunks, and leaves the
// body out for HEAD.
struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<OpenFile> file;
  std::vector<BodyPiece> body;
  // When set, the body's pieces in place of `body`.
  std::shared_ptr<const PieceSource> pieces;
  // When set, the body is streamed from it (without a length) after `body`.
  std::shared_ptr<BodyStream> stream;

  void setHeader(std::string name, std::string value);

  // The body's pieces, from `pieces` when set, else from `body`. pieceAt returns `scratch`
  // filled with a made piece, or a reference into `body`.
  std::size_t pieceCount() const;
  const BodyPiece& pieceAt(std::size_t index, BodyPiece& scratch) const;
  // The number of bytes the body puts on the wire.
  std::int64_t bodyLength() const;
};

}  // namespace vexlin
