#pragma once

// The server side of a data connection once upgraded: frames from the client are read into one
// buffer, header and payload together, unmasked in place and handed out where they lie; frames
// to the client go out unmasked, the header written in front of the caller's payload, so that
// each is one send. Control frames are handled inside the reads: pings are answered, a close
// frame is answered and ends the connection, and a peer that breaks the protocol gets a close
// frame (1002, or 1009 for a message beyond the limit, 1007 for a text message that is not
// UTF-8) and the connection ends. A peer silent for the idle limit is pinged at half of it and
// cut when it stays silent.
//
// An ending lets the bytes the kernel holds for the client reach it, the end of stream behind
// them, while they keep moving; a client that takes none of them for the stall limit (its local
// service reads nothing, so it reads nothing of ours) would never see that end, and gets a reset
// instead, which it notices even with our bytes unread before it (endAfterSent()). An end that
// drops bytes (cut()) is a reset too when the client has not taken them all.

#include <array>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/completion.h"
#include "base/text.h"
#include "fixed_limits.h"
#include "net/close.h"
#include "net/transport.h"
#include "wire/beast_byte_stream.h"

namespace vexlin::server {

struct DataLimits {
  std::size_t maxMessage = 0;  // the largest incoming message; 0 for no limit
  std::chrono::steady_clock::duration idle = Limits{}.idle;
  // Time for the client to answer the server's close frame.
  std::chrono::steady_clock::duration closeLimit = Limits{}.dataCloseAnswer;
  // Room for two 32 KiB frames: a client sending fast is read two frames per receive.
  std::size_t readBuffer = 64 * 1024;
  // An ending connection whose client takes none of the bytes still on their way to it for this
  // long is reset (endAfterSent()).
  std::chrono::steady_clock::duration stallLimit = kDefaultStallLimit;
};

class DataConnection : public std::enable_shared_from_this<DataConnection> {
 public:
  using Clock = std::chrono::steady_clock;
  // The room a frame header needs in front of the payload passed to write().
  static constexpr std::size_t kHeadroom = 10;
  static constexpr std::size_t kMaxPieces = 8;

  // `pending`: bytes that came after the upgrade request (the first frame bytes).
  DataConnection(asio::any_io_executor executor, std::unique_ptr<net::Transport> transport,
                 std::string pending, DataLimits limits);
  ~DataConnection();
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;

  // Starts the keep-alive (pings when the client is quiet, the end when it stays so).
  void start();

  struct Piece {
    asio::const_buffer bytes;
    bool text = false;        // of a text message
    bool messageEnd = false;  // the last bytes of its message
  };
  struct Pieces {
    std::array<Piece, kMaxPieces> items;
    std::size_t count = 0;
  };
  // Reads the payload bytes that have arrived, at least one piece (a piece may be empty when it
  // ends a message), in the connection's own buffer and valid until the next read. Waits only
  // when none are here. An error ends the reading for good.
  Task<ErrorCode> read(Pieces& pieces);

  // Reads one whole message into `message` (replacing what it held); `text` tells its kind.
  Task<ErrorCode> readMessage(std::string& message, bool& text);

  // Writes `size` bytes at `payload` as one binary frame. The kHeadroom bytes before `payload`
  // belong to the caller and are overwritten with the header.
  Task<ErrorCode> write(std::uint8_t* payload, std::size_t size);

  // Starts the closing handshake with `code` and `reason`, unless a close frame went out
  // already; the connection ends when the client answers, or is cut at the close limit. On a
  // connection in an endAfterSent(), which can carry no close frame, it cuts that short.
  void startClose(ws::CloseCode code, std::string_view reason);

  // Ends the connection at once, without a close frame: pending reads and writes fail. Any
  // number of times; nothing during an endAfterSent(), which ends the connection itself.
  void close();

  // As close(), and a reset when the client has not taken every byte the kernel holds for it
  // (cutting an endAfterSent() short too): a client that reads nothing learns of the end. For
  // an end that gives up on the client: silent for the idle limit, no answer to our close frame
  // within the close limit.
  void cut();

