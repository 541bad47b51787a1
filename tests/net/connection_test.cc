// The connection's framing over an in-memory byte stream: what the server sends, what the
// client reads and what it writes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <set>

#include "net/frame.h"
#include "net/frames_util.h"
#include "net/memory_transport.h"
#include "net/websocket.h"

namespace vexlin::ws {
namespace {

using test::clientFrames;
using test::runTask;
using test::serverFrame;

// The expected error wherever the stream ends without a close frame, even when it ends cleanly
// between two messages.
const char* kEofText = "websocket: close 1006 (abnormal closure): unexpected EOF";

// A client connection whose other side is scripted. The test and the transport share state, so
// input, failures and written bytes stay reachable after the transport has moved into the
// connection. io is declared before connection and is therefore destroyed after it.
struct Peer {
  explicit Peer(std::string input, Settings settings = {}, std::size_t piece = 1 << 20,
                bool endAfterInput = true)
      : state(std::make_shared<test::MemoryStreamState>()) {
    state->input = std::move(input);
    // The most that a single read hands over. Small values cut headers and payloads at arbitrary
    // points.
    state->piece = piece;
    // When false, a read beyond the input waits instead of reporting the end of the stream, as
    // with a peer that stays silent.
    state->endAfterInput = endAfterInput;
    connection = makeConnection(io.get_executor(), std::make_unique<test::MemoryTransport>(state),
                                settings, "");
  }
  std::shared_ptr<test::MemoryStreamState> state;
  asio::io_context io;
  std::shared_ptr<Connection> connection;

  Result<std::pair<Kind, std::string>> readMessage() {
    return runTask(io, connection->readMessage());
  }
  // Parses everything written so far, so each call starts again from the first frame.
  std::vector<test::ClientFrame> written() const { return clientFrames(state->written); }
};

// The one close frame the client wrote, as code and text; code 0 when it wrote none.
std::pair<int, std::string> closeWritten(const Peer& peer) {
  auto frames = peer.written();
  if (frames.empty()) return {0, ""};
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, kClose);
  EXPECT_TRUE(frames[0].fin);
  const std::string& p = frames[0].payload;
  // A close payload without a complete two-byte code is reported as 1005, the code that stands for
  // "no status".
  if (p.size() < 2) return {1005, ""};
  // The code is sent with the high byte first: 0x03 0xea is 3 * 256 + 234 = 1002. The casts keep
  // bytes above 0x7f from becoming negative where char is signed.
  return {(static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]), p.substr(2)};
}

// Every read and every write of an exchange made to fail in turn (the n-th, n counting up until
// none is left to fail): the read ends with that failure, or with the whole message once no
// operation is left to fail; it never hangs and never gives a wrong message.
TEST(Connection, AFailureAtAnyReadOrWriteEndsTheReadCleanly) {
  // A ping (answered with a pong write) between the two fragments of a text message, in pieces
  // small enough that the message takes several reads.
  const std::string input =
      serverFrame(0x01, "hello ") + serverFrame(0x89, "p") + serverFrame(0x80, "world");
  for (bool writes : {false, true}) {
    bool reachedTheEnd = false;
    // The bound of 64 only stops a loop that never gets through; the check after it fails if that
    // happens.
    for (int n = 0; n < 64 && !reachedTheEnd; ++n) {
      // A new peer for each n, since a failed connection stays failed and the counters must start
      // at zero.
      Peer peer(input, {}, /*piece=*/3);
      (writes ? peer.state->failWriteAt : peer.state->failReadAt) = n;
      auto read = peer.readMessage();
      int used = writes ? peer.state->writes : peer.state->reads;
      // n counts from zero. If the exchange takes 5 operations, n = 4 still hits the last one, and
      // at n = 5 the count of 5 is no longer above n.
      reachedTheEnd = used <= n;  // the n-th operation never came: nothing failed
      if (read) {
        EXPECT_EQ("hello world", read->second) << (writes ? "write " : "read ") << n;
      } else {
        // The injected failure itself, a failed pong included, not some later symptom.
        auto injected = writes ? asio::error::broken_pipe : asio::error::connection_reset;
        EXPECT_FALSE(reachedTheEnd) << n;
        EXPECT_EQ(asio::error::make_error_code(injected).message(), read.error().message()) << n;
      }
    }
    EXPECT_TRUE(reachedTheEnd) << (writes ? "writes" : "reads") << " never ran out";
  }
}

