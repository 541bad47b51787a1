/*
 * Reads a request head off a stream, and formats and sends the short answers for requests that are
 * turned away. The two halves meet in Error: readRequestHead gives back an error built by refusal,
 * and answerRefusal sends the answer stored in it through answerAndClose. An error without an
 * answer only closes the transport. readRequestHead does not run headFault, which
 * appendForwardedHead expects the head to have passed.
 */
#include "wire/http_head.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>

#include "base/deadline.h"
#include "base/linger.h"
#include "base/text.h"
#include "fixed_limits.h"
#include "wire/request_checks.h"

namespace vexlin::server {

namespace http = boost::beast::http;

Error refusal(unsigned status, std::string body) {
  // The answer keeps the body whole while the message loses its trailing line feeds: "bad
  // request\n" gives "bad request". A body of line feeds alone gives an empty message, as npos + 1
  // is 0.
  Error error(body.substr(0, body.find_last_not_of('\n') + 1));
  error.withAnswer(HttpAnswer{.status = static_cast<int>(status), .headers = {}, .body = body});
  return error;
}

Task<Result<RequestHead>> readRequestHead(ByteStream& transport, std::string start) {
  auto malformed = [] { return std::unexpected(refusal(400, "bad request\n")); };
  RequestHead head;
  std::string& bytes = head.bytes;
  bytes = std::move(start);
  char chunk[4096];
  ErrorCode ec;
  for (bool first = true;; first = false) {
    // `start` may already hold a whole head, so it is judged before reading: a peer waiting for
    // its answer might send nothing more.
    if (!first || bytes.empty()) {
      auto [readError, n] = co_await transport.async_read_some(asio::buffer(chunk), kAwait);
      bytes.append(chunk, n);
      // Only noted here: the bytes at hand are judged first, so a refusal still gets its answer.
      ec = readError;
    }
    std::size_t length = headLength(bytes);
    if (length != 0 && length <= kMaxHeadBytes) {
      if (bareLineFeed(std::string_view(bytes).substr(0, length))) co_return malformed();
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kMaxHeadBytes);
      // Only the head is read here: a body of any announced length is the local service's.
      parser.body_limit(boost::none);
      parser.eager(false);
      boost::system::error_code parseError;
      parser.put(asio::buffer(bytes.data(), length), parseError);
      if (parseError || !parser.is_header_done()) co_return malformed();
      head.request = parser.release();
      head.length = length;
      co_return head;
    }
    // Comes after the test for a whole head, so one of exactly 16384 bytes passes, while 16384
    // bytes without an end, or a longer whole head, get 431.
    if (bytes.size() >= kMaxHeadBytes)
      co_return std::unexpected(refusal(431, "request header fields too large\n"));
    // A head with bare line feeds would never end: it is answered now.
    if (bareLineFeed(bytes)) co_return malformed();
    if (ec) co_return fail("the connection ended before a whole request head");
    // An early line that is not a request line gives up before the limit.
    if (std::size_t lineEnd = bytes.find('\n'); lineEnd != std::string::npos) {
      std::string_view line(bytes.data(), lineEnd);
      if (line.find(" HTTP/1.") == std::string_view::npos &&
          line.find(" HTTP/") == std::string_view::npos)
        co_return malformed();
    }
  }
}

std::string hostWithoutPort(std::string_view host) {
  std::string out;
  // An IPv6 literal has colons of its own, so it is cut at the bracket, which stays in the result:
  // "[::1]:8080" gives "[::1]".
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    out = std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  } else {
    out = std::string(host.substr(0, host.find(':')));
  }
  // Case and trailing dots do not tell hosts apart: "Example.COM.:443" gives "example.com".
  out = asciiLower(out);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string answerText(unsigned status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  bool typed = false;
  for (auto& header : headers) typed = typed || header.first == "Content-Type";
  if (!typed) text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  return text;
}

Task<void> answerAndClose(ByteStream& transport, unsigned status, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  // Held in a local of the coroutine, since async_write only refers to the text while sending it.
  std::string text = answerText(status, body, headers);
  auto executor = transport.get_executor();
  // A peer that reads nothing must not hold the connection open.
  Deadline limit(executor, Limits{}.answer, [&transport] { transport.close(); });
  auto [ec, n] = co_await asio::async_write(transport, asio::buffer(text), kAwait);
  // Under TLS the end comes without close_notify: the answer carries its length, so nothing is
  // lost.
  if (!ec) co_await lingerAfterAnswer(transport, transport.socket(), 256 * 1024);
  transport.close();
}

// The body is read out of `error` during the send, so the caller keeps `error` alive until the
// task ends.
Task<void> answerRefusal(ByteStream& transport, const Error& error) {
  if (const auto& answer = error.answer()) {
    co_await answerAndClose(transport, answer->status, answer->body);
  } else {
    transport.close();
  }
}

}  // namespace vexlin::server
