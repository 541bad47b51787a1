// The connection after the upgrade: frame reading with control frames handled inside reads, and
// frame writing serialised by a write lock shared by the writer and the reader's replies.
#include "net/websocket.h"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>

#include "base/deadline.h"
#include "net/frame.h"
#include "net/random.h"

namespace vexlin::ws {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Room for a header and a control payload, whatever the read buffer size.
constexpr std::size_t kMinReadBuffer = 256;
// A whole message is collected in steps of at most this many bytes, so that a frame that merely
// announces a huge length allocates nothing before its bytes arrive.
constexpr std::size_t kCollectStep = 64 * 1024;

const char* kReadLimitText = "websocket: read limit exceeded";
const char* kCloseSentText = "websocket: close sent";

// A fresh mask per frame (net/random.h).
std::array<std::uint8_t, 4> nextMask() {
  const std::uint64_t bits = net::nextRandom();
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), &bits, 4);
  return key;
}

Error canceledError() {
  return Error(asio::error::make_error_code(asio::error::operation_aborted).message());
}

class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(asio::any_io_executor executor, std::unique_ptr<net::Transport> transport,
                 Settings settings, std::string pending)
      : executor_(std::move(executor)),
        transport_(std::move(transport)),
        writeBufferSize_(std::max<std::size_t>(settings.writeBufferSize, 1)),
        controlWriteLimit_(settings.controlWriteLimit),
        readBufferSize_(std::max({settings.readBufferSize, kMinReadBuffer, pending.size()})),
        readCapacity_(readBufferSize_ + kMaxHeaderSize),
        readBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(readCapacity_)) {
    std::memcpy(readBuffer_.get(), pending.data(), pending.size());
    readEnd_ = pending.size();
  }

  Task<Status> write(Kind kind, asio::const_buffer payload) override;
  Task<Result<Kind>> nextMessage() override;
  Task<Result<std::size_t>> readSome(asio::mutable_buffer buffer) override;
  Task<Result<asio::const_buffer>> readSomeInPlace() override;
  Task<Result<std::pair<Kind, std::string>>> readMessage() override;
  void setReadLimit(std::int64_t bytes) override { readLimit_ = bytes; }
  void close() override {
    closed_ = true;
    transport_->close();
  }
  bool peerEnded() const override { return closed_ || transport_->peerEnded(); }
  int tcpHandle() const override { return closed_ ? -1 : transport_->tcpHandle(); }

 private:
  enum class ControlResult { sent, skipped, failed };

  struct Waiter {
    asio::steady_timer timer;
    bool granted = false;
  };

  std::size_t buffered() const { return readEnd_ - readBegin_; }

  Error readFailure(const error_code& ec) const {
    if (closed_) return canceledError();
    // 1006, abnormal closure: the connection ended without a close frame.
    if (ec == asio::error::eof) return closeError(1006, "unexpected EOF");
    return Error(ec.message());
  }
  Error failRead(Error error) {
    readError_ = error;
    return error;
  }

  Task<Status> fill(std::size_t need);
  Task<Result<std::uint8_t>> nextDataFrame();
  Task<Result<std::size_t>> readPayload(asio::mutable_buffer buffer);
  Task<Result<bool>> startPayload();
  Task<Status> skipMessage();
  Task<Error> protocolError(std::string reasons);

  Task<bool> lockWrites(std::optional<Clock::time_point> deadline);
  void unlockWrites();
  Task<std::pair<ControlResult, error_code>> writeControl(std::uint8_t opcode,
                                                          std::string_view payload);
  Task<error_code> writeWithin(Clock::time_point deadline, asio::const_buffer bytes);

  asio::any_io_executor executor_;
  std::unique_ptr<net::Transport> transport_;
  std::size_t writeBufferSize_;
  Clock::duration controlWriteLimit_;
  bool closed_ = false;

  // Reading. The buffers are allocated without filling them, so that only the pages a
  // connection has used are resident: an idle connection keeps little of them. The read buffer
  // has room for a frame header beyond the set size, so that a whole frame of the set size and
  // the header in front of it come in one read.
  std::size_t readBufferSize_;
  std::size_t readCapacity_;
  std::unique_ptr<std::uint8_t[]> readBuffer_;
  std::size_t readBegin_ = 0;
  std::size_t readEnd_ = 0;
  std::optional<Error> readError_;
  std::int64_t readLimit_ = 0;
  bool messageInProgress_ = false;  // a data frame without FIN came and its final one did not
  bool inMessage_ = false;          // the caller started a message that has not ended yet
  bool frameFinal_ = true;
  std::uint64_t frameRemaining_ = 0;  // payload bytes of the current data frame not yet read
  std::uint64_t messageLength_ = 0;
  // The last read filled all the room it had, so more bytes may be waiting; after a shorter
  // one, a read without waiting would most likely find nothing and only cost a system call.
  bool moreWaiting_ = false;

  // Writing. Allocated by the first write: a connection that only reads never has one.
  std::unique_ptr<std::uint8_t[]> writeBuffer_;
  std::array<std::uint8_t, kMaxHeaderSize + kMaxControlPayload> controlBuffer_{};
  bool writing_ = false;
  std::deque<Waiter*> waiters_;
  bool closeSent_ = false;
  std::optional<Error> writeError_;
};