TEST(Connection, HeaderFaultsFailTheReadAndAreAnsweredWithProtocolError) {
  const std::string longFaults = std::string("\xf3\xfe", 2);  // every fault of one data header
  // The inputs are raw header bytes where a well-formed frame will not do. In the one with several
  // reasons, 0xf3 has FIN, all three RSV bits and opcode 3, and 0xfe has the mask bit, which a
  // server must not set. All faults of a header are collected into one message. The close payloads
  // 0x03ec and 0x07d0 are the codes 1004 and 2000, and the last one follows 1000 with an
  // incomplete UTF-8 sequence.
  struct Case {
    std::string input;
    const char* reasons;
  } cases[] = {
      {std::string("\xc1\x00", 2), "RSV1 set"},
      {std::string("\x82\x80", 2), "bad MASK"},
      {std::string("\x80\x00", 2), "continuation after FIN"},
      {serverFrame(0x01, "a") + serverFrame(0x81, "b"), "data before FIN"},
      {std::string("\x83\x00", 2), "bad opcode 3"},
      {std::string("\x89\x7e\x00\x7e", 4), "len > 125 for control"},
      {serverFrame(0x09, "p"), "FIN not set on control"},
      {std::string("\xf3\xfe", 2), "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
      {serverFrame(0x88, std::string("\x03\xec", 2)), "bad close code 1004"},
      {serverFrame(0x88, std::string("\x07\xd0", 2)), "bad close code 2000"},
      {serverFrame(0x88, "\x03\xe8\xc3"), "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    Peer peer(c.input);
    auto result = peer.readMessage();
    ASSERT_FALSE(result) << c.reasons;
    EXPECT_EQ(result.error().message(), std::string("websocket: ") + c.reasons);
    // close() is set only when a close is what ended the reading. A protocol fault found by the
    // client is an ordinary error, even though it sends a close frame itself.
    EXPECT_FALSE(result.error().close());
    EXPECT_EQ(closeWritten(peer), (std::pair<int, std::string>{1002, c.reasons}));
    // The connection stays failed.
    auto again = peer.readMessage();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), result.error().message());
  }
}

TEST(Connection, CloseFramesBecomeCloseErrorsAndAreAnsweredWithTheirCode) {
  // The first two bytes of a payload are the code, so 0x0f 0xa1 is 15 * 256 + 161 = 4001, and the
  // rest is the text. A payload of no bytes or of one byte holds no code and becomes 1005.
  struct Case {
    std::string payload;
    const char* message;
    int code;
    const char* text;
  } cases[] = {
      {"\x0f\xa1x", "websocket: close 4001: x", 4001, "x"},
      {"\x0f\xa2x", "websocket: close 4002: x", 4002, "x"},
      {"\x0f\xa4", "websocket: close 4004", 4004, ""},
      {std::string("\x03\xe8", 2), "websocket: close 1000 (normal)", 1000, ""},
      {"", "websocket: close 1005 (no status)", 1005, ""},
      {"\x03", "websocket: close 1005 (no status)", 1005, ""},
  };
  for (const auto& c : cases) {
    Peer peer(serverFrame(0x88, c.payload));
    auto result = peer.readMessage();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    ASSERT_TRUE(result.error().close());
    EXPECT_EQ(result.error().close()->code, c.code);
    EXPECT_EQ(result.error().close()->text, c.text);
    auto frames = peer.written();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, kClose);
    // Same code, no text; nothing at all for "no status".
    EXPECT_EQ(frames[0].payload, closePayload(c.code, "")) << c.message;
    // After the close frame went out, the writer is told so.
    auto write = runTask(peer.io, peer.connection->write(Kind::binary, asio::buffer("x", 1)));
    // A Status holds a value only on failure, so this requires the write to have failed.
    ASSERT_TRUE(write);
    EXPECT_EQ(write->message(), "websocket: close sent");
  }
}

