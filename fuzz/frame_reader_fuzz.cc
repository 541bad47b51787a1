// Feeds arbitrary server bytes to a WebSocket connection over an in-memory stream: frame headers,
// payloads, fragments, control frames and close payloads, read whole or as a stream, with and
// without a read limit and a writer running alongside. Checks what must hold for every input:
// every byte the client writes forms well-formed masked frames, close errors carry their code,
// whole messages respect the read limit, and the connection ends on its own.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "base/asio.h"
#include "net/frame.h"
#include "net/memory_transport.h"
#include "net/websocket.h"

namespace {

using namespace vexlin;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void checkClientFrames(const std::string& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t at = 0;
  while (at < bytes.size()) {
    check(bytes.size() - at >= 2, "partial client frame header");
    const std::size_t size = ws::headerSize(p[at], p[at + 1]);
    check(bytes.size() - at >= size, "partial client frame header");
    const ws::FrameHeader h = ws::parseHeader(p + at);
    check(h.masked, "unmasked client frame");
    check((p[at] & 0x70) == 0, "reserved bits in client frame");
    check(!ws::isControl(h.opcode) || (h.fin && h.length <= 125), "bad client control frame");
    check(bytes.size() - at - size >= h.length, "partial client frame payload");
    at += size + h.length;
  }
}

void checkError(const Error& error) {
  if (error.close()) {
    check(error.message() == ws::closeErrorText(error.close()->code, error.close()->text),
          "close error text");
  } else {
    check(error.message().rfind("websocket: ", 0) == 0 || error.message() == "Operation canceled",
          "read error text");
  }
}

struct Options {
  bool stream;
  bool writer;
  std::int64_t readLimit;
  std::size_t piece;
  std::size_t bufferSize;
};

Task<void> readAll(std::shared_ptr<ws::Connection> connection, Options options) {
  for (int messages = 0; messages < 64; ++messages) {
    if (options.stream) {
      auto kind = co_await connection->nextMessage();
      if (!kind) {
        checkError(kind.error());
        break;
      }
      std::string buffer(options.bufferSize, '\0');
      std::uint64_t total = 0;
      while (true) {
        auto n = co_await connection->readSome(asio::buffer(buffer));
        if (!n) {
          checkError(n.error());
          connection->close();
          co_return;
        }
        check(*n <= buffer.size(), "readSome beyond the buffer");
        if (*n == 0) break;
        total += *n;
      }
      check(options.readLimit == 0 || total <= static_cast<std::uint64_t>(options.readLimit),
            "streamed message beyond the read limit");
    } else {
      auto message = co_await connection->readMessage();
      if (!message) {
        checkError(message.error());
        // A failed read stays failed.
        auto again = co_await connection->readMessage();
        check(!again && again.error().message() == message.error().message(), "sticky error");
        break;
      }
      check(options.readLimit == 0 ||
                message->second.size() <= static_cast<std::uint64_t>(options.readLimit),
            "message beyond the read limit");
    }
  }
  connection->close();
}

Task<void> writeSome(std::shared_ptr<ws::Connection> connection) {
  std::string payload(100, 'w');
  for (int i = 0; i < 4; ++i) {
    if (co_await connection->write(ws::Kind::binary, asio::buffer(payload))) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t tune = data[1];
  Options options{
      (mode & 1) != 0,
      (mode & 2) != 0,
      (mode & 4) ? std::int64_t{tune} : 0,
      static_cast<std::size_t>((mode >> 3) % 8 + 1) * ((mode & 0x80) ? 97 : 1),
      static_cast<std::size_t>(tune % 64 + 1) * 16,
  };

  // One loop for every input: making a loop costs more than most inputs do.
  static asio::io_context io;
  io.restart();
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  // Some inputs begin with bytes that came along with the upgrade answer.
  const std::size_t early = (mode & 0x40) ? std::min<std::size_t>(bytes.size(), tune * 4u) : 0;
  auto state = std::make_shared<test::MemoryStreamState>();
  state->input.assign(bytes.substr(early));
  state->piece = options.piece;
  state->yieldOnWrite = options.writer;
  auto connection = ws::makeConnection(io.get_executor(),
                                       std::make_unique<test::MemoryTransport>(state),
                                       ws::Settings{256, 40}, std::string(bytes.substr(0, early)));
  if (options.readLimit) connection->setReadLimit(options.readLimit);
  spawn(io, readAll(connection, options));
  if (options.writer) spawn(io, writeSome(connection));
  io.run();
  checkClientFrames(state->written);
  return 0;
}