Task<Status> ConnectionImpl::fill(std::size_t need) {
  while (buffered() < need) {
    if (readCapacity_ - readBegin_ < need) {
      std::memmove(readBuffer_.get(), readBuffer_.get() + readBegin_, buffered());
      readEnd_ -= readBegin_;
      readBegin_ = 0;
    }
    const asio::mutable_buffer room =
        asio::buffer(readBuffer_.get() + readEnd_, readCapacity_ - readEnd_);
    auto [ec, n] = co_await transport_->readSome(room);
    readEnd_ += n;
    moreWaiting_ = n == room.size();
    if (buffered() >= need) break;
    if (ec) co_return readFailure(ec);
  }
  co_return std::nullopt;
}

Task<Error> ConnectionImpl::protocolError(std::string reasons) {
  co_await writeControl(kClose, closePayload(codeOf(CloseCode::ProtocolError), reasons));
  co_return failRead(Error("websocket: " + reasons));
}

// Reads frame headers, handling control frames, until the header of a data frame; gives its
// opcode and leaves its payload to be read.
Task<Result<std::uint8_t>> ConnectionImpl::nextDataFrame() {
  while (true) {
    if (auto error = co_await fill(2)) co_return std::unexpected(failRead(*error));
    const std::uint8_t byte0 = readBuffer_[readBegin_];
    const std::uint8_t byte1 = readBuffer_[readBegin_ + 1];
    std::string faults = headerFaults(byte0, byte1, messageInProgress_);
    if (!faults.empty()) co_return std::unexpected(co_await protocolError(std::move(faults)));
    const std::size_t size = headerSize(byte0, byte1);
    if (auto error = co_await fill(size)) co_return std::unexpected(failRead(*error));
    const FrameHeader header = parseHeader(readBuffer_.get() + readBegin_);
    readBegin_ += size;
    if (header.length >> 63) co_return std::unexpected(failRead(Error(kReadLimitText)));

    if (!isControl(header.opcode)) {
      if (header.opcode != kContinuation) messageLength_ = 0;
      messageInProgress_ = !header.fin;
      messageLength_ += header.length;
      if ((messageLength_ >> 63) ||
          (readLimit_ > 0 && messageLength_ > static_cast<std::uint64_t>(readLimit_))) {
        co_await writeControl(kClose, closePayload(codeOf(CloseCode::MessageTooBig), ""));
        co_return std::unexpected(failRead(Error(kReadLimitText)));
      }
      frameRemaining_ = header.length;
      frameFinal_ = header.fin;
      co_return header.opcode;
    }

    const std::size_t length = static_cast<std::size_t>(header.length);  // at most 125
    if (auto error = co_await fill(length)) co_return std::unexpected(failRead(*error));
    std::string payload(reinterpret_cast<const char*>(readBuffer_.get() + readBegin_), length);
    readBegin_ += length;
    if (header.opcode == kPing) {
      // A pong that cannot go out in time, or after our close frame, is skipped.
      auto [result, ec] = co_await writeControl(kPong, payload);
      if (result == ControlResult::failed) {
        co_return std::unexpected(failRead(closed_ ? canceledError() : Error(ec.message())));
      }
    } else if (header.opcode == kClose) {
      auto close = parseClosePayload(payload);
      if (!close) co_return std::unexpected(co_await protocolError(close.error()));
      co_await writeControl(kClose, closePayload(close->code, ""));
      co_return std::unexpected(failRead(closeError(close->code, std::move(close->text))));
    }
    // Pongs are ignored: the client never pings.
  }
}