TEST(Connection, PingsAreAnsweredWithTheirPayloadAndPongsIgnored) {
  // The low four bits are the opcode and 0x80 is FIN: 0x89 is a ping, 0x8a a pong and 0x81 a
  // complete text message. Three control frames come in and two replies go out, since a pong gets
  // none. A ping without payload still has to be answered.
  Peer peer(serverFrame(0x89, "abc") + serverFrame(0x8a, "zz") + serverFrame(0x89, "") +
            serverFrame(0x81, "hi"));
  auto message = peer.readMessage();
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->first, Kind::text);
  EXPECT_EQ(message->second, "hi");
  auto frames = peer.written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, kPong);
  EXPECT_EQ(frames[0].payload, "abc");
  EXPECT_EQ(frames[1].opcode, kPong);
  EXPECT_EQ(frames[1].payload, "");
}

TEST(Connection, FragmentedMessagesAreJoinedWhateverTheReadSizes) {
  // One message of four fragments with a ping in between. An empty fragment must not be taken for
  // the end of the message, and the one of 300 bytes is larger than the read buffer of 256 used
  // below.
  const std::string input = serverFrame(0x02, "abc") + serverFrame(0x89, "p") +
                            serverFrame(0x00, "") + serverFrame(0x00, std::string(300, 'd')) +
                            serverFrame(0x80, "f") + serverFrame(0x81, "next");
  // With one byte per read even the headers arrive split. The largest value delivers the whole
  // input at once, so the second message is already there while the first is read.
  for (std::size_t piece : {1, 2, 3, 7, 100, 1 << 20}) {
    Peer peer(input, Settings{256, 4096}, piece);
    auto first = peer.readMessage();
    ASSERT_TRUE(first) << piece << ": " << first.error().message();
    EXPECT_EQ(first->first, Kind::binary);
    EXPECT_EQ(first->second, "abc" + std::string(300, 'd') + "f") << piece;
    auto second = peer.readMessage();
    ASSERT_TRUE(second) << piece;
    EXPECT_EQ(second->first, Kind::text);
    EXPECT_EQ(second->second, "next");
    auto frames = peer.written();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "p");
    auto end = peer.readMessage();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), kEofText);
  }
}

// Reads one message with readSome, where a count of 0 means that the message has ended. The buffer
// is reused, so each piece is copied out. Taking the shared_ptr by value keeps the connection
// alive while the coroutine is suspended.
Task<std::vector<std::string>> readStream(std::shared_ptr<Connection> c, std::size_t bufferSize) {
  std::vector<std::string> pieces;
  auto kind = co_await c->nextMessage();
  EXPECT_TRUE(kind);
  std::string buffer(bufferSize, '\0');
  while (true) {
    auto n = co_await c->readSome(asio::buffer(buffer));
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    pieces.push_back(buffer.substr(0, *n));
  }
  co_return pieces;
}

TEST(Connection, StreamedMessagesComeInPiecesNoLargerThanTheBuffer) {
  std::string payload(100000, '\0');
  // A pattern that changes from byte to byte, so that lost, repeated or swapped pieces show up in
  // the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  // The first fragment is longer than 65535 bytes and needs the 8-byte length form, while the
  // second, of 30000, uses the 2-byte form.
  const std::string input =
      serverFrame(0x02, payload.substr(0, 70000)) + serverFrame(0x80, payload.substr(70000));
  for (std::size_t bufferSize : {1000, 4096, 65536}) {
    Peer peer(input, Settings{4096, 4096}, 5000);
    auto pieces = runTask(peer.io, readStream(peer.connection, bufferSize));
    std::string joined;
    for (const auto& piece : pieces) {
      EXPECT_LE(piece.size(), bufferSize);
      joined += piece;
    }
    EXPECT_EQ(joined.size(), payload.size()) << bufferSize;
    // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes.
    EXPECT_TRUE(joined == payload) << bufferSize;
  }
}

