#pragma once

// Replays arbitrary server bytes against a WebSocket connection over an in-memory stream and
// checks what must hold for every input: the client's bytes form well-formed masked frames,
// close errors carry their code, whole messages respect the read limit, a failed read stays
// failed, and the connection ends on its own. Shared by the fuzzer and the replay test.
//
// The first two input bytes choose how the input is read: bit 0 of the first streams messages
// in pieces instead of reading them whole, bit 1 runs a writer alongside, bit 2 sets a read limit
// (the second byte), bit 6 hands some bytes over as if they came with the upgrade answer; the
// rest choose the size of transport reads and of the reader's buffer.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "net/frame.h"
#include "net/memory_transport.h"
#include "net/websocket.h"

namespace vexlin::test {
namespace replay {

// The first broken invariant, kept for the caller; empty while all hold.
inline std::string& broken() {
  static std::string text;
  return text;
}

inline void check(bool condition, const char* what) {
  if (!condition && broken().empty()) broken() = what;
}

// The client's bytes must form whole, masked, well-formed frames. Only closing the connection in
// the middle of a write may cut the last frame short, and nothing may follow it.
inline void checkClientFrames(const std::string& bytes, bool closed) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (left < 2 || left < ws::headerSize(p[at], p[at + 1])) {
      check(closed, "partial client frame header");
      return;
    }
    const std::size_t size = ws::headerSize(p[at], p[at + 1]);
    const ws::FrameHeader h = ws::parseHeader(p + at);
    check(h.masked, "unmasked client frame");
    check((p[at] & 0x70) == 0, "reserved bits in client frame");
    check(!ws::isControl(h.opcode) || (h.fin && h.length <= 125), "bad client control frame");
    if (left - size < h.length) {
      check(closed, "partial client frame payload");
      return;
    }
    at += size + h.length;
  }
}

inline void checkError(const Error& error) {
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

inline Task<void> readAll(std::shared_ptr<ws::Connection> connection, Options options) {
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

inline Task<void> writeSome(std::shared_ptr<ws::Connection> connection) {
  std::string payload(100, 'w');
  for (int i = 0; i < 4; ++i) {
    if (co_await connection->write(ws::Kind::binary, asio::buffer(payload))) co_return;
  }
}

// Runs one input to its end; gives the first broken invariant, or nothing.
inline std::string run(const std::uint8_t* data, std::size_t size) {
  broken().clear();
  if (size < 2) return {};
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
  auto connection =
      ws::makeConnection(io.get_executor(), std::make_unique<test::MemoryTransport>(state),
                         ws::Settings{256, 40}, std::string(bytes.substr(0, early)));
  if (options.readLimit) connection->setReadLimit(options.readLimit);
  spawn(io, readAll(connection, options));
  if (options.writer) spawn(io, writeSome(connection));
  io.run();
  checkClientFrames(state->written, state->closed);
  return broken();
}

}  // namespace replay
}  // namespace vexlin::test