Task<Result<std::size_t>> ConnectionImpl::readPayload(asio::mutable_buffer buffer) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), frameRemaining_));
  if (want == 0) co_return 0;
  while (true) {
    if (buffered() > 0) {
      std::size_t n = std::min(want, buffered());
      std::memcpy(buffer.data(), readBuffer_.get() + readBegin_, n);
      readBegin_ += n;
      frameRemaining_ -= n;
      if (n < want && moreWaiting_) {
        // The rest of the frame, as far as it has arrived, goes straight into the caller's
        // buffer without waiting: a frame that straddles two reads still comes out in one
        // piece, and bytes that are here are never held back.
        readBegin_ = readEnd_ = 0;
        const std::size_t more = transport_->readAvailable(
            asio::buffer(static_cast<char*>(buffer.data()) + n, want - n));
        frameRemaining_ -= more;
        moreWaiting_ = more == want - n;
        n += more;
      }
      co_return n;
    }
    readBegin_ = readEnd_ = 0;
    // Large reads go straight into the caller's buffer, bounded by the frame so that the next
    // header stays in ours.
    const bool direct = want >= readBufferSize_;
    const asio::mutable_buffer target =
        direct ? asio::buffer(buffer.data(), want) : asio::buffer(readBuffer_.get(), readCapacity_);
    auto [ec, n] = co_await transport_->readSome(target);
    moreWaiting_ = n == target.size();
    if (direct && n > 0) {
      frameRemaining_ -= n;
      co_return n;
    }
    readEnd_ = n;
    if (n == 0 && ec) co_return std::unexpected(failRead(readFailure(ec)));
  }
}

Task<Status> ConnectionImpl::skipMessage() {
  while (inMessage_) {
    while (frameRemaining_ > 0) {
      if (buffered() == 0) {
        readBegin_ = readEnd_ = 0;
        if (auto error = co_await fill(1)) co_return failRead(*error);
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), frameRemaining_));
      readBegin_ += n;
      frameRemaining_ -= n;
    }
    if (frameFinal_) {
      inMessage_ = false;
      break;
    }
    auto opcode = co_await nextDataFrame();
    if (!opcode) co_return opcode.error();
  }
  co_return std::nullopt;
}

Task<Result<Kind>> ConnectionImpl::nextMessage() {
  if (readError_) co_return std::unexpected(*readError_);
  if (auto error = co_await skipMessage()) co_return std::unexpected(*error);
  // With no message in progress, a continuation frame is a header fault: this is text or binary.
  auto opcode = co_await nextDataFrame();
  if (!opcode) co_return std::unexpected(opcode.error());
  inMessage_ = true;
  co_return *opcode == kText ? Kind::text : Kind::binary;
}

