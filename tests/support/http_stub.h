#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexlin::test {

// One request as the stub received it: the request line's parts and the head's lines.
struct StubRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (any letter case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

// The bytes of a whole HTTP/1.1 response that closes the connection after the body.
std::string httpResponse(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

// A scripted HTTP/1.1 server on a loopback address and a port of its own choosing, serving one
// connection at a time on a thread of its own. For each request head the script returns the
// raw bytes to answer with (the connection is then closed), or nothing to leave the request
// unanswered and the connection open until the stub is destroyed.
class HttpStub {
 public:
  using Script = std::function<std::optional<std::string>(const StubRequest&)>;

  explicit HttpStub(Script script, const std::string& address = "127.0.0.1");
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port>"
  std::string url() const;
  // Every request received so far, in order.
  std::vector<StubRequest> requests() const;

 private:
  void serve();
  bool readHead(int fd, std::string& head);

  Script script_;
  std::string address_;
  int listener_ = -1;
  int port_ = 0;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  mutable std::mutex lock_;
  std::vector<StubRequest> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace vexlin::test
