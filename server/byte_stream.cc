#include "byte_stream.h"

#include <array>
#include <boost/asio/write.hpp>
#include <memory>
#include <span>

#include "base/directions.h"
#include "data_connection.h"
#include "http_head.h"
#include "loops.h"

namespace vexlin::server {

namespace {
constexpr std::size_t kChunk = 32 * 1024;
}

Task<void> ByteStreamEnd::splice(std::shared_ptr<DataConnection> data, Scope scope) {
  auto self = shared_from_this();
  Scope stream = scope.child();
  auto watcher = stream.onCancel([self, data] {
    self->closeVisitor();
    data->finish();
  });
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  Task<void> toData = visitorToData(self, data);
  Task<void> toVisitor = dataToVisitor(self, data);
  co_await runBothDirections(stream, std::move(toData), std::move(toVisitor));
}

Task<void> ByteStreamEnd::visitorToData(std::shared_ptr<ByteStreamEnd> self,
                                        std::shared_ptr<DataConnection> data) {
  // Not zero-filled: an idle stream's pages stay untouched until bytes arrive. The frame header
  // goes in front of the bytes read, so that each chunk leaves in one send.
  constexpr std::size_t kRoom = DataConnection::kHeadroom;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRoom + kChunk);
  std::uint8_t* chunk = buffer.get() + kRoom;
  for (;;) {
    auto [ec, n] = co_await self->visitor_.async_read_some(asio::buffer(chunk, kChunk), kAwait);
    if (n > 0) {
      self->counters->toClient(n);
      if (co_await data->write(chunk, n)) break;
    }
    if (ec) break;
  }
}

Task<void> ByteStreamEnd::dataToVisitor(std::shared_ptr<ByteStreamEnd> self,
                                        std::shared_ptr<DataConnection> data) {
  DataConnection::Pieces pieces;
  std::array<asio::const_buffer, DataConnection::kMaxPieces> buffers;
  for (;;) {
    // The payloads that have arrived, text and binary alike, unmasked where they lie: all of
    // them go to the visitor in one write.
    ErrorCode ec = co_await data->read(pieces);
    std::size_t n = 0;
    for (std::size_t i = 0; i < pieces.count; ++i) {
      buffers[i] = pieces.items[i].bytes;
      n += buffers[i].size();
    }
    if (n > 0) {
      self->answered_ = true;
      self->counters->toVisitor(n);
      auto [writeError, written] = co_await asio::async_write(
          self->visitor_, std::span<const asio::const_buffer>(buffers.data(), pieces.count),
          kAwait);
      if (writeError) break;
    }
    if (ec) break;
  }
  if (self->http_ && !self->answered_) {
    // The client could not reach its local service: say so instead of a bare close.
    self->answered_ = true;
    std::string answer = answerText(502, "The tunnel's local service did not answer.\n");
    auto [writeError, written] =
        co_await asio::async_write(self->visitor_, asio::buffer(answer), kAwait);
    self->whole_ = !writeError;
    co_return;
  }
  self->whole_ = data->endedByClient();
}

void ByteStreamEnd::closeVisitor() {
  // A stream cut before the client ended it (the drain's end, a revoked token, a data connection
  // that failed) ends with a reset, so that the visitor cannot take a cut transfer for a whole
  // one; a stream the client ended keeps its FIN.
  if (!whole_) {
    ErrorCode ignored;
    visitor_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  }
  visitor_.close();
}

bool ByteStreamEnd::moveTo(const asio::any_io_executor& executor) {
  if (visitor_.isTls()) return false;
  visitor_ = moveTransport(std::move(visitor_), executor);
  return true;
}

void ByteStreamEnd::abandon() {
  if (!http_) {
    visitor_.close();
    return;
  }
  spawn(visitor_.get_executor(), badGateway(shared_from_this()));
}

Task<void> ByteStreamEnd::badGateway(std::shared_ptr<ByteStreamEnd> self) {
  co_await answerAndClose(self->visitor_, 502, "The tunnel's client did not take the visitor.\n");
}

}  // namespace vexlin::server
