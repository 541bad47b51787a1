#pragma once

// A byte stream in memory under a WebSocket connection, for tests and the fuzzer: reads deliver
// the scripted input (in pieces of at most `piece` bytes, to split headers across reads), then
// either an orderly end or a wait that only close() ends. Writes are recorded.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "net/transport.h"

namespace vexlin::test {

struct MemoryStreamState {
  std::string input;
  std::size_t offset = 0;
  std::size_t piece = 1 << 20;
  bool endAfterInput = true;  // else reads wait for close() once the input is used up
  bool yieldOnWrite = false;  // let other tasks run in the middle of each write
  bool stallWrites = false;   // writes wait, writing nothing, until close()
  bool closed = false;
  std::string written;
  int availableReads = 0;  // readAvailable calls that delivered bytes
  // Failure injection: the read or write with this number (from 0) fails with a reset or a
  // broken pipe, as a dying connection would; -1 for none.
  int failReadAt = -1;
  int failWriteAt = -1;
  int reads = 0;
  int writes = 0;
  std::function<void()> onWrite;  // called after each write, failed ones included
  asio::steady_timer* waiting = nullptr;
  asio::steady_timer* stalled = nullptr;
};

class MemoryTransport final : public net::Transport {
 public:
  explicit MemoryTransport(std::shared_ptr<MemoryStreamState> state) : state_(std::move(state)) {}

  Task<std::pair<boost::system::error_code, std::size_t>> readSome(
      asio::mutable_buffer buffer) override {
    auto& s = *state_;
    if (s.closed) co_return std::pair{asio::error::make_error_code(asio::error::bad_descriptor), 0};
    if (s.reads++ == s.failReadAt) {
      co_return std::pair{asio::error::make_error_code(asio::error::connection_reset), 0};
    }
    if (s.offset < s.input.size()) {
      const std::size_t n = std::min({buffer.size(), s.piece, s.input.size() - s.offset});
      std::memcpy(buffer.data(), s.input.data() + s.offset, n);
      s.offset += n;
      co_return std::pair{boost::system::error_code(), n};
    }
    if (s.endAfterInput) co_return std::pair{asio::error::make_error_code(asio::error::eof), 0};
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    s.waiting = &timer;
    co_await timer.async_wait(kAwait);
    s.waiting = nullptr;
    co_return std::pair{asio::error::make_error_code(asio::error::operation_aborted), 0};
  }

  // What a read would deliver at once; nothing once the input is used up.
  std::size_t readAvailable(asio::mutable_buffer buffer) override {
    auto& s = *state_;
    if (s.closed || s.offset >= s.input.size()) return 0;
    const std::size_t n = std::min({buffer.size(), s.piece, s.input.size() - s.offset});
    std::memcpy(buffer.data(), s.input.data() + s.offset, n);
    s.offset += n;
    ++s.availableReads;
    return n;
  }

  Task<boost::system::error_code> write(asio::const_buffer buffer) override {
    auto result = co_await writeBytes(buffer);
    if (state_->onWrite) state_->onWrite();
    co_return result;
  }

  void close() override {
    state_->closed = true;
    if (state_->waiting) state_->waiting->cancel();
    if (state_->stalled) state_->stalled->cancel();
  }

 private:
  Task<boost::system::error_code> writeBytes(asio::const_buffer buffer) {
    auto& s = *state_;
    if (s.closed) co_return asio::error::make_error_code(asio::error::bad_descriptor);
    if (s.writes++ == s.failWriteAt)
      co_return asio::error::make_error_code(asio::error::broken_pipe);
    const auto* bytes = static_cast<const char*>(buffer.data());
    if (s.stallWrites) {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      s.stalled = &timer;
      co_await timer.async_wait(kAwait);
      s.stalled = nullptr;
      co_return asio::error::make_error_code(asio::error::operation_aborted);
    }
    if (s.yieldOnWrite && buffer.size() > 1) {
      // Half now, half after other tasks had their turn: interleaved frames would show.
      s.written.append(bytes, buffer.size() / 2);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (s.closed) co_return asio::error::make_error_code(asio::error::operation_aborted);
      s.written.append(bytes + buffer.size() / 2, buffer.size() - buffer.size() / 2);
    } else {
      s.written.append(bytes, buffer.size());
    }
    co_return boost::system::error_code();
  }

  std::shared_ptr<MemoryStreamState> state_;
};

}  // namespace vexlin::test
