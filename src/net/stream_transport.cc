/*
 * Adapts a ByteStream to the Transport interface. Writing and closing pass straight through, while
 * the read side holds back an error met by readAvailable, which returns only a count, until
 * readSome can report it.
 */
#include "net/stream_transport.h"

#include <utility>

namespace vexlin::net {

namespace {

using boost::system::error_code;

class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(ByteStream stream) : stream_(std::move(stream)) {}
  Task<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override {
    // The exchange clears the error, so it is reported once and the next call reads the stream
    // again.
    if (kept_) co_return std::pair{std::exchange(kept_, error_code()), std::size_t{0}};
    auto [ec, n] = co_await stream_.readSome(buffer);
    // A TLS peer that ends without close_notify is reported as a plain end of stream.
    if (ByteStream::endedWithoutCloseNotify(ec)) ec = asio::error::eof;
    co_return std::pair{ec, n};
  }
  std::size_t readAvailable(asio::mutable_buffer buffer) override {
    if (kept_) return 0;
    return stream_.readNow(buffer, kept_);
  }
  Task<error_code> write(asio::const_buffer buffer) override { return stream_.write(buffer); }
  void close() override { stream_.close(); }
  bool peerEnded() override { return stream_.peerEnded(); }
  int tcpHandle() override {
    return stream_.socket().is_open() ? stream_.socket().native_handle() : -1;
  }
  int releaseTcp() override {
    if (!stream_.socket().is_open()) return -1;
    error_code ec;
    // After release the descriptor is the caller's to close, unlike the one from tcpHandle, which
    // the socket still owns.
    const int fd = stream_.socket().release(ec);
    return ec ? -1 : fd;
  }

 private:
  ByteStream stream_;
  error_code kept_;  // a failure readAvailable met, for the next readSome
};

}  // namespace

std::unique_ptr<Transport> streamTransport(ByteStream stream) {
  return std::make_unique<StreamTransport>(std::move(stream));
}

}  // namespace vexlin::net