TEST(Connection, NextMessageSkipsWhatIsLeftOfThePreviousOne) {
  // Two bytes of "abc" are read. Both the remaining "c" and the entire second fragment must then
  // be skipped before the next message begins.
  Peer peer(serverFrame(0x01, "abc") + serverFrame(0x80, "def") + serverFrame(0x82, "second"));
  ASSERT_TRUE(runTask(peer.io, peer.connection->nextMessage()));
  std::string two(2, '\0');
  auto n = runTask(peer.io, peer.connection->readSome(asio::buffer(two)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(two, "ab");
  auto next = peer.readMessage();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, Kind::binary);
  EXPECT_EQ(next->second, "second");
}

// The limit applies to the sum of the fragments and is inclusive: 6 + 4 = 10 passes and 6 + 5 = 11
// does not, although each fragment alone would fit. Going over it is answered with code 1009 and
// no text.
TEST(Connection, ReadLimitCountsWholeMessages) {
  struct Case {
    std::string input;
    bool fits;
  } cases[] = {
      {serverFrame(0x82, std::string(10, 'a')), true},
      {serverFrame(0x02, std::string(6, 'a')) + serverFrame(0x80, std::string(4, 'a')), true},
      {serverFrame(0x82, std::string(11, 'a')), false},
      {serverFrame(0x02, std::string(6, 'a')) + serverFrame(0x80, std::string(5, 'a')), false},
      {serverFrame(0x81, std::string(300, 'a')), false},
  };
  for (const auto& c : cases) {
    Peer peer(c.input);
    peer.connection->setReadLimit(10);
    auto result = peer.readMessage();
    if (c.fits) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->second, std::string(10, 'a'));
      EXPECT_TRUE(peer.written().empty());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "websocket: read limit exceeded");
      EXPECT_EQ(closeWritten(peer), (std::pair<int, std::string>{1009, ""}));
    }
  }
}

TEST(Connection, LengthWithTheTopBitSetIsRefusedWithoutCloseFrame) {
  // The eight length bytes spell 0x8000000000000001, which would be negative as a signed 64-bit
  // number. It gives the same error as an exceeded limit, though no limit was set and nothing is
  // written back.
  Peer peer(std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10));
  auto result = peer.readMessage();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "websocket: read limit exceeded");
  EXPECT_TRUE(peer.state->written.empty());
}

TEST(Connection, EndOfStreamAnywhereIsAbnormalClosure) {
  // The stream stops at each stage: before a header, inside it, inside the extended length, inside
  // a payload, between fragments and inside a ping. Some literals are split in two because a hex
  // escape takes in all hex digits that follow, so "\x05ab" would be read as one escape.
  const std::string inputs[] = {
      "",
      "\x81",
      std::string("\x81\x7e\x01", 3),
      "\x81\x05"
      "ab",
      serverFrame(0x01, "ab"),
      "\x89\x03"
      "a",
  };
  for (const auto& input : inputs) {
    Peer peer(input);
    auto result = peer.readMessage();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kEofText);
    ASSERT_TRUE(result.error().close());
    EXPECT_EQ(result.error().close()->code, 1006);
    EXPECT_EQ(result.error().close()->text, "unexpected EOF");
  }
  // In the middle of a streamed message too.
  Peer peer(
      std::string("\x82\x05"
                  "ab",
                  4));
  ASSERT_TRUE(runTask(peer.io, peer.connection->nextMessage()));
  std::string buffer(10, '\0');
  auto n = runTask(peer.io, peer.connection->readSome(asio::buffer(buffer)));
  ASSERT_TRUE(n);
  // The frame announces 5 bytes and 2 arrive. Those 2 are handed over first, and only the next
  // read reports the end.
  EXPECT_EQ(*n, 2u);
  auto end = runTask(peer.io, peer.connection->readSome(asio::buffer(buffer)));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), kEofText);
}

