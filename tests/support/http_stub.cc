/*
 * Answers HTTP requests from a script on one background thread. For each connection, serve() has
 * readHead() collect bytes up to the blank line and parseHead() split them, records the request
 * under lock_, then sends what the script returned or parks the descriptor in held_. Both poll
 * loops also watch a pipe. The destructor writes to that pipe and joins the thread before it
 * closes any descriptor the thread might still use.
 */
#include "support/http_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexlin::test {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7f can be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are split at '\n' alone, so the '\r' of a CRLF is still at the end and is taken off
  // here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

StubRequest parseHead(std::string_view head) {
  StubRequest request;
  bool first = true;
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    std::string_view line = trim(head.substr(0, end));
    // A last line without '\n' gives npos: substr above then took the rest, and head is emptied so
    // that the loop ends.
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (line.empty()) break;
    if (first) {
      first = false;
      std::size_t a = line.find(' ');
      std::size_t b = line.find(' ', a + 1);
      request.method = line.substr(0, a);
      // For "GET /a HTTP/1.1", a is 3 and b is 6, so the target is the 2 characters from index 4,
      // "/a". Without a second space the count is huge and substr stops at the end of the line.
      if (a != std::string_view::npos) request.target = line.substr(a + 1, b - a - 1);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a client that hung up into an error return; without it SIGPIPE
    // would end the test process. A short send is normal, so the loop goes on with the remainder.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string httpResponse(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  for (const auto& [key, value] : headers) out += key + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

HttpStub::HttpStub(Script script, const std::string& address)
    : script_(std::move(script)), address_(address) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  if (listener_ < 0 || ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("http stub: cannot listen on " + address + ": " +
                             std::strerror(errno));
  }
  socklen_t length = sizeof local;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("http stub: pipe failed");
  wakeRead_ = pipeEnds[0];
  wakeWrite_ = pipeEnds[1];
  // Started last, because serve() reads listener_ and wakeRead_ at once. The socket already
  // listens by now, so a client may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  // Nothing reads this byte, so the pipe stays readable and every later poll sees the stop as
  // well, whether the thread is in serve() or in readHead().
  char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string HttpStub::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

// Reads up to the blank line that ends the head; false when the stub is stopping or the
// client went away first.
bool HttpStub::readHead(int fd, std::string& head) {
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before the client's data, so a client that stalls halfway through its head cannot
    // hold up the destructor.
    if (fds[1].revents != 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void HttpStub::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    if (!readHead(fd, head)) {
      ::close(fd);
      continue;
    }
    StubRequest request = parseHead(head);
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
    }
    // Called without lock_, so the script may call requests() and finds the current request
    // already in it. It runs on the serving thread: while it blocks, no other connection is served
    // and the destructor waits in join.
    std::optional<std::string> answer = script_(request);
    if (!answer) {
      // held_ needs no lock: only this thread touches it until the destructor has joined.
      held_.push_back(fd);
      continue;
    }
    sendAll(fd, *answer);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace vexlin::test
