#pragma once

// Reading the head of an HTTP request off a fresh connection, and the short answers the server
// gives when it turns one away.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "wire/beast_byte_stream.h"

namespace vexlin::server {

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string bytes;       // every byte read from the connection, the head and whatever followed it
  std::size_t length = 0;  // of the head in `bytes`, its blank line included
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

// A request turned away: an error whose text is `body` and which carries the answer it gets.
Error refusal(unsigned status, std::string body);

// Reads until the end of the request head, after the bytes `start` that came before (the rest of
// a kept-alive connection). A head with no end within kMaxHeadBytes is refused with 431, one
// that is not an HTTP/1 request head with 400 (a line feed without its carriage return at once);
// a connection that ended or failed before a whole head came fails with no answer. A caller that
// needs a time limit closes the transport when it passes.
Task<Result<RequestHead>> readRequestHead(ByteStream& transport, std::string start = {});

// The host named by a Host header value, lower case, without the port.
std::string hostWithoutPort(std::string_view host);

// A complete answer with a plain-text body and "Connection: close".
std::string answerText(unsigned status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// Writes a complete answer with a plain-text body and "Connection: close", then closes the
// connection gracefully (what the peer had still sent is drained for a moment first, so that
// the answer is not lost to a reset).
Task<void> answerAndClose(ByteStream& transport, unsigned status, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers = {});

// Gives the answer a refusal carries, or none when it carries none; then closes.
Task<void> answerRefusal(ByteStream& transport, const Error& error);

}  // namespace vexlin::server
