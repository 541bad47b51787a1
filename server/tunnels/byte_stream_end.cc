#include "tunnels/byte_stream_end.h"

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <span>

#include "base/directions.h"
#include "loops.h"
#include "wire/data_connection.h"
#include "wire/http_head.h"

namespace vexlin::server {

namespace {
constexpr std::size_t kChunk = 32 * 1024;
}

ByteStreamEnd::ByteStreamEnd(ByteStream visitor, ExchangeFollower follower, std::string pending,
                             ExchangeFollower::Next next, Reroute reroute)
    : visitor_(std::move(visitor)),
      http_(Http{std::move(follower), std::move(pending), next, std::move(reroute), {}}) {}

Task<void> ByteStreamEnd::splice(std::shared_ptr<DataConnection> data, Scope scope) {
  auto self = shared_from_this();
  Scope stream = scope.child();
  stream_ = stream;
  if (http_) http_->answered.emplace(co_await asio::this_coro::executor);
  auto watcher = stream.onCancel([self, data] {
    if (self->http_) {
      self->http_->ended = true;
      self->http_->answered->notify();
    }
    if (!self->http_ || !self->http_->handOff) self->closeVisitor();
    data->finish();
  });
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  Task<void> toData = http_ ? followedVisitorToData(self, data) : visitorToData(self, data);
  Task<void> toVisitor = dataToVisitor(self, data);
  co_await runBothDirections(stream, std::move(toData), std::move(toVisitor));
  if (http_ && http_->handOff && !handedOff_) {
    handedOff_ = true;
    Reroute reroute = std::move(http_->reroute);
    reroute(std::move(visitor_), std::move(http_->pending));
  }
}

Task<void> ByteStreamEnd::visitorToData(std::shared_ptr<ByteStreamEnd> self,
                                        std::shared_ptr<DataConnection> data) {
  // Not zero-filled: an idle stream's pages stay untouched until bytes arrive. The frame header
  // goes in front of the bytes read, so that each chunk leaves in one send.
  constexpr std::size_t kRoom = DataConnection::kHeadroom;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRoom + kChunk);
  std::uint8_t* chunk = buffer.get() + kRoom;
  RateBucket* bucket = self->counters->toClientBucket();
  for (;;) {
    const std::size_t room = bucket ? bucket->readSize(kChunk) : kChunk;
    auto [ec, n] = co_await self->visitor_.async_read_some(asio::buffer(chunk, room), kAwait);
    if (n > 0) {
      self->counters->toClient(n);
      if (bucket) {
        std::chrono::nanoseconds wait = bucket->take(n);
        if (wait.count() > 0) {
          bool paced = co_await self->pace(wait);
          if (!paced) break;
        }
      }
      if (co_await data->write(chunk, n)) break;
    }
    if (ec) break;
  }
}

