// The server's framing of data connections over a byte stream in memory: what a client may send
// comes out as payload (split anywhere), what it may not ends the connection with the close
// code a peer is owed, and failed reads and writes at every point end it cleanly.
#include "wire/data_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "net/frames_util.h"
#include "net/memory_transport.h"

namespace vexlin::server {
namespace {

using test::MemoryStreamState;
using test::MemoryTransport;
using test::runTask;

// A masked frame as a client sends it; byte0 carries FIN, RSV and the opcode. `lengthForm`
// forces the 16-bit (126) or 64-bit (127) length field.
std::string clientFrame(std::uint8_t byte0, std::string_view payload, int lengthForm = 0,
                        bool masked = true) {
  std::string frame(1, static_cast<char>(byte0));
  const std::uint64_t n = payload.size();
  // The top bit of the second byte says that the payload is masked; the other seven bits hold the
  // length or announce a longer field.
  const char maskBit = masked ? '\x80' : '\0';
  // Lengths up to 125 fit the seven bits. The values 126 and 127 there announce a 16-bit or 64-bit
  // field, high byte first: 300 is sent as 126, 0x01, 0x2c. Forcing 126 on a 5-byte payload gives
  // 126, 0, 5, which is longer than it need be.
  if (lengthForm == 0 && n <= 125) {
    frame += static_cast<char>(maskBit | n);
  } else if (lengthForm != 127 && n <= 0xffff) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  // The masking key stands between the length and the payload. It is fixed, so a test sends the
  // same bytes on every run.
  if (masked) frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0));
  return frame;
}

// The first byte is kept whole, so one comparison checks FIN, the reserved bits and the opcode:
// 0x82 is a complete binary message, 0x88 a close, 0x89 a ping and 0x8a a pong.
struct ServerFrame {
  std::uint8_t byte0;
  std::string payload;
};

// The server's written bytes taken apart; every frame must be unmasked and whole.
std::vector<ServerFrame> serverFrames(std::string_view bytes) {
  std::vector<ServerFrame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    EXPECT_EQ(0, p[1] & 0x80) << "a masked server frame";
    std::uint64_t n = p[1] & 0x7f;
    std::size_t head = 2;
    if (n == 126) {
      n = (p[2] << 8) | p[3];
      head = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | p[2 + i];
      head = 10;
    }
    // substr would silently shorten a payload that runs past the end, so the length is checked
    // first. After a partial frame there is no next header to find, and the loop stops.
    if (at + head + n > bytes.size()) {
      ADD_FAILURE() << "a partial server frame";
      break;
    }
    frames.push_back({p[0], std::string(bytes.substr(at + head, n))});
    at += head + n;
  }
  return frames;
}

std::string closeFrameOf(int code, std::string_view reason = "") {
  // This is only the payload of a close frame: the code in two bytes, high byte first, then the
  // reason. 1000 becomes 0x03 0xe8. To send it as a client, wrap it in clientFrame with 0x88.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return payload + std::string(reason);
}

struct Fixture {
  asio::io_context io;
  // Shared with the transport that the connection owns, so a test can set the input beforehand and
  // look at the written bytes and the closed flag afterwards.
  std::shared_ptr<MemoryStreamState> state = std::make_shared<MemoryStreamState>();

  std::shared_ptr<DataConnection> open(DataLimits limits = noKeepAlive()) {
    auto data = std::make_shared<DataConnection>(
        io.get_executor(), std::make_unique<MemoryTransport>(state), "", limits);
    data->start();
    return data;
  }
  static DataLimits noKeepAlive() {
    DataLimits limits;
    // A zero idle time turns the pings off. Tests that count the server's frames then see only
    // those that their input or their own calls bring about.
    limits.idle = std::chrono::steady_clock::duration::zero();
    return limits;
  }
};

// Everything the client sent as payload, until the reading fails.
Task<std::string> readAll(std::shared_ptr<DataConnection> data) {
  // The connection is passed by value, so the coroutine keeps it alive while suspended. The error
  // that ends the loop is dropped; callers tell a clean end from a fault by the written frames and
  // the closed flag.
  std::string got;
  DataConnection::Pieces pieces;
  for (;;) {
    ErrorCode ec = co_await data->read(pieces);
    if (ec) break;
    for (std::size_t i = 0; i < pieces.count; ++i) {
      // The bytes are copied at once, because the next read is given the same `pieces` again.
      got.append(static_cast<const char*>(pieces.items[i].bytes.data()),
                 pieces.items[i].bytes.size());
    }
  }
  co_return got;
}

