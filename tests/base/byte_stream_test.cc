#include "base/byte_stream.h"

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ByteStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vexlin