// As visitorToData, with each request checked before it goes on: the bytes not gone on yet stay
// at the front of the buffer (an unfinished head, or what waits for an answer) and new ones are
// read after them.
Task<void> ByteStreamEnd::followedVisitorToData(std::shared_ptr<ByteStreamEnd> self,
                                                std::shared_ptr<DataConnection> data) {
  Http& http = *self->http_;
  constexpr std::size_t kRoom = DataConnection::kHeadroom;
  constexpr std::size_t kCapacity = kChunk + kMaxHeadBytes + 8 * 1024;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRoom + kCapacity);
  std::uint8_t* area = buffer.get() + kRoom;
  std::size_t held = http.pending.size();  // at most a head and a read past it
  std::memcpy(area, http.pending.data(), held);
  http.pending.clear();
  std::string rewritten;  // its capacity kept from one rewritten head to the next
  ErrorCode readError;
  RateBucket* bucket = self->counters->toClientBucket();
  for (;;) {
    if (http.next == ExchangeFollower::Next::Wait) {
      bool more = co_await self->awaitAnswers();
      if (!more) co_return;
    } else if (http.next == ExchangeFollower::Next::Reroute) {
      http.pending.assign(reinterpret_cast<const char*>(area), held);
      // Once every answer before it has gone out, the connection is routed afresh; an answer
      // that ends with the connection ends it here.
      while (!http.follower.settled()) {
        // An earlier request switched protocols: what was held back can go nowhere.
        if (http.follower.switched()) co_return;
        bool more = co_await self->awaitAnswers();
        if (!more) co_return;
      }
      http.handOff = true;
      co_return;
    } else {
      if (readError) co_return;
      const std::size_t room =
          std::min(kCapacity - held, bucket ? bucket->readSize(kChunk) : kCapacity);
      auto [ec, n] =
          co_await self->visitor_.async_read_some(asio::buffer(area + held, room), kAwait);
      held += n;
      readError = ec;
      if (n == 0) co_return;
    }
    std::string_view bytes(reinterpret_cast<const char*>(area), held);
    ExchangeFollower::Step step = http.follower.fromVisitor(bytes);
    http.next = step.next;
    // What goes on: the bytes as they are, or with request heads among them rewritten (after
    // room for the first message's header).
    std::uint8_t* out = area;
    std::size_t size = step.deliver;
    if (step.rewrite) {
      rewritten.assign(kRoom, '\0');
      http.follower.forwarded(bytes, rewritten);
      out = reinterpret_cast<std::uint8_t*>(rewritten.data()) + kRoom;
      size = rewritten.size() - kRoom;
    }
    // Messages of at most kChunk, each header written over bytes that have gone already.
    for (std::size_t sent = 0; sent < size;) {
      std::size_t n = std::min(kChunk, size - sent);
      self->counters->toClient(n);
      if (bucket) {
        std::chrono::nanoseconds wait = bucket->take(n);
        if (wait.count() > 0) {
          bool paced = co_await self->pace(wait);
          if (!paced) co_return;
        }
      }
      if (co_await data->write(out + sent, n)) co_return;
      sent += n;
    }
    held -= step.deliver;
    if (held > 0) std::memmove(area, area + step.deliver, held);
  }
}

Task<bool> ByteStreamEnd::pace(std::chrono::nanoseconds wait) {
  co_return co_await stream_->sleep(wait);
}

Task<bool> ByteStreamEnd::awaitAnswers() {
  if (http_->ended) co_return false;
  co_await http_->answered->wait();
  co_return !http_->ended;
}

Task<void> ByteStreamEnd::dataToVisitor(std::shared_ptr<ByteStreamEnd> self,
                                        std::shared_ptr<DataConnection> data) {
  DataConnection::Pieces pieces;
  std::array<asio::const_buffer, DataConnection::kMaxPieces> buffers;
  RateBucket* bucket = self->counters->toVisitorBucket();
  for (;;) {
    // The payloads that have arrived, text and binary alike, unmasked where they lie: all of
    // them go to the visitor in one write.
    ErrorCode ec = co_await data->read(pieces);
    std::size_t n = 0;
    for (std::size_t i = 0; i < pieces.count; ++i) {
      buffers[i] = pieces.items[i].bytes;
      n += buffers[i].size();
    }
    Http* http = self->http_ ? &*self->http_ : nullptr;
    if (n > 0) {
      self->answered_ = true;
      self->counters->toVisitor(n);
      if (bucket) {
        std::chrono::nanoseconds wait = bucket->take(n);
        if (wait.count() > 0) {
          bool paced = co_await self->pace(wait);
          if (!paced) break;
        }
      }
      if (http) {
        for (std::size_t i = 0; i < pieces.count; ++i)
          http->follower.fromClient(
              std::string_view(static_cast<const char*>(buffers[i].data()), buffers[i].size()));
      }
      auto [writeError, written] = co_await asio::async_write(
          self->visitor_, std::span<const asio::const_buffer>(buffers.data(), pieces.count),
          kAwait);
      if (writeError) break;
      if (http) {
        // Every answer before a request held back has reached the visitor: the stream ends
        // here and the connection goes on to that request's tunnel.
        if (http->next == ExchangeFollower::Next::Reroute && http->follower.settled()) {
          http->handOff = true;
          co_return;
        }
        http->answered->notify();
      }
    }
    if (ec) break;
  }
  if (self->http_ && self->http_->handOff) co_return;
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
  if (handedOff_) return;  // the connection went on to its next request's tunnel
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