TEST(DataConnectionTest, PayloadComesThroughInPiecesWithPingsAnswered) {
  std::string big(70000, 'x');
  // A repeating alphabet instead of one letter, so bytes that are lost, doubled or out of order
  // change the result. At 70000 bytes the payload needs the 64-bit length.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // A ping sits between the two halves of "fragmented ", which control frames may do without
  // ending the message. The empty frame adds nothing to the payload.
  const std::string input = clientFrame(0x82, "hello ") + clientFrame(0x02, "frag") +
                            clientFrame(0x89, "abc") + clientFrame(0x80, "mented ") +
                            clientFrame(0x81, "caf\xc3\xa9 ") + clientFrame(0x82, big, 127) +
                            clientFrame(0x82, "") + clientFrame(0x82, std::string(300, 'e'));
  const std::string expected = "hello fragmented caf\xc3\xa9 " + big + std::string(300, 'e');
  // Pieces of one byte cut every header, length and mask apart, while 1 << 20 is more than the
  // whole input.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    Fixture f;
    f.state->input = input;
    f.state->piece = piece;
    auto data = f.open();
    const std::string got = runTask(f.io, readAll(data));
    EXPECT_EQ(expected.size(), got.size()) << piece;
    EXPECT_TRUE(expected == got) << piece;
    auto frames = serverFrames(f.state->written);
    // The pong that repeats the ping's payload is the only frame written.
    ASSERT_EQ(1u, frames.size()) << piece;
    EXPECT_EQ(0x8a, frames[0].byte0);
    EXPECT_EQ("abc", frames[0].payload);
    data->close();
  }
}

TEST(DataConnectionTest, WholeMessagesKeepTheirBoundsAndKind) {
  Fixture f;
  f.state->input = clientFrame(0x02, "da") + clientFrame(0x80, "tagram") + clientFrame(0x82, "") +
                   clientFrame(0x81, "stop");
  // A masked header takes at least 6 bytes, so a piece of 5 already ends inside the first one.
  f.state->piece = 5;
  auto data = f.open();
  struct Read {
    std::string message;
    bool text = false;
  };
  auto readOne = [&]() {
    Read r;
    auto ec = runTask(f.io, data->readMessage(r.message, r.text));
    EXPECT_FALSE(ec) << ec.message();
    return r;
  };
  Read first = readOne();
  EXPECT_EQ("datagram", first.message);
  EXPECT_FALSE(first.text);
  // Here an empty message is a result of its own, whereas readAll would show no trace of it.
  Read empty = readOne();
  EXPECT_EQ("", empty.message);
  Read last = readOne();
  EXPECT_EQ("stop", last.message);
  // The kind is that of the message just read: the flag was false for the binary datagram before
  // it.
  EXPECT_TRUE(last.text);
  data->close();
}