TEST(Connection, MessagesAreSplitAtTheWriteBufferSize) {
  // Each frame carries at most one write buffer of payload: 10 bytes with a buffer of 4 become 4,
  // 4 and 2. A length that fills the buffer exactly adds no empty frame at the end, while an empty
  // message still needs one frame.
  struct Case {
    std::size_t bufferSize;
    std::size_t length;
    Kind kind;
    std::vector<std::size_t> frames;
  } cases[] = {
      {4, 10, Kind::binary, {4, 4, 2}},
      {4, 4, Kind::text, {4}},
      {4, 0, Kind::binary, {0}},
      {4096, 4097, Kind::text, {4096, 1}},
      {32768, 32768, Kind::binary, {32768}},
      {32768, 65507, Kind::binary, {32768, 32739}},
  };
  for (const auto& c : cases) {
    Peer peer("", Settings{4096, c.bufferSize});
    std::string payload(c.length, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + 1);
    auto status = runTask(peer.io, peer.connection->write(c.kind, asio::buffer(payload)));
    ASSERT_FALSE(status) << status->message();
    auto frames = peer.written();
    ASSERT_EQ(frames.size(), c.frames.size()) << c.length;
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].payload.size(), c.frames[i]);
      // Only the last frame has FIN set, and only the first carries the opcode of the message; the
      // others are continuations. A single frame is both first and last.
      EXPECT_EQ(frames[i].fin, i + 1 == frames.size());
      const std::uint8_t first = c.kind == Kind::text ? kText : kBinary;
      EXPECT_EQ(frames[i].opcode, i == 0 ? first : std::uint8_t{kContinuation});
      joined += frames[i].payload;
    }
    EXPECT_TRUE(joined == payload) << c.length;
  }
}

TEST(Connection, EveryFrameGetsAFreshMask) {
  // A write buffer of one byte turns 8 bytes into 8 frames, which gives 8 masks to compare.
  Peer peer("", Settings{4096, 1});
  auto status = runTask(peer.io, peer.connection->write(Kind::binary, asio::buffer("abcdefgh", 8)));
  ASSERT_FALSE(status);
  auto frames = peer.written();
  ASSERT_EQ(frames.size(), 8u);
  std::set<std::array<std::uint8_t, 4>> masks;
  for (const auto& f : frames) masks.insert(f.mask);
  EXPECT_GE(masks.size(), 7u);  // a repeat among 8 random keys is possible, two are not likely
}

// Stores the error through a reference, so the caller's variable must live until the io_context
// has run out of work.
Task<void> readUntilFailure(std::shared_ptr<Connection> c, std::optional<Error>& error) {
  while (true) {
    auto message = co_await c->readMessage();
    if (!message) {
      error = message.error();
      co_return;
    }
  }
}

// Takes the payload by value. The copy lives in the coroutine, so the buffer passed to write stays
// valid while the write is suspended.
Task<void> writeThenClose(std::shared_ptr<Connection> c, std::string payload, Status& status) {
  status = co_await c->write(Kind::binary, asio::buffer(payload));
  // Closing ends the reader that shares the connection. Without it that read would wait forever
  // and io.run() would not return.
  c->close();
}

