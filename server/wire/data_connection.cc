#include "wire/data_connection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/errc.hpp>
#include <cerrno>
#include <cstring>

#include "base/mask.h"
#include "net/close.h"
#include "net/frame.h"

namespace vexlin::server {

namespace {

using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

constexpr std::size_t kSmallTail = 4096;

// The header of an unmasked server frame, written to end right before `payload`; its size.
std::size_t writeHeaderBefore(std::uint8_t* payload, std::uint8_t opcode, std::size_t size) {
  if (size <= 125) {
    payload[-2] = static_cast<std::uint8_t>(0x80 | opcode);
    payload[-1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size <= 0xffff) {
    payload[-4] = static_cast<std::uint8_t>(0x80 | opcode);
    payload[-3] = 126;
    payload[-2] = static_cast<std::uint8_t>(size >> 8);
    payload[-1] = static_cast<std::uint8_t>(size);
    return 4;
  }
  std::uint8_t* h = payload - 10;
  h[0] = static_cast<std::uint8_t>(0x80 | opcode);
  h[1] = 127;
  for (int i = 0; i < 8; ++i)
    h[2 + i] = static_cast<std::uint8_t>(std::uint64_t{size} >> (56 - 8 * i));
  return 10;
}

// How often an ending connection is looked at: soon after the end (a client that reads takes the
// last bytes and ends its side within moments), then less and less often, at most four times per
// stall limit.
constexpr std::chrono::milliseconds kFirstSentCheck{2};
constexpr std::chrono::milliseconds kLongestSentCheck{1000};

// The bytes a TCP connection holds for its peer, sent or not, that the peer has not
// acknowledged, its FIN counted; nullopt once the connection is gone (reset, failed).
std::optional<int> unacknowledged(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE)
    return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

// Drops what the peer has sent, unread.
void dropReceived(int fd) {
  while (::recv(fd, nullptr, 1 << 30, MSG_DONTWAIT | MSG_TRUNC) > 0) {
  }
}

// Closes the descriptor; with a reset (and what it still holds for the peer dropped) when told.
void closeDescriptor(int fd, bool reset) {
  if (reset) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::close(fd);
}

// The mask as it applies from `phase` bytes into a frame's payload.
std::array<std::uint8_t, 4> rotated(std::array<std::uint8_t, 4> mask, std::size_t phase) {
  std::array<std::uint8_t, 4> out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = mask[(i + phase) % 4];
  return out;
}

}  // namespace

DataConnection::DataConnection(asio::any_io_executor executor,
                               std::unique_ptr<net::Transport> transport, std::string pending,
                               DataLimits limits)
    : executor_(std::move(executor)),
      transport_(std::move(transport)),
      limits_(limits),
      capacity_(std::max(limits.readBuffer + ws::kMaxHeaderSize + ws::kMaxControlPayload,
                         pending.size())),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)),
      lastReceived_(Clock::now()),
      writeFree_(executor_),
      closeTimer_(executor_) {
  std::memcpy(buffer_.get(), pending.data(), pending.size());
  end_ = pending.size();
}

DataConnection::~DataConnection() {
  if (keepAliveTimer_) keepAliveTimer_->cancel();
  if (drainFd_ >= 0) ::close(drainFd_);  // the loop stopped during an ending
}

void DataConnection::start() {
  if (limits_.idle > Clock::duration::zero()) spawn(executor_, keepAlive(weak_from_this()));
}

void DataConnection::close() {
  // An ending after the bytes already sent closes the connection itself.
  if (draining_) return;
  stop();
  closeTimer_.cancel();
  transport_->close();
}