// Each fault ends the reading, with the close frame owed to the peer and then the connection
// closed; the payload before the fault still came out.
TEST(DataConnectionTest, ProtocolFaultsCloseWithTheirCode) {
  const std::string ok = clientFrame(0x82, "ok");
  // The first byte carries most of the faults: 0xc2 is 0x82 with RSV1 (0x40), 0x92 is 0x82 with
  // RSV3 (0x10), and 0x09 is a ping without FIN. In the first text case 0xc3 needs a following
  // byte from 0x80 to 0xbf, but the next fragment brings 0x28, so the UTF-8 check has to carry
  // over from frame to frame.
  struct Case {
    const char* what;
    std::string bytes;
    int code;
    std::size_t maxMessage = 0;
  } cases[] = {
      {"unmasked", clientFrame(0x82, "x", 0, false), 1002},
      {"RSV1", clientFrame(0xc2, "x"), 1002},
      {"RSV3", clientFrame(0x92, "x"), 1002},
      {"opcode 3", clientFrame(0x83, "x"), 1002},
      {"opcode 11", clientFrame(0x8b, "x"), 1002},
      {"continuation without a message", clientFrame(0x80, "x"), 1002},
      {"data within a message", clientFrame(0x02, "a") + clientFrame(0x82, "b"), 1002},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), 1002},
      {"fragmented ping", clientFrame(0x09, "p"), 1002},
      {"length not in its shortest form", clientFrame(0x82, "short", 126), 1002},
      {"64-bit length for 16 bits", clientFrame(0x82, std::string(300, 's'), 127), 1002},
      {"one-byte close", clientFrame(0x88, "\x03"), 1002},
      {"close code 1005", clientFrame(0x88, closeFrameOf(1005)), 1002},
      {"close code 2000", clientFrame(0x88, closeFrameOf(2000)), 1002},
      {"close code 5000", clientFrame(0x88, closeFrameOf(5000)), 1002},
      {"close reason not UTF-8", clientFrame(0x88, closeFrameOf(1000, "\xff")), 1002},
      {"text not UTF-8", clientFrame(0x01, "caf\xc3") + clientFrame(0x80, "("), 1007},
      {"text ending mid-character", clientFrame(0x81, "caf\xc3"), 1007},
      {"surrogate in text", clientFrame(0x81, "\xed\xa0\x80"), 1007},
      {"message beyond the limit", clientFrame(0x02, "123456") + clientFrame(0x80, "789"), 1009, 8},
  };
  for (const Case& c : cases) {
    Fixture f;
    // If the fault were merely skipped, the second ok would follow the first as okok. An earlier
    // fragment of the faulty message may still come out after the first ok, so only the first two
    // bytes are compared.
    f.state->input = ok + c.bytes + ok;
    // The stream stays open after the input, so the reading ends because of the fault and not
    // because the bytes ran out.
    f.state->endAfterInput = false;
    DataLimits limits = Fixture::noKeepAlive();
    // Zero is no limit of zero bytes, or the leading ok would already be too long. With 8, the
    // fragments of 6 and 3 bytes each fit, but their sum of 9 does not.
    limits.maxMessage = c.maxMessage;
    auto data = f.open(limits);
    const std::string got = runTask(f.io, readAll(data));
    EXPECT_EQ("ok", got.substr(0, 2)) << c.what;
    EXPECT_EQ(std::string::npos, got.find("okok")) << c.what;
    auto frames = serverFrames(f.state->written);
    ASSERT_EQ(1u, frames.size()) << c.what;
    EXPECT_EQ(0x88, frames[0].byte0) << c.what;
    EXPECT_EQ(closeFrameOf(c.code), frames[0].payload) << c.what;
    EXPECT_TRUE(f.state->closed) << c.what;
  }
}

TEST(DataConnectionTest, ClientCloseIsEchoedAndEndsTheConnection) {
  Fixture f;
  f.state->input = clientFrame(0x82, "last") + clientFrame(0x88, closeFrameOf(1000, "bye")) +
                   clientFrame(0x82, "never");
  f.state->endAfterInput = false;
  auto data = f.open();
  EXPECT_EQ("last", runTask(f.io, readAll(data)));
  auto frames = serverFrames(f.state->written);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(closeFrameOf(1000, "bye"), frames[0].payload);
  EXPECT_TRUE(f.state->closed);
  // write() is given a pointer to the payload with kHeadroom bytes free in front of it. After the
  // close it must return an error, even for a single byte.
  std::uint8_t room[DataConnection::kHeadroom + 1];
  EXPECT_TRUE(runTask(f.io, data->write(room + DataConnection::kHeadroom, 1)));
}

Task<std::string> closeThenRead(std::shared_ptr<DataConnection> data) {
  // The first call settles the code and the reason; the second changes neither.
  data->startClose(vexlin::ws::CloseCode::GoingAway, "server shutting down");
  data->startClose(vexlin::ws::CloseCode::Revoked, "access token revoked");  // one close frame only
  co_return co_await readAll(data);
}