// A reader that answers 20 pings and a writer that sends 480 bytes in 30 frames of 16 share one
// connection. Pongs may go between two data frames but not inside one, or the written bytes would
// no longer parse into the expected frames.
TEST(Connection, RepliesWrittenDuringAWriteNeverSplitItsFrames) {
  std::string input;
  for (int i = 0; i < 20; ++i) input += serverFrame(0x89, "ping" + std::to_string(i));
  // Reads of 3 bytes spread the pings over many steps. The input must not end by itself, because
  // the end of the stream would stop the reader early.
  Peer peer(input, Settings{256, 16}, 3, /*endAfterInput=*/false);
  // Makes each write give way to other tasks, so the reader gets the chance to send its replies in
  // the middle of the message.
  peer.state->yieldOnWrite = true;
  std::string payload(16 * 30, 'w');
  std::optional<Error> readError;
  Status writeStatus;
  spawn(peer.io, readUntilFailure(peer.connection, readError));
  spawn(peer.io, writeThenClose(peer.connection, payload, writeStatus));
  peer.io.run();
  EXPECT_FALSE(writeStatus);
  ASSERT_TRUE(readError);
  auto frames = peer.written();
  std::string data;
  int pongs = 0;
  for (const auto& f : frames) {
    if (f.opcode == kPong) {
      // Replies must keep the order of the pings, so the number in the payload has to match the
      // count so far.
      EXPECT_EQ(f.payload, "ping" + std::to_string(pongs));
      ++pongs;
    } else {
      data += f.payload;
    }
  }
  EXPECT_EQ(pongs, 20);
  EXPECT_EQ(data, payload);
  // The replies did go out between the writer's frames, not only after them.
  EXPECT_NE(frames.back().opcode, kPong);
}

// The mirror image of writeThenClose: here the close releases a writer that is stuck.
Task<void> readOneThenClose(std::shared_ptr<Connection> c,
                            Result<std::pair<Kind, std::string>>& result) {
  result = co_await c->readMessage();
  c->close();
}

TEST(Connection, APongThatCannotGoOutInTimeIsSkippedAndReadingGoesOn) {
  EXPECT_EQ(std::chrono::seconds(1), Settings{}.controlWriteLimit);  // what connections use
  // The writer is stuck in a write the peer never takes, holding the write lock.
  Peer peer(serverFrame(0x89, "p") + serverFrame(0x81, "after"),
            {.controlWriteLimit = std::chrono::milliseconds(100)});
  peer.state->stallWrites = true;
  Status writeStatus;
  // Starts out as an error, so that a reader that never ran cannot pass for a successful one.
  Result<std::pair<Kind, std::string>> read = std::unexpected(Error("not read"));
  spawn(peer.io, writeThenClose(peer.connection, "stuck", writeStatus));
  spawn(peer.io, readOneThenClose(peer.connection, read));
  peer.io.run();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->second, "after");
  EXPECT_TRUE(writeStatus);  // failed by the close
  EXPECT_TRUE(peer.state->written.empty());
}

// Posting first puts the close behind work that is already queued, so the reader is in its blocked
// read by then. The second close checks that repeating it does no harm.
Task<void> closeSoon(std::shared_ptr<Connection> c) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  c->close();
  c->close();
}

