#pragma once

// Frames as the tests see them: server frames built from their parts, and the client's written
// bytes taken apart (and checked: every client frame must be masked and well formed).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "net/frame.h"

namespace vexlin::test {

// An unmasked frame as a server sends it; byte0 carries FIN, RSV and the opcode.
inline std::string serverFrame(std::uint8_t byte0, std::string_view payload) {
  std::string frame(1, static_cast<char>(byte0));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    frame += static_cast<char>(n);
  } else if (n <= 0xffff) {
    frame += '\x7e';
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += '\x7f';
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  frame += payload;
  return frame;
}

struct ClientFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;
  std::array<std::uint8_t, 4> mask{};
};

// Takes the client's bytes apart into frames; a malformed or unmasked frame fails the test.
inline std::vector<ClientFrame> clientFrames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) {
      ADD_FAILURE() << "partial frame header at " << at;
      break;
    }
    const std::size_t size = ws::headerSize(p[at], p[at + 1]);
    const ws::FrameHeader h = ws::parseHeader(p + at);
    if (!h.masked || (p[at] & 0x70) || bytes.size() - at - size < h.length) {
      ADD_FAILURE() << "malformed client frame at " << at;
      break;
    }
    ClientFrame frame{h.fin, h.opcode, std::string(h.length, '\0'), h.mask};
    ws::maskCopy(reinterpret_cast<std::uint8_t*>(frame.payload.data()), p + at + size, h.length,
                 h.mask);
    frames.push_back(std::move(frame));
    at += size + h.length;
  }
  return frames;
}

template <class T>
Task<void> storeResult(Task<T> task, std::optional<T>& result) {
  result.emplace(co_await std::move(task));
}

// Runs task on io until it finishes (io keeps running anything else started on it meanwhile).
template <class T>
T runTask(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  auto future = asio::co_spawn(io, storeResult(std::move(task), result), asio::use_future);
  io.restart();
  io.run();
  future.get();
  return std::move(*result);
}

}  // namespace vexlin::test
