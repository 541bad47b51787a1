// The server's reading of a data connection over arbitrary client bytes. The first input byte
// chooses how the rest arrives (in pieces of that many bytes, 0: all at once), the second the
// message limit (0: none). Besides not crashing:
//   - the payload read and the frames written do not depend on how the bytes were cut up;
//   - every frame written is unmasked and whole, and nothing follows a close frame;
//   - a close frame written means the connection was closed after it.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fields.h"
#include "net/memory_transport.h"
#include "wire/data_connection.h"

using vexlin::fuzz::require;
namespace server = vexlin::server;

namespace {

struct Outcome {
  std::string payload;
  std::string written;
  bool closed = false;
};

vexlin::Task<void> readAll(std::shared_ptr<server::DataConnection> data, std::string& payload) {
  server::DataConnection::Pieces pieces;
  for (;;) {
    server::ErrorCode ec = co_await data->read(pieces);
    if (ec) break;
    for (std::size_t i = 0; i < pieces.count; ++i) {
      payload.append(static_cast<const char*>(pieces.items[i].bytes.data()),
                     pieces.items[i].bytes.size());
    }
  }
}

Outcome run(std::string_view input, std::size_t piece, std::size_t limit) {
  boost::asio::io_context io;
  auto state = std::make_shared<vexlin::test::MemoryStreamState>();
  state->input = std::string(input);
  state->piece = piece == 0 ? input.size() + 1 : piece;
  server::DataLimits limits;
  limits.maxMessage = limit;
  limits.idle = std::chrono::steady_clock::duration::zero();
  limits.readBuffer = 1024;  // small, so that frames straddle receives
  auto data = std::make_shared<server::DataConnection>(
      io.get_executor(), std::make_unique<vexlin::test::MemoryTransport>(state), "", limits);
  Outcome outcome;
  vexlin::spawn(io, readAll(data, outcome.payload));
  io.run();
  outcome.written = state->written;
  outcome.closed = state->closed;
  data->close();
  return outcome;
}

void checkFrames(const Outcome& outcome) {
  std::string_view bytes = outcome.written;
  bool closeSent = false;
  while (!bytes.empty()) {
    require(!closeSent, "a frame after the close frame");
    require(bytes.size() >= 2, "a partial frame header");
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    require((b1 & 0x80) == 0, "a masked server frame");
    const std::size_t n = b1 & 0x7f;
    require(n <= 125, "a control frame beyond 125 bytes");
    require(b0 == 0x88 || b0 == 0x89 || b0 == 0x8a, "a frame the reader should not write");
    require(bytes.size() >= 2 + n, "a partial frame");
    closeSent = b0 == 0x88;
    bytes.remove_prefix(2 + n);
  }
  if (closeSent) require(outcome.closed, "a close frame went out and the connection stayed open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0];
  const std::size_t limit = data[1] * 16;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const Outcome cut = run(input, piece, limit);
  const Outcome whole = run(input, 0, limit);
  checkFrames(cut);
  checkFrames(whole);
  require(cut.payload == whole.payload, "the payload depends on how the bytes were cut");
  require(cut.written == whole.written, "the frames written depend on how the bytes were cut");
  return 0;
}
