#include "base/byte_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "base/completion.h"
#include "support/local_targets.h"

namespace vexlin {
namespace {

using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

asio::ssl::context& serverContext() {
  static asio::ssl::context context = [] {
    test::TestCertificate cert = test::makeSelfSignedCertificate();
    asio::ssl::context c(asio::ssl::context::tls_server);
    c.use_certificate_chain(asio::buffer(cert.certPem));
    c.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    return c;
  }();
  return context;
}

asio::ssl::context& clientContext() {
  static asio::ssl::context context(asio::ssl::context::tls_client);
  return context;
}

struct Ends {
  ByteStream client;
  ByteStream server;
};

Task<void> handshakeInto(ByteStream* stream, CompletionQueue<ErrorCode>* done) {
  done->push(co_await stream->handshake());
}

// Two connected ends over loopback, plain or with the TLS handshake done.
Task<std::optional<Ends>> connectedEnds(bool tls) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(executor);
  auto [connectError] = co_await client.async_connect(acceptor.local_endpoint(), kAwait);
  auto [acceptError, accepted] = co_await acceptor.async_accept(kAwait);
  if (connectError || acceptError) co_return std::nullopt;
  if (!tls) co_return Ends{ByteStream(std::move(client)), ByteStream(std::move(accepted))};
  Ends ends{ByteStream::tlsClient(std::move(client), clientContext()),
            ByteStream::tlsServer(std::move(accepted), serverContext())};
  CompletionQueue<ErrorCode> done(executor, 2);
  spawn(executor, handshakeInto(&ends.client, &done));
  spawn(executor, handshakeInto(&ends.server, &done));
  for (int i = 0; i < 2; ++i) {
    if (ErrorCode ec = co_await done.pop()) {
      ADD_FAILURE() << "handshake: " << ec.message();
      co_return std::nullopt;
    }
  }
  co_return std::move(ends);
}

Task<void> readInto(ByteStream* stream, CompletionQueue<ErrorCode>* result) {
  std::array<char, 64> buffer;
  auto [ec, n] = co_await stream->readSome(asio::buffer(buffer));
  result->push(ec);
}

// Beast's way in: the AsyncStream operation rather than the coroutine form.
Task<void> readSomeInto(ByteStream* stream, CompletionQueue<ErrorCode>* result) {
  std::array<char, 64> buffer;
  auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), kAwait);
  result->push(ec);
}

class ByteStreamTest : public ::testing::TestWithParam<bool> {};

Task<void> passBytesBothWays(bool tls) {
  std::optional<Ends> ends = co_await connectedEnds(tls);
  if (!ends) co_return;
  // A sequence of several buffers, as Beast writes a frame header and its payload: a TLS stream
  // writes one buffer at a time, and the composed write must still deliver all of it in order.
  const std::string head = "head:", body(100000, 'b');
  std::array<asio::const_buffer, 3> pieces{asio::buffer(head), asio::const_buffer(),
                                           asio::buffer(body)};
  auto [writeError, written] = co_await asio::async_write(ends->client, pieces, kAwait);
  EXPECT_FALSE(writeError) << writeError.message();
  std::string got(head.size() + body.size(), '\0');
  auto [readError, read] = co_await asio::async_read(ends->server, asio::buffer(got), kAwait);
  EXPECT_FALSE(readError) << readError.message();
  EXPECT_EQ(head + body, got);

  const std::string answer = "answer";
  EXPECT_FALSE(co_await ends->server.write(asio::buffer(answer)));
  EXPECT_EQ(answer.size(), ends->server.bytesWritten());
  std::string back(answer.size(), '\0');
  auto [backError, n] = co_await asio::async_read(ends->client, asio::buffer(back), kAwait);
  EXPECT_FALSE(backError) << backError.message();
  EXPECT_EQ(answer, back);
}

TEST_P(ByteStreamTest, PassesBytesBothWays) {
  const bool tls = GetParam();
  test::runOnLoop([tls](asio::any_io_executor) { return passBytesBothWays(tls); });
}

Task<void> closeEndsPendingReads(bool tls) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Ends> ends = co_await connectedEnds(tls);
  if (!ends) co_return;
  CompletionQueue<ErrorCode> results(executor, 2);
  spawn(executor, readInto(&ends->client, &results));
  spawn(executor, readSomeInto(&ends->server, &results));
  // Both reads are under way (nothing was sent) before the closes.
  co_await asio::post(executor, asio::use_awaitable);
  co_await asio::post(executor, asio::use_awaitable);
  ends->client.close();
  ends->server.close();
  ends->server.close();  // a second close is harmless
  for (int i = 0; i < 2; ++i) {
    ErrorCode ec = co_await results.pop();
    EXPECT_TRUE(ec) << "a read went on after its stream was closed";
  }
  EXPECT_TRUE(ends->client.peerEnded());
  EXPECT_FALSE(ends->client.socket().is_open());
}

TEST_P(ByteStreamTest, CloseEndsAPendingReadAtOnce) {
  const bool tls = GetParam();
  test::runOnLoop([tls](asio::any_io_executor) { return closeEndsPendingReads(tls); });
}