Task<Result<std::size_t>> ConnectionImpl::readSome(asio::mutable_buffer buffer) {
  auto more = co_await startPayload();
  if (!more) co_return std::unexpected(more.error());
  if (!*more) co_return 0;
  co_return co_await readPayload(buffer);
}

// Moves on to the next frame of the current message when this one's payload is used up; false
// when the message has ended.
Task<Result<bool>> ConnectionImpl::startPayload() {
  if (readError_) co_return std::unexpected(*readError_);
  if (!inMessage_) co_return false;
  while (frameRemaining_ == 0) {
    if (frameFinal_) {
      inMessage_ = false;
      co_return false;
    }
    auto opcode = co_await nextDataFrame();
    if (!opcode) co_return std::unexpected(opcode.error());
  }
  co_return true;
}

Task<Result<asio::const_buffer>> ConnectionImpl::readSomeInPlace() {
  auto more = co_await startPayload();
  if (!more) co_return std::unexpected(more.error());
  if (!*more) co_return asio::const_buffer();
  const std::size_t piece =
      static_cast<std::size_t>(std::min<std::uint64_t>(readBufferSize_, frameRemaining_));
  if (buffered() == 0) {
    readBegin_ = readEnd_ = 0;
    if (moreWaiting_) {
      // The last read filled its room: the next bytes are most likely here already, and taking
      // them without waiting saves a turn of the event loop.
      const asio::mutable_buffer room = asio::buffer(readBuffer_.get(), readCapacity_);
      readEnd_ = transport_->readAvailable(room);
      moreWaiting_ = readEnd_ == room.size();
    }
    while (readEnd_ == 0) {
      const asio::mutable_buffer room = asio::buffer(readBuffer_.get(), readCapacity_);
      auto [ec, n] = co_await transport_->readSome(room);
      readEnd_ = n;
      moreWaiting_ = n == room.size();
      if (n == 0 && ec) co_return std::unexpected(failRead(readFailure(ec)));
    }
  } else if (buffered() < piece && moreWaiting_) {
    // The rest of the frame, as far as it has arrived, is read after the bytes at hand without
    // waiting: a frame that straddles two reads still comes out in one piece, and bytes that
    // are here are never held back.
    std::memmove(readBuffer_.get(), readBuffer_.get() + readBegin_, buffered());
    readEnd_ -= readBegin_;
    readBegin_ = 0;
    const asio::mutable_buffer room =
        asio::buffer(readBuffer_.get() + readEnd_, readCapacity_ - readEnd_);
    const std::size_t got = transport_->readAvailable(room);
    readEnd_ += got;
    moreWaiting_ = got == room.size();
  }
  const std::size_t n = std::min(piece, buffered());
  const asio::const_buffer bytes(readBuffer_.get() + readBegin_, n);
  readBegin_ += n;
  frameRemaining_ -= n;
  co_return bytes;
}

Task<Result<std::pair<Kind, std::string>>> ConnectionImpl::readMessage() {
  auto kind = co_await nextMessage();
  if (!kind) co_return std::unexpected(kind.error());
  std::string message;
  while (true) {
    while (frameRemaining_ == 0) {
      if (frameFinal_) {
        inMessage_ = false;
        co_return std::pair{*kind, std::move(message)};
      }
      auto opcode = co_await nextDataFrame();
      if (!opcode) co_return std::unexpected(opcode.error());
    }
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(frameRemaining_, kCollectStep));
    const std::size_t start = message.size();
    message.resize(start + step);
    std::size_t got = 0;
    while (got < step) {
      auto n = co_await readPayload(asio::buffer(message.data() + start + got, step - got));
      if (!n) co_return std::unexpected(n.error());
      got += *n;
    }
  }
}

