// The server's reader of request heads over arbitrary connection bytes. The first input byte
// chooses how the rest arrives: in records of that many bytes (0: 4096; at least 1/64 of the
// input), each one read on its own, so that the end of a head falls at every place between two
// reads. Besides not crashing:
//   - whether and which head is read does not depend on how the bytes were cut up;
//   - a head is found exactly when its end lies within the limit, and what was read is the
//     connection's bytes as sent;
//   - "too large" only past the limit, "closed" only without an end of head;
//   - the host named by a head is lower case and has no trailing dot;
//   - a head read has no line feed without its carriage return.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fields.h"
#include "wire/http_head.h"
#include "wire/request_checks.h"

using vexlin::fuzz::require;
namespace server = vexlin::server;

namespace {

using Outcome = vexlin::Result<server::RequestHead>;

vexlin::Task<void> sendRecords(server::tcp::socket& socket, std::string_view bytes,
                               std::size_t record) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(record, bytes.size());
    auto [ec, sent] =
        co_await socket.async_send(boost::asio::buffer(bytes.data(), n), vexlin::kAwait);
    if (ec) break;
    bytes.remove_prefix(sent);
  }
  server::ErrorCode ignored;
  socket.shutdown(server::tcp::socket::shutdown_send, ignored);
}

vexlin::Task<void> readHead(vexlin::ByteStream& transport, std::optional<Outcome>& outcome) {
  outcome = co_await server::readRequestHead(transport);
  transport.close();
}

// Reads a head off a connection that delivers bytes in records of the given size. Sequenced
// packets keep each record apart, so every read returns one record (at most 4096 bytes, the
// reader's buffer).
Outcome readIn(std::string_view bytes, std::size_t record) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  boost::asio::io_context io;
  server::tcp::socket reading(io), writing(io);
  reading.assign(server::tcp::v4(), fds[0]);
  writing.assign(server::tcp::v4(), fds[1]);
  vexlin::ByteStream transport(std::move(reading));
  std::optional<Outcome> outcome;
  vexlin::spawn(io, sendRecords(writing, bytes, record));
  vexlin::spawn(io, readHead(transport, outcome));
  io.run();
  require(outcome.has_value(), "the reader finishes once the peer has hung up");
  return std::move(*outcome);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = vexlin::fuzz::text(data + 1, size - 1);
  // At most 64 records, so that a long input is not read a byte at a time.
  const std::size_t record =
      std::max<std::size_t>(data[0] == 0 ? 4096 : data[0], (bytes.size() + 63) / 64);

  const Outcome cut = readIn(bytes, record);
  const Outcome whole = readIn(bytes, 4096);
  // Which failure is reported may differ (a bad first line is seen before or after the limit
  // is reached, depending on where the reads fall); whether and which head is read may not.
  require(cut.has_value() == whole.has_value(),
          "whether a head is read does not depend on how the bytes were cut up");
  if (cut) {
    require(cut->request.method_string() == whole->request.method_string() &&
                cut->request.target() == whole->request.target(),
            "the head read does not depend on how the bytes were cut up");
  }

  const std::size_t end = bytes.find("\r\n\r\n");
  const bool endWithinLimit = end != std::string_view::npos && end + 4 <= server::kMaxHeadBytes;
  if (cut) {
    require(endWithinLimit, "a head is found only when its end lies within the limit");
    require(bytes.starts_with(cut->bytes) && cut->bytes.size() >= end + 4,
            "what was read is the connection's bytes, the whole head included");
    require(cut->length == end + 4, "the head's length ends at its blank line");
    require(bytes.substr(0, end + 4).find("\n") == std::string_view::npos ||
                !server::bareLineFeed(bytes.substr(0, end + 4)),
            "a head read has no line feed without its carriage return");
    if (auto host = cut->request.find(boost::beast::http::field::host);
        host != cut->request.end()) {
      const std::string name = server::hostWithoutPort(host->value());
      require(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
              "a host name is lower case");
      require(name.empty() || name.back() != '.', "a host name has no trailing dot");
    }
    return 0;
  }
  // No answer: the connection ended first; 431: past the limit; 400: malformed.
  const auto& answer = cut.error().answer();
  if (!answer) {
    require(!endWithinLimit && bytes.size() < server::kMaxHeadBytes,
            "no answer only when the connection ended before an end of head");
  } else if (answer->status == 431) {
    require(!endWithinLimit && bytes.size() >= server::kMaxHeadBytes,
            "\"too large\" only past the limit");
  } else {
    require(answer->status == 400, "a head is refused with 400 or 431");
  }
  return 0;
}