// Bytes that show where a piece went missing, doubled or out of order.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

Task<void> readAllInto(ByteStream* stream, std::string* got, CompletionQueue<ErrorCode>* done) {
  auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(*got), kAwait);
  done->push(ec);
}

// The synchronous calls take what the connection has room for (or has) and never wait: a
// writer that goes on with write for the rest, and a reader that goes on with readSome, get
// every byte once, in order.
Task<void> writeNowThenWriteTheRest(bool tls) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Ends> ends = co_await connectedEnds(tls);
  if (!ends) co_return;
  // Far more than the socket buffers hold, while nobody reads.
  const std::string sent = pattern(16 << 20);
  ErrorCode ec;
  const std::size_t now = ends->client.writeNow(asio::buffer(sent), ec);
  EXPECT_FALSE(ec) << ec.message();
  if (tls) {
    EXPECT_EQ(now, 0u);  // a TLS record can't be written that way
  } else {
    EXPECT_GT(now, 0u);
    EXPECT_LT(now, sent.size());
  }
  EXPECT_EQ(ends->client.bytesWritten(), now);

  std::string got(sent.size(), '\0');
  CompletionQueue<ErrorCode> done(executor, 1);
  spawn(executor, readAllInto(&ends->server, &got, &done));
  EXPECT_FALSE(co_await ends->client.write(asio::buffer(sent) + now));
  EXPECT_FALSE(co_await done.pop());
  EXPECT_TRUE(got == sent) << "the bytes differ";
  EXPECT_EQ(ends->client.bytesWritten(), sent.size());

  // Nothing waiting: readNow gives nothing at once; then what arrives, and the end.
  std::array<char, 64> buffer;
  EXPECT_EQ(ends->server.readNow(asio::buffer(buffer), ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(co_await ends->client.write(asio::buffer("tail", 4)));
  auto [readError, n] = co_await ends->server.readSome(asio::buffer(buffer));
  EXPECT_EQ(std::string(buffer.data(), n), "tail");
  ends->client.close();
  EXPECT_EQ(ends->client.writeNow(asio::buffer(sent), ec), 0u);
  // A plain stream fails at once; a TLS one leaves the failure to write.
  EXPECT_EQ(bool(ec), !tls) << ec.message();
  EXPECT_TRUE(co_await ends->client.write(asio::buffer(sent))) << "a closed stream took a write";
}

TEST_P(ByteStreamTest, WriteNowTakesWhatFitsAndWriteTheRest) {
  const bool tls = GetParam();
  test::runOnLoop([tls](asio::any_io_executor) { return writeNowThenWriteTheRest(tls); });
}

Task<void> writeAllInto(ByteStream* stream, const std::string* bytes,
                        CompletionQueue<ErrorCode>* done) {
  done->push(co_await stream->write(asio::buffer(*bytes)));
}

// A write still under way has counted the bytes the peer has already received.
Task<void> countWhileWriting(bool tls) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Ends> ends = co_await connectedEnds(tls);
  if (!ends) co_return;
  // Far more than the socket buffers hold: the write can't end before the reader has read on.
  const std::string sent = pattern(64 << 20);
  CompletionQueue<ErrorCode> written(executor, 1);
  spawn(executor, writeAllInto(&ends->client, &sent, &written));
  std::string got(4 << 20, '\0');
  auto [readError, n] = co_await asio::async_read(ends->server, asio::buffer(got), kAwait);
  EXPECT_FALSE(readError) << readError.message();
  EXPECT_EQ(written.size(), 0u) << "the write ended before the reader read on";
  EXPECT_GE(ends->client.bytesWritten(), got.size());
  EXPECT_LT(ends->client.bytesWritten(), sent.size());
  ends->server.close();
  EXPECT_TRUE(co_await written.pop());
}