Task<bool> ConnectionImpl::lockWrites(std::optional<Clock::time_point> deadline) {
  if (!writing_) {
    writing_ = true;
    co_return true;
  }
  Waiter waiter{asio::steady_timer(executor_, deadline.value_or(Clock::time_point::max()))};
  waiters_.push_back(&waiter);
  struct Leave {
    std::deque<Waiter*>& waiters;
    Waiter* waiter;
    ~Leave() { std::erase(waiters, waiter); }
  } leave{waiters_, &waiter};
  while (true) {
    if (waiter.granted) co_return true;
    auto [ec] = co_await waiter.timer.async_wait(kAwait);
    if (!ec && !waiter.granted) co_return false;
  }
}

void ConnectionImpl::unlockWrites() {
  if (waiters_.empty()) {
    writing_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

// Writes a control frame from inside a read within the control write limit. Skipped when the write
// lock doesn't come in time or a close frame went out already; a frame that started but does
// not finish in time closes the connection, since a partial frame leaves the stream unusable.
Task<std::pair<ConnectionImpl::ControlResult, error_code>> ConnectionImpl::writeControl(
    std::uint8_t opcode, std::string_view payload) {
  if (closeSent_) co_return std::pair{ControlResult::skipped, error_code()};
  const auto deadline = Clock::now() + controlWriteLimit_;
  if (!co_await lockWrites(deadline)) co_return std::pair{ControlResult::skipped, error_code()};
  if (closeSent_) {
    unlockWrites();
    co_return std::pair{ControlResult::skipped, error_code()};
  }
  if (opcode == kClose) closeSent_ = true;
  const auto mask = nextMask();
  const std::size_t size =
      writeClientHeader(controlBuffer_.data(), true, opcode, payload.size(), mask);
  maskCopy(controlBuffer_.data() + size, reinterpret_cast<const std::uint8_t*>(payload.data()),
           payload.size(), mask);

  auto ec =
      co_await writeWithin(deadline, asio::buffer(controlBuffer_.data(), size + payload.size()));
  unlockWrites();
  if (ec) co_return std::pair{ControlResult::failed, ec};
  co_return std::pair{ControlResult::sent, error_code()};
}

// A write that has not finished by the deadline closes the connection (which fails it).
Task<error_code> ConnectionImpl::writeWithin(Clock::time_point deadline, asio::const_buffer bytes) {
  Deadline limit(executor_, deadline - Clock::now(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->close();
  });
  co_return co_await transport_->write(bytes);
}

Task<Status> ConnectionImpl::write(Kind kind, asio::const_buffer payload) {
  if (writeError_) co_return *writeError_;
  const auto* data = static_cast<const std::uint8_t*>(payload.data());
  std::size_t left = payload.size();
  std::uint8_t opcode = kind == Kind::text ? kText : kBinary;
  do {
    const std::size_t n = std::min(left, writeBufferSize_);
    co_await lockWrites(std::nullopt);
    if (closeSent_) {
      unlockWrites();
      co_return Error(kCloseSentText);
    }
    if (!writeBuffer_) {
      writeBuffer_ =
          std::make_unique_for_overwrite<std::uint8_t[]>(writeBufferSize_ + kMaxHeaderSize);
    }
    const auto mask = nextMask();
    const std::size_t size = writeClientHeader(writeBuffer_.get(), n == left, opcode, n, mask);
    maskCopy(writeBuffer_.get() + size, data, n, mask);
    const asio::const_buffer frame = asio::buffer(writeBuffer_.get(), size + n);
    auto ec = co_await transport_->write(frame);
    unlockWrites();
    if (ec) {
      writeError_ = closed_ ? canceledError() : Error(ec.message());
      co_return *writeError_;
    }
    data += n;
    left -= n;
    opcode = kContinuation;
  } while (left > 0);
  co_return std::nullopt;
}

}  // namespace

std::shared_ptr<Connection> makeConnection(asio::any_io_executor executor,
                                           std::unique_ptr<net::Transport> transport,
                                           Settings settings, std::string pending) {
  return std::make_shared<ConnectionImpl>(std::move(executor), std::move(transport), settings,
                                          std::move(pending));
}

}  // namespace vexlin::ws
