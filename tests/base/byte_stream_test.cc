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

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ByteStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vexlin