void DataConnection::cut() {
  if (draining_) {
    const std::optional<int> queued = unacknowledged(drainFd_);
    endDrain(queued && *queued > 0);
    return;
  }
  if (closed_) return;
  stop();
  closeTimer_.cancel();
  const int fd = transport_->tcpHandle();
  if (fd >= 0) {
    const std::optional<int> queued = unacknowledged(fd);
    if (queued && *queued > 0) {
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
  }
  transport_->close();
}

// Reading and writing end; the transport (and the closing handshake's limit) is left to the
// caller.
void DataConnection::stop() {
  closed_ = true;
  if (keepAliveTimer_) {
    keepAliveTimer_->cancel();
    keepAliveTimer_ = nullptr;
  }
  writeFree_.notify();
}

void DataConnection::endAfterSent() {
  if (closed_) return;
  // The connection outlives the transport. Pending reads and writes fail at once (and a frame
  // half written stays so: the client sees a cut).
  const int kept = transport_->releaseTcp();
  if (kept < 0) {
    close();
    return;
  }
  stop();
  transport_->close();
  // The FIN goes behind what the kernel holds, and counts in the queue looked at. The reading
  // side stays open: a client's bytes that came after a shut reading side would be answered with
  // a reset, and what still waits for the client with it dropped.
  ::shutdown(kept, SHUT_WR);
  drainFd_ = kept;
  draining_ = true;
  holding_ = true;
  spawn(executor_, watchSending(shared_from_this()));
}

void DataConnection::endDrain(bool reset) {
  closeDescriptor(drainFd_, reset);
  drainFd_ = -1;
  draining_ = false;
  holding_ = false;
  closeTimer_.cancel();
  if (drainTimer_) drainTimer_->cancel();
  if (drained_) drained_->notify();
}

// The client taking the bytes shows as the queue getting shorter. The connection is gone (the
// kernel's state is closed) once the client has taken them all and ended its side too; until
// then it stays open, so that what the client sends meanwhile is dropped rather than answered
// with a reset. A client that takes nothing for the stall limit gets a reset, which it notices
// even with our bytes unread before it; one that took everything but does not end its side is
// let go at that limit too.
Task<void> DataConnection::watchSending(std::shared_ptr<DataConnection> self) {
  asio::steady_timer timer(self->executor_);
  const Clock::duration longest = std::clamp<Clock::duration>(
      self->limits_.stallLimit / 4, std::chrono::milliseconds(1), kLongestSentCheck);
  Clock::duration every = std::min<Clock::duration>(kFirstSentCheck, longest);
  std::optional<int> last;
  Clock::time_point moved = Clock::now();
  for (bool first = true; self->draining_; first = false) {
    if (!first) {
      timer.expires_after(every);
      self->drainTimer_ = &timer;
      auto [ec] = co_await timer.async_wait(kAwait);
      self->drainTimer_ = nullptr;
      // Cancelled: the ending is over (cut short by cut()).
      if (ec || !self->draining_) co_return;
      every = std::min(every * 2, longest);
    }
    dropReceived(self->drainFd_);
    const std::optional<int> queued = unacknowledged(self->drainFd_);
    if (!queued) {
      self->endDrain(false);
      co_return;
    }
    if (*queued == 0 && self->holding_) {
      self->holding_ = false;
      if (self->drained_) self->drained_->notify();
    }
    if (!last || *queued < *last) moved = Clock::now();
    last = queued;
    if (Clock::now() - moved >= self->limits_.stallLimit) {
      self->endDrain(*queued > 0);
      co_return;
    }
  }
}

Task<void> DataConnection::delivered() {
  if (!holding_) co_return;
  if (!drained_) drained_ = std::make_unique<Notifier>(executor_);
  while (holding_) co_await drained_->wait();
}

Task<void> DataConnection::ended() {
  if (!draining_) co_return;
  if (!drained_) drained_ = std::make_unique<Notifier>(executor_);
  while (draining_) co_await drained_->wait();
}

// Silence for half the idle limit brings a ping; for the whole limit, the end.
Task<void> DataConnection::keepAlive(std::weak_ptr<DataConnection> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      const auto half = self->limits_.idle / 2;
      Clock::time_point due = self->lastReceived_ + (self->pinged_ ? self->limits_.idle : half);
      if (Clock::now() >= due) {
        if (self->pinged_) {
          self->keepAliveTimer_ = nullptr;
          self->cut();
          co_return;
        }
        self->pinged_ = true;
        self->queueControl(ws::kPing, "");
        due = self->lastReceived_ + self->limits_.idle;
      }
      timer.expires_at(due);
      self->keepAliveTimer_ = &timer;
    }
    auto [ec] = co_await timer.async_wait(kAwait);
    // Cancelled: the connection was closed or is gone, and no longer points at the timer.
    if (ec) co_return;
  }
}

Task<ErrorCode> DataConnection::read(Pieces& pieces) { return readPieces(pieces, false); }

void DataConnection::compact() {
  if (begin_ == 0) return;
  std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
  end_ -= begin_;
  begin_ = 0;
}

void DataConnection::received(std::size_t n, std::size_t room) {
  moreWaiting_ = n == room;
  if (n == 0) return;
  end_ += n;
  lastReceived_ = Clock::now();
  pinged_ = false;
}