  // Ends the connection as endAfterSent() does, after a close frame of ours that is on its way
  // has gone out; the close limit still bounds that ending.
  void finish() {
    if (closeSent_) {
      closeWhenSent();
    } else {
      endAfterSent();
    }
  }

  // Ends the connection without a close frame, yet without dropping what the kernel holds for
  // the client: reading and writing end at once (pending ones fail), the end of stream follows
  // the last byte already sent, and the connection closes when the client has taken them all
  // and ended its side (what it sends meanwhile is dropped), or is reset when none of them moved
  // for the stall limit. A close frame started meanwhile (startClose) cuts it. Without a TCP
  // connection to look at, as close().
  void endAfterSent();

  // Complete once the client has taken every byte of an ending begun by endAfterSent() (or it was
  // cut), and once that ending is over (the client has ended its side too, or was let go); at
  // once when none is under way.
  Task<void> delivered();
  Task<void> ended();

  // True once the reading has ended because the client ended the connection on its own, between
  // messages (the end of its byte stream) or with its own close frame, before the server began to
  // close it: the stream's orderly end, not a cut.
  bool endedByClient() const { return endedByClient_; }

 private:
  std::size_t buffered() const { return end_ - begin_; }
  Task<ErrorCode> readPieces(Pieces& pieces, bool oneMessage);
  bool parse(Pieces& pieces, bool oneMessage);
  void compact();
  void received(std::size_t n, std::size_t room);
  bool handleControl(std::uint8_t opcode, std::string_view payload);
  void fail(ws::CloseCode code, ErrorCode ec);
  void closeWhenSent();
  void queueControl(std::uint8_t opcode, std::string_view payload, bool thenClose = false);
  static Task<void> flushControl(std::shared_ptr<DataConnection> self);
  Task<ErrorCode> writeQueuedControl();
  void releaseWrites();
  static Task<void> keepAlive(std::weak_ptr<DataConnection> weak);
  void stop();
  void endDrain(bool reset);
  static Task<void> watchSending(std::shared_ptr<DataConnection> self);

  asio::any_io_executor executor_;
  std::unique_ptr<net::Transport> transport_;
  DataLimits limits_;
  bool closed_ = false;

  // Reading. The buffer is allocated without filling it, so that an idle connection keeps only
  // the pages it has used.
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool moreWaiting_ = false;  // the last receive filled its room: more may be there at once
  bool heldBack_ = false;     // the start of a frame was kept back to go out with its rest
  ErrorCode readError_;
  bool inFrame_ = false;    // within a data frame's payload
  bool inMessage_ = false;  // a data frame without FIN came and its final one did not
  bool frameFin_ = false;
  bool text_ = false;  // the current message is text
  std::uint64_t frameLeft_ = 0;
  std::uint64_t messageSize_ = 0;
  std::array<std::uint8_t, 4> mask_{};
  std::size_t maskPhase_ = 0;
  Utf8Stream utf8_;  // base/text.h: the text messages' UTF-8, checked as it arrives
  Clock::time_point lastReceived_;
  bool pinged_ = false;
  asio::steady_timer* keepAliveTimer_ = nullptr;

  // Writing: one frame at a time; control frames wait in a queue for the frame on the wire.
  bool writing_ = false;
  Notifier writeFree_;
  std::string controlQueue_;
  bool closeAfterControl_ = false;
  bool closeSent_ = false;
  bool endedByClient_ = false;
  asio::steady_timer closeTimer_;  // the limit of the closing handshake

  // Ending after the bytes already sent (endAfterSent): the connection, taken from the transport,
  // is looked at by a timer.
  bool draining_ = false;
  bool holding_ = false;  // the kernel still holds bytes for the client
  int drainFd_ = -1;
  asio::steady_timer* drainTimer_ = nullptr;
  std::unique_ptr<Notifier> drained_;  // made by the first delivered() or ended() that waits
};

}  // namespace vexlin::server
