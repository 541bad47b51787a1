#include "loops.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "base/log.h"

namespace vexlin::server {

Loops::Loops(std::size_t count) {
  for (std::size_t i = 1; i < count; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
    // The loop's descriptors (its epoll, wake-up and timer descriptors) are made now, not by its
    // first stream: the server holds the same descriptors however many streams came and went.
    tcp::socket makesTheReactor(*contexts_.back());
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([loop = context.get()] {
      // An exception escaping a handler is a bug: log it and keep the loop serving the rest.
      for (;;) {
        try {
          loop->run();
          return;
        } catch (...) {
          logEscapedException(std::current_exception());
        }
      }
    });
  }
}

Loops::~Loops() { stop(std::chrono::steady_clock::now()); }

std::optional<asio::any_io_executor> Loops::next() {
  if (contexts_.empty()) return std::nullopt;
  asio::io_context& loop = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return loop.get_executor();
}

void Loops::stop(std::chrono::steady_clock::time_point deadline) {
  guards_.clear();  // a loop whose work is done now returns from run()
  for (auto& context : contexts_) {
    while (!context->stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    context->stop();
  }
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

ByteStream moveTransport(ByteStream transport, asio::any_io_executor executor) {
  tcp::socket& from = transport.socket();
  ErrorCode ec;
  tcp::endpoint local = from.local_endpoint(ec);
  tcp::socket to(executor);
  if (ec) return ByteStream(std::move(to));  // already closed: the relay fails at once
  int fd = from.release(ec);
  if (ec) return ByteStream(std::move(to));
  to.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return ByteStream(std::move(to));
}

Scope::Registration bridgeScope(const Scope& source, asio::any_io_executor executor, Scope remote) {
  return source.onCancel(
      [executor, remote] { asio::post(executor, [remote] { remote.cancel(); }); });
}

}  // namespace vexlin::server