Task<ErrorCode> DataConnection::readPieces(Pieces& pieces, bool oneMessage) {
  pieces.count = 0;
  if (heldBack_) {
    // The start of a frame waited for its rest: it is taken if it is here, else the start goes
    // out alone below.
    heldBack_ = false;
    compact();
    const std::size_t room = capacity_ - end_;
    received(transport_->readAvailable(asio::buffer(buffer_.get() + end_, room)), room);
  }
  for (;;) {
    if (readError_) co_return readError_;
    if (parse(pieces, oneMessage)) co_return ErrorCode();
    if (readError_) co_return readError_;
    // What is left is at most a partial header or control frame: it moves to the front.
    compact();
    const asio::mutable_buffer room = asio::buffer(buffer_.get() + end_, capacity_ - end_);
    std::size_t n = 0;
    ErrorCode ec;
    // Bytes already here are taken without a wait; after a receive that did not fill its room
    // the next one would most likely find nothing, so it goes straight to the (speculative)
    // asynchronous receive.
    if (moreWaiting_) n = transport_->readAvailable(room);
    if (n == 0) std::tie(ec, n) = co_await transport_->readSome(room);
    received(n, room.size());
    if (n == 0 && ec) {
      readError_ = closed_ ? asio::error::make_error_code(asio::error::operation_aborted) : ec;
      if (ec == asio::error::eof && !closed_ && !closeSent_ && !inMessage_ && !inFrame_)
        endedByClient_ = true;
      co_return readError_;
    }
  }
}

// Takes what the buffer holds: payload pieces into `pieces`, control frames handled, up to the
// end of a message when `oneMessage`. True when at least one piece came; false when more bytes
// are needed or the reading failed.
bool DataConnection::parse(Pieces& pieces, bool oneMessage) {
  while (pieces.count < kMaxPieces) {
    if (inFrame_) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, buffered()));
      const bool ends = n == frameLeft_;
      if (n == 0 && !ends) break;
      // A small start of a frame at the end of a full receive waits for the rest, which is
      // most likely here already: it goes out with it rather than in a send of its own.
      if (!ends && moreWaiting_ && pieces.count > 0 && n < kSmallTail) {
        heldBack_ = true;
        break;
      }
      std::uint8_t* bytes = buffer_.get() + begin_;
      maskCopy(bytes, bytes, n, rotated(mask_, maskPhase_));
      maskPhase_ = (maskPhase_ + n) % 4;
      begin_ += n;
      frameLeft_ -= n;
      const bool messageEnd = ends && frameFin_;
      if (text_) {
        // Text goes on up to the byte that breaks it, however the bytes were cut into receives:
        // a sequence that the next receive completes has gone on too.
        const std::size_t valid = utf8_.feed(bytes, n);
        if (valid < n || (messageEnd && !utf8_.complete())) {
          if (valid > 0)
            pieces.items[pieces.count++] = Piece{asio::const_buffer(bytes, valid), true, false};
          fail(ws::CloseCode::InvalidPayload, make_error_code(errc::illegal_byte_sequence));
          return pieces.count > 0;
        }
      }
      if (ends) inFrame_ = false;
      if (n > 0 || messageEnd) {
        pieces.items[pieces.count++] = Piece{asio::const_buffer(bytes, n), text_, messageEnd};
      }
      if (messageEnd && oneMessage) break;
      continue;
    }
    if (buffered() < 2) break;
    const std::uint8_t* head = buffer_.get() + begin_;
    // Frames from a client must be masked: the check is the one for server frames with the
    // mask bit turned around.
    if (!ws::headerFaults(head[0], head[1] ^ 0x80, inMessage_).empty()) {
      fail(ws::CloseCode::ProtocolError, make_error_code(errc::protocol_error));
      return pieces.count > 0;
    }
    const std::size_t size = ws::headerSize(head[0], head[1]);
    if (buffered() < size) break;
    const ws::FrameHeader header = ws::parseHeader(head);
    const std::uint8_t lengthField = head[1] & 0x7f;
    if ((lengthField == 126 && header.length < 126) ||
        (lengthField == 127 && header.length <= 0xffff)) {
      fail(ws::CloseCode::ProtocolError,
           make_error_code(errc::protocol_error));  // not the shortest form
      return pieces.count > 0;
    }
    if (ws::isControl(header.opcode)) {
      const std::size_t length = static_cast<std::size_t>(header.length);  // at most 125
      if (buffered() < size + length) break;
      std::uint8_t* payload = buffer_.get() + begin_ + size;
      maskCopy(payload, payload, length, header.mask);
      begin_ += size + length;
      if (!handleControl(header.opcode,
                         std::string_view(reinterpret_cast<const char*>(payload), length))) {
        return pieces.count > 0;
      }
      continue;
    }
    begin_ += size;
    if (header.opcode != ws::kContinuation) {
      text_ = header.opcode == ws::kText;
      messageSize_ = 0;
      utf8_.reset();
    }
    messageSize_ += header.length;
    if ((header.length >> 63) || (messageSize_ >> 63) ||
        (limits_.maxMessage > 0 && messageSize_ > limits_.maxMessage)) {
      fail(ws::CloseCode::MessageTooBig, make_error_code(errc::message_size));
      return pieces.count > 0;
    }
    inMessage_ = !header.fin;
    inFrame_ = true;
    frameFin_ = header.fin;
    frameLeft_ = header.length;
    mask_ = header.mask;
    maskPhase_ = 0;
  }
  return pieces.count > 0;
}