TEST(DataConnectionTest, ServerCloseWaitsForTheAnswerWithinTheLimit) {
  for (bool answered : {true, false}) {
    Fixture f;
    // Bytes sent before the client saw our close frame still reach the visitor.
    f.state->input = clientFrame(0x82, "late");
    if (answered) f.state->input += clientFrame(0x88, closeFrameOf(1001));
    f.state->endAfterInput = false;
    DataLimits limits = Fixture::noKeepAlive();
    // Without an answer, and with the stream held open, this limit is what ends the reading. With
    // an answer, the client's close frame ends it.
    limits.closeLimit = std::chrono::milliseconds(20);
    auto data = f.open(limits);
    EXPECT_EQ("late", runTask(f.io, closeThenRead(data)));
    auto frames = serverFrames(f.state->written);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x88, frames[0].byte0);
    EXPECT_EQ(closeFrameOf(1001, "server shutting down"), frames[0].payload);
    EXPECT_TRUE(f.state->closed);
  }
}

TEST(DataConnectionTest, WritesAreUnmaskedFramesOfEverySize) {
  Fixture f;
  auto data = f.open();
  // The sizes lie on both sides of each change of length field: 125 and 126, then 65535 and 65536.
  // An empty payload still makes a frame.
  std::vector<std::string> payloads = {"", std::string(125, 'a'), std::string(126, 'b'),
                                       std::string(65535, 'c'), std::string(65536, 'd')};
  for (const std::string& payload : payloads) {
    std::vector<std::uint8_t> buffer(DataConnection::kHeadroom + payload.size());
    std::memcpy(buffer.data() + DataConnection::kHeadroom, payload.data(), payload.size());
    EXPECT_FALSE(
        runTask(f.io, data->write(buffer.data() + DataConnection::kHeadroom, payload.size())));
  }
  auto frames = serverFrames(f.state->written);
  ASSERT_EQ(payloads.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(0x82, frames[i].byte0);
    EXPECT_EQ(payloads[i], frames[i].payload);
  }
  data->close();
}

TEST(DataConnectionTest, SilentPeerIsPingedThenClosed) {
  Fixture f;
  f.state->endAfterInput = false;  // the client stays silent
  DataLimits limits;
  limits.idle = std::chrono::milliseconds(40);
  // The silence counts from the connection's start, inside open().
  const auto start = std::chrono::steady_clock::now();
  auto data = f.open(limits);
  EXPECT_EQ("", runTask(f.io, readAll(data)));
  // Only the lower bound is checked, since a busy machine can stretch the wait but not shorten it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, limits.idle);
  auto frames = serverFrames(f.state->written);
  // The ping is the only frame: a peer that stays silent is cut off without a close frame.
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0x89, frames[0].byte0);
  EXPECT_TRUE(f.state->closed);
}

// A read or a write failing at any point ends the reading with the payload so far, and the
// connection is closed when a write failed (a frame may be half out).
TEST(DataConnectionTest, FailureAtEveryReadAndWriteEndsCleanly) {
  const std::string input = clientFrame(0x82, "one ") + clientFrame(0x89, "p1") +
                            clientFrame(0x82, "two ") + clientFrame(0x89, "p2") +
                            clientFrame(0x82, "three");
  for (bool failWrites : {false, true}) {
    // Each round fails one operation, the one numbered n from 0, and the sweep ends with the first
    // round that finishes before reaching it.
    for (int n = 0;; ++n) {
      Fixture f;
      f.state->input = input;
      f.state->piece = 4;
      (failWrites ? f.state->failWriteAt : f.state->failReadAt) = n;
      auto data = f.open();
      const std::string got = runTask(f.io, readAll(data));
      // Payload may be missing at the end, but what came out must be an exact beginning of the
      // full text.
      EXPECT_EQ(got, std::string("one two three").substr(0, got.size())) << n;
      // The two pings bring two pongs, which are writes 0 and 1. From n = 2 on, no write fails
      // while the input is read.
      if (failWrites && n < 2) {
        EXPECT_TRUE(f.state->closed) << n;
      }
      data->close();
      const bool reached = failWrites ? f.state->writes > n : f.state->reads > n;
      if (!reached) break;
      // The input is 47 bytes, about a dozen reads of 4, so this bound only stops a sweep that
      // would not end by itself.
      ASSERT_LT(n, 100);
    }
  }
}

}  // namespace
}  // namespace vexlin::server