TEST(Connection, CloseFromAnotherTaskFailsABlockedRead) {
  Peer peer(serverFrame(0x81, "first"), {}, 1 << 20, /*endAfterInput=*/false);
  auto first = peer.readMessage();
  ASSERT_TRUE(first);
  std::optional<Error> readError;
  spawn(peer.io, readUntilFailure(peer.connection, readError));
  spawn(peer.io, closeSoon(peer.connection));
  // The earlier readMessage ran this io_context until it had no work left, which stops it. Without
  // restart() the next run() would return at once and the tasks would not execute.
  peer.io.restart();
  peer.io.run();
  ASSERT_TRUE(readError);
  EXPECT_EQ(readError->message(), "Operation canceled");
  auto write = runTask(peer.io, peer.connection->write(Kind::binary, asio::buffer("x", 1)));
  EXPECT_TRUE(write);
}

}  // namespace
}  // namespace vexlin::ws
namespace vexlin::ws {
namespace {
// Counts payload bytes over all messages until the stream ends. Only the end of stream error is
// accepted as the reason to stop.
Task<std::size_t> readAllMessages(std::shared_ptr<Connection> c, std::size_t bufferSize) {
  std::size_t total = 0;
  std::string buffer(bufferSize, '\0');
  while (true) {
    auto kind = co_await c->nextMessage();
    if (!kind) {
      EXPECT_EQ(kind.error().message(), kEofText);
      co_return total;
    }
    while (true) {
      auto n = co_await c->readSome(asio::buffer(buffer));
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
}
// Early bytes are those that arrived before the connection existed and are passed to
// makeConnection; the stream delivers the rest. Each frame is a 4-byte header plus 32768 bytes,
// 32772 in all. So 1 and 3 early bytes split a header, 4 is exactly a header, 32770 stops 2 bytes
// short of a frame, and 40000 reaches into the second one and exceeds the read buffer.
TEST(Connection, BackToBackMessagesWithEarlyBytesAndAnyReadSizes) {
  std::string input;
  for (int i = 0; i < 8; ++i) input += serverFrame(0x82, std::string(32768, 'x'));
  for (std::size_t piece : {1000, 1448, 4096, 32768, 32772, 40000, 65536}) {
    for (std::size_t pending : {0, 1, 3, 4, 124, 1000, 32770, 40000}) {
      Peer peer(input.substr(pending), Settings{32768, 32768}, piece);
      // Replaces the connection made by Peer, which cannot pass early bytes. Nothing has been read
      // yet, so the shared state is still untouched.
      peer.connection = makeConnection(peer.io.get_executor(),
                                       std::make_unique<test::MemoryTransport>(peer.state),
                                       Settings{32768, 32768}, input.substr(0, pending));
      ASSERT_EQ(runTask(peer.io, readAllMessages(peer.connection, 32768)), 8u * 32768)
          << piece << " " << pending;
    }
  }
}

// The two ways of reading a message as it arrives: copied into the caller's buffer, and in
// place in the connection's own.
enum class Way { copy, inPlace };

// One piece of the current message; empty when the message has ended.
Task<Result<std::string>> readPieceInPlace(std::shared_ptr<Connection> c) {
  auto bytes = co_await c->readSomeInPlace();
  if (!bytes) co_return std::unexpected(bytes.error());
  // The view points into the connection's own buffer, which later reads use again, so the bytes
  // are copied out at once.
  co_return std::string(static_cast<const char*>(bytes->data()), bytes->size());
}

Task<Result<std::string>> readPieceCopied(std::shared_ptr<Connection> c, std::size_t bufferSize) {
  std::string buffer(bufferSize, '\0');
  auto n = co_await c->readSome(asio::buffer(buffer));
  if (!n) co_return std::unexpected(n.error());
  // Cut to the bytes received. At the end of a message the count is 0, which makes the string
  // empty, the same sign that reading in place gives.
  buffer.resize(*n);
  co_return buffer;
}

// Not a coroutine itself: it picks one of the two tasks and returns it for the caller to await.
// bufferSize has no effect on reading in place.
Task<Result<std::string>> readPiece(std::shared_ptr<Connection> c, Way way,
                                    std::size_t bufferSize) {
  if (way == Way::inPlace) return readPieceInPlace(std::move(c));
  return readPieceCopied(std::move(c), bufferSize);
}

// The pieces read, message by message, until the stream ends.
Task<std::vector<std::vector<std::string>>> readPieces(std::shared_ptr<Connection> c, Way way,
                                                       std::size_t bufferSize) {
  std::vector<std::vector<std::string>> messages;
  for (;;) {
    auto kind = co_await c->nextMessage();
    if (!kind) break;
    // Added before any piece is read, so a message without payload still counts as an entry.
    messages.emplace_back();
    for (;;) {
      auto piece = co_await readPiece(c, way, bufferSize);
      EXPECT_TRUE(piece);
      if (!piece || piece->empty()) break;
      messages.back().push_back(std::move(*piece));
    }
  }
  co_return messages;
}

// A frame as large as the read buffer may come in two reads; when the stream holds more than a
// read takes, the caller still gets each payload in one piece, either way of reading.
TEST(Connection, AFrameAsLargeAsTheBufferComesInOnePieceWhenItHasArrived) {
  std::string input;
  for (int i = 0; i < 8; ++i) {
    input += serverFrame(0x82, std::string(32768, static_cast<char>('a' + i)));
  }
  for (Way way : {Way::copy, Way::inPlace}) {
    // Each size is larger than a whole frame of 32772 bytes, so the stream never forces a payload
    // apart by itself. More than one piece would come from the connection's handling of its
    // buffer.
    for (std::size_t piece : {32782, 40000, 65536, 1 << 20}) {
      Peer peer(input, Settings{32768, 32768}, piece);
      auto messages = runTask(peer.io, readPieces(peer.connection, way, 32768));
      ASSERT_EQ(messages.size(), 8u) << piece;
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(messages[i].size(), 1u) << piece << " " << i;
        EXPECT_TRUE(messages[i][0] == std::string(32768, static_cast<char>('a' + i)))
            << piece << " " << i;
      }
    }
  }
}

// Frames of any size and read sizes, early bytes or not, read in place: the same bytes, in
// pieces no larger than the read buffer.
TEST(Connection, InPlaceReadsGiveEveryByteInPiecesNoLargerThanTheBuffer) {
  std::string payload(200000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  // The first message has 170005 bytes in three fragments, one of only 5 bytes, with a ping before
  // the last. The second has the remaining 29995, so the two together make up payload again.
  const std::string input =
      serverFrame(0x02, payload.substr(0, 70000)) + serverFrame(0x00, payload.substr(70000, 5)) +
      serverFrame(0x89, "ping") + serverFrame(0x80, payload.substr(70005, 100000)) +
      serverFrame(0x81, payload.substr(170005));
  for (std::size_t piece : {1, 1000, 4096, 4110, 8192, 1 << 20}) {
    // The 5000 early bytes are more than the read buffer of 4096, so the connection has to make
    // room for them.
    for (std::size_t pending : {0, 1, 3, 5000}) {
      Peer peer(input.substr(pending), Settings{4096, 4096}, piece);
      peer.connection = makeConnection(peer.io.get_executor(),
                                       std::make_unique<test::MemoryTransport>(peer.state),
                                       Settings{4096, 4096}, input.substr(0, pending));
      auto messages = runTask(peer.io, readPieces(peer.connection, Way::inPlace, 0));
      std::string joined;
      for (const auto& message : messages) {
        for (const auto& bytes : message) {
          // The buffer is never smaller than the early bytes it must hold.
          EXPECT_LE(bytes.size(), std::max<std::size_t>(4096, pending));
          joined += bytes;
        }
      }
      // Two messages, although there are five frames: neither a fragment nor the ping may appear
      // as a message of its own.
      ASSERT_EQ(messages.size(), 2u) << piece << " " << pending;
      EXPECT_TRUE(joined == payload) << piece << " " << pending;
    }
  }
}

// What has not arrived yet is not waited for: the bytes at hand come at once, either way.
TEST(Connection, BytesAtHandAreGivenWithoutWaitingForTheRestOfTheFrame) {
  const std::string frame = serverFrame(0x82, std::string(1000, 'y'));
  for (Way way : {Way::copy, Way::inPlace}) {
    // With endAfterInput off, a read that insisted on the full frame would find neither more bytes
    // nor an end, and would never finish.
    Peer peer(frame.substr(0, 600), Settings{4096, 4096}, 1 << 20, /*endAfterInput=*/false);
    ASSERT_TRUE(runTask(peer.io, peer.connection->nextMessage()));
    auto first = runTask(peer.io, readPiece(peer.connection, way, 4096));
    ASSERT_TRUE(first);
    // The header takes 4 of the 600 bytes, which leaves 596 bytes of payload. The second read then
    // gets the other 404.
    EXPECT_EQ(first->size(), 600u - 4);
    // The transport shares this state, so appending here acts as if the peer had just sent the
    // rest.
    peer.state->input += frame.substr(600);
    auto second = runTask(peer.io, readPiece(peer.connection, way, 4096));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 1000u - (600 - 4));
  }
}
}  // namespace
}  // namespace vexlin::ws
