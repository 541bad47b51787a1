#include "byte_stream.h"

#include <boost/asio/write.hpp>
#include <memory>

#include "base/directions.h"
#include "http_head.h"
#include "loops.h"
#include "websocket.h"

namespace vexlin::server {

namespace {
constexpr std::size_t kChunk = 32 * 1024;
}

Task<void> ByteStreamEnd::splice(std::shared_ptr<WebSocket> data, Scope scope) {
  auto self = shared_from_this();
  Scope stream = scope.child();
  auto watcher = stream.onCancel([self, data] {
    self->visitor_.close();
    closeNow(*data);
  });
  data->binary(true);
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  Task<void> toData = visitorToData(self, data);
  Task<void> toVisitor = dataToVisitor(self, data);
  co_await runBothDirections(stream, std::move(toData), std::move(toVisitor));
}

Task<void> ByteStreamEnd::visitorToData(std::shared_ptr<ByteStreamEnd> self,
                                        std::shared_ptr<WebSocket> data) {
  // Not zero-filled: an idle stream's pages stay untouched until bytes arrive.
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto [ec, n] =
        co_await self->visitor_.async_read_some(asio::buffer(buffer.get(), kChunk), kAwait);
    if (n > 0) {
      self->counters->toClient(n);
      auto [writeError, written] =
          co_await data->async_write(asio::buffer(buffer.get(), n), kAwait);
      if (writeError) break;
    }
    if (ec) break;
  }
}

Task<void> ByteStreamEnd::dataToVisitor(std::shared_ptr<ByteStreamEnd> self,
                                        std::shared_ptr<WebSocket> data) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto [ec, n] = co_await data->async_read_some(asio::buffer(buffer.get(), kChunk), kAwait);
    // Beast hands a frame over in two pieces (what came with its header, then the rest): the
    // rest of a message that fits the buffer is read before writing, one write per message.
    while (!ec && n < kChunk && !data->is_message_done()) {
      auto [more, m] =
          co_await data->async_read_some(asio::buffer(buffer.get() + n, kChunk - n), kAwait);
      ec = more;
      n += m;
    }
    if (n > 0) {
      self->answered_ = true;
      self->counters->toVisitor(n);
      auto [writeError, written] =
          co_await asio::async_write(self->visitor_, asio::buffer(buffer.get(), n), kAwait);
      if (writeError) break;
    }
    if (ec) break;
  }
  if (self->http_ && !self->answered_) {
    // The client could not reach its local service: say so instead of a bare close.
    self->answered_ = true;
    std::string answer = answerText(502, "The tunnel's local service did not answer.\n");
    co_await asio::async_write(self->visitor_, asio::buffer(answer), kAwait);
  }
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
