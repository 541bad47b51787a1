#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One HTTP response. The handler sets every header it means to send (Content-Length included);
// the server streams the pieces in order, reading file ranges in bounded chunks, and leaves the
// body out for HEAD.
struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<OpenFile> file;
  std::vector<BodyPiece> body;

  void setHeader(std::string name, std::string value);
};

}  // namespace vexlin