TEST_P(ByteStreamTest, AWriteUnderWayCountsWhatWent) {
  const bool tls = GetParam();
  test::runOnLoop([tls](asio::any_io_executor) { return countWhileWriting(tls); });
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ByteStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Waits until the stream's socket holds at least `bytes` unread bytes.
Task<void> waitForQueued(ByteStream& stream, std::size_t bytes) {
  for (;;) {
    int queued = 0;
    ::ioctl(stream.socket().native_handle(), FIONREAD, &queued);
    if (queued >= 0 && static_cast<std::size_t>(queued) >= bytes) co_return;
    co_await stream.socket().async_wait(tcp::socket::wait_read, kAwait);
    // (Readable at once while part has come: a turn of the loop between looks.)
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// TLS 1.3 adds a header, the content type and a 16-byte tag to each record of at most 16 KiB.
constexpr std::size_t kRecordOverhead = 5 + 1 + 16;

Task<void> readEveryRecordThatCame() {
  std::optional<Ends> ends = co_await connectedEnds(true);
  if (!ends) co_return;
  std::array<char, 65536> buffer;
  ErrorCode ec;
  // What came with the handshake (session tickets) goes first: nothing to read yet.
  EXPECT_EQ(ends->client.readNow(asio::buffer(buffer), ec), 0u);
  EXPECT_FALSE(ec) << ec.message();

  // Three records, all of them in the socket before the reads.
  const std::string sent = pattern(40000);
  EXPECT_FALSE(co_await ends->server.write(asio::buffer(sent)));
  co_await waitForQueued(ends->client, sent.size() + 3 * kRecordOverhead);
  const std::size_t now = ends->client.readNow(asio::buffer(buffer), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buffer.data(), now), sent) << "one read takes every record that came";

  EXPECT_FALSE(co_await ends->server.write(asio::buffer(sent)));
  co_await waitForQueued(ends->client, sent.size() + 3 * kRecordOverhead);
  // At most the buffer's size, the rest for the next read.
  auto [firstError, first] = co_await ends->client.readSome(asio::buffer(buffer.data(), 20000));
  EXPECT_FALSE(firstError) << firstError.message();
  EXPECT_EQ(first, 20000u);
  auto [restError, rest] =
      co_await ends->client.readSome(asio::buffer(buffer.data() + first, 30000));
  EXPECT_FALSE(restError) << restError.message();
  EXPECT_EQ(std::string(buffer.data(), first + rest), sent);
}

TEST(ByteStreamTlsTest, AReadTakesEveryWholeRecordThatHasCome) {
  test::runOnLoop([](asio::any_io_executor) { return readEveryRecordThatCame(); });
}

Task<void> endWithoutCloseNotify() {
  std::optional<Ends> ends = co_await connectedEnds(true);
  if (!ends) co_return;
  EXPECT_FALSE(co_await ends->server.write(asio::buffer("tail", 4)));
  co_await waitForQueued(ends->client, 4 + kRecordOverhead);
  ends->server.close();
  // The bytes before the end, then the end, told apart from a close_notify.
  std::string got;
  ErrorCode ec;
  while (!ec) {
    std::array<char, 64> buffer;
    auto [readError, n] = co_await ends->client.readSome(asio::buffer(buffer));
    got.append(buffer.data(), n);
    ec = readError;
  }
  EXPECT_EQ(got, "tail");
  EXPECT_TRUE(ByteStream::endedWithoutCloseNotify(ec)) << ec.message();
  std::array<char, 64> buffer;
  auto [again, n] = co_await ends->client.readSome(asio::buffer(buffer));
  EXPECT_TRUE(again) << "a read after the end succeeded";
}

TEST(ByteStreamTlsTest, AnEndWithoutCloseNotifyComesAfterTheBytesBeforeIt) {
  test::runOnLoop([](asio::any_io_executor) { return endWithoutCloseNotify(); });
}

Task<void> readAndPush(ByteStream* stream, std::size_t size, CompletionQueue<std::string>* out) {
  std::string got(size, '\0');
  auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(got), kAwait);
  out->push(ec ? "failed: " + ec.message() : got);
}

// TLS 1.2 lets the server start a new handshake in the middle of the data: each end's reads must
// send what the session answers, and a write that meets the handshake must wait for it.
Task<void> renegotiateMidStream() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket socket(executor);
  co_await socket.async_connect(acceptor.local_endpoint(), kAwait);
  auto [acceptError, accepted] = co_await acceptor.async_accept(kAwait);
  Ends ends{ByteStream::tlsClient(std::move(socket), clientContext()),
            ByteStream::tlsServer(std::move(accepted), serverContext())};
  SSL_set_max_proto_version(ends.client.tlsSession(), TLS1_2_VERSION);
  CompletionQueue<ErrorCode> done(executor, 2);
  spawn(executor, handshakeInto(&ends.client, &done));
  spawn(executor, handshakeInto(&ends.server, &done));
  for (int i = 0; i < 2; ++i) {
    ErrorCode ec = co_await done.pop();
    EXPECT_FALSE(ec) << "handshake: " << ec.message();
  }
  SSL* server = ends.server.tlsSession();
  EXPECT_EQ(SSL_version(server), TLS1_2_VERSION);

  CompletionQueue<std::string> atServer(executor, 1);
  CompletionQueue<std::string> atClient(executor, 1);
  spawn(executor, readAndPush(&ends.server, 5, &atServer));
  spawn(executor, readAndPush(&ends.client, 5, &atClient));
  EXPECT_EQ(SSL_renegotiate(server), 1);
  EXPECT_FALSE(co_await ends.server.write(asio::buffer("down!", 5)));  // after the hello request
  const std::string down = co_await atClient.pop();
  EXPECT_EQ(down, "down!");
  EXPECT_FALSE(co_await ends.client.write(asio::buffer("up!!!", 5)));
  const std::string up = co_await atServer.pop();
  EXPECT_EQ(up, "up!!!");
  EXPECT_EQ(SSL_renegotiate_pending(server), 0) << "the new handshake did not finish";
  EXPECT_EQ(SSL_num_renegotiations(server), 1);
}

TEST(ByteStreamTlsTest, ARenegotiationThePeerStartsMidStreamCompletes) {
  test::runOnLoop([](asio::any_io_executor) { return renegotiateMidStream(); },
                  std::chrono::seconds(10));
}

}  // namespace
}  // namespace vexlin