// False when the frame ended the reading.
bool DataConnection::handleControl(std::uint8_t opcode, std::string_view payload) {
  if (opcode == ws::kPing) {
    queueControl(ws::kPong, payload);
    return true;
  }
  if (opcode == ws::kPong) return true;
  // A close frame: the code (two bytes) and a UTF-8 reason, or nothing at all.
  int code = 0;
  if (payload.size() == 1) {
    fail(ws::CloseCode::ProtocolError, make_error_code(errc::protocol_error));
    return false;
  }
  if (payload.size() >= 2) {
    code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
    if (!ws::validReceivedCloseCode(code) || !ws::validUtf8(payload.substr(2))) {
      fail(ws::CloseCode::ProtocolError, make_error_code(errc::protocol_error));
      return false;
    }
  }
  readError_ = make_error_code(errc::connection_aborted);
  endedByClient_ = !closeSent_;
  if (closeSent_) {
    closeWhenSent();  // the answer to our close frame: nothing more to say
  } else {
    queueControl(ws::kClose, payload, true);  // the client's own close, echoed
  }
  return false;
}

void DataConnection::fail(ws::CloseCode code, ErrorCode ec) {
  readError_ = ec;
  if (closeSent_) {
    closeWhenSent();
    return;
  }
  queueControl(ws::kClose, ws::closePayload(ws::codeOf(code), {}), true);
}

void DataConnection::startClose(ws::CloseCode code, std::string_view reason) {
  // Nothing more can be said on a connection that is ending after its last bytes: it is cut.
  if (draining_) cut();
  if (closeSent_ || closed_) return;
  queueControl(ws::kClose, ws::closePayload(ws::codeOf(code), reason));
}

void DataConnection::closeWhenSent() {
  if (writing_) {
    closeAfterControl_ = true;  // our close frame may still be on its way to the wire
  } else {
    endAfterSent();
  }
}

void DataConnection::queueControl(std::uint8_t opcode, std::string_view payload, bool thenClose) {
  // Nothing follows a close frame.
  if (closed_ || closeSent_) return;
  if (opcode == ws::kClose) {
    closeSent_ = true;
    // However the closing goes, it ends within the limit.
    closeTimer_.expires_after(limits_.closeLimit);
    closeTimer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
      if (auto self = weak.lock(); self && !ec) self->cut();
    });
  }
  controlQueue_ += static_cast<char>(0x80 | opcode);
  controlQueue_ += static_cast<char>(payload.size());
  controlQueue_ += payload;
  closeAfterControl_ = closeAfterControl_ || thenClose;
  if (writing_) return;  // the frame on the wire sends the queue after it
  writing_ = true;
  spawn(executor_, flushControl(shared_from_this()));
}

Task<void> DataConnection::flushControl(std::shared_ptr<DataConnection> self) {
  co_await self->writeQueuedControl();
  self->releaseWrites();
}

Task<ErrorCode> DataConnection::writeQueuedControl() {
  ErrorCode ec;
  while (!controlQueue_.empty() && !ec && !closed_) {
    std::string frames = std::move(controlQueue_);
    controlQueue_.clear();
    ec = co_await transport_->write(asio::buffer(frames));
  }
  if (ec) {
    close();
  } else if (closeAfterControl_) {
    endAfterSent();
  }
  co_return ec;
}

void DataConnection::releaseWrites() {
  writing_ = false;
  writeFree_.notify();
}

Task<ErrorCode> DataConnection::write(std::uint8_t* payload, std::size_t size) {
  while (writing_ && !closed_) co_await writeFree_.wait();
  if (closed_ || closeSent_) co_return asio::error::make_error_code(asio::error::shut_down);
  writing_ = true;
  const std::size_t header = writeHeaderBefore(payload, ws::kBinary, size);
  ErrorCode ec = co_await transport_->write(asio::buffer(payload - header, header + size));
  if (!ec) ec = co_await writeQueuedControl();
  releaseWrites();
  co_return ec;
}

Task<ErrorCode> DataConnection::readMessage(std::string& message, bool& text) {
  message.clear();
  Pieces pieces;
  for (;;) {
    ErrorCode ec = co_await readPieces(pieces, true);
    if (ec) co_return ec;
    for (std::size_t i = 0; i < pieces.count; ++i) {
      const Piece& piece = pieces.items[i];
      message.append(static_cast<const char*>(piece.bytes.data()), piece.bytes.size());
      if (piece.messageEnd) {
        text = piece.text;
        co_return ErrorCode();
      }
    }
  }
}

}  // namespace vexlin::server
