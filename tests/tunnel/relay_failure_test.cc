// The UDP stream's relay (two directions on runBothDirections) over a data connection in memory
// that fails its n-th read or its n-th write, for every n until none is left to fail: the relay
// ends on its own, the data connection is closed, and every datagram and message that did pass
// passed once and in order.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/completion.h"
#include "net/frames_util.h"
#include "net/memory_transport.h"
#include "net/websocket.h"
#include "support/local_targets.h"
#include "tunnel/bridge_udp.h"

namespace vexlin::test {
namespace {

using udp = asio::ip::udp;

constexpr int kDatagrams = 5;

std::string numbered(char prefix, int i) { return std::string(1, prefix) + std::to_string(i); }

struct Walk {
  explicit Walk(asio::any_io_executor executor) : onLoop(std::make_unique<OnLoop>(executor)) {}
  std::shared_ptr<MemoryStreamState> state = std::make_shared<MemoryStreamState>();
  bool ended = false;
  std::vector<std::string> atService;  // the datagrams the service got, in order
  // What belongs to the loop goes before the loop does (at the end of the run); the rest is
  // read after it.
  struct OnLoop {
    explicit OnLoop(asio::any_io_executor executor)
        : service(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          progress(executor) {}
    udp::socket service;  // the local service
    Notifier progress;    // a write, or the relay's end
  };
  std::unique_ptr<OnLoop> onLoop;
};

Task<void> relay(std::shared_ptr<Walk> walk, std::shared_ptr<ws::Connection> data,
                 std::string target) {
  Scope scope;  // a local: see docs/gcc12-coroutine-temporaries.md
  co_await bridgeUDP(scope, data, std::move(target));
  walk->ended = true;
  walk->onLoop->service.cancel();  // a wait for the first datagram ends too
  walk->onLoop->progress.notify();
}

// One run: the server sends kDatagrams messages (read a few bytes at a time); the service
// answers the first datagram with kDatagrams of its own, which the relay writes to the server.
// Failures are set on walk->state before.
Task<void> runOnce(asio::any_io_executor executor, std::shared_ptr<Walk> walk) {
  auto& state = *walk->state;
  for (int i = 1; i <= kDatagrams; ++i) state.input += serverFrame(0x82, numbered('m', i));
  state.piece = 3;
  state.endAfterInput = false;  // then the server is silent
  // Weak: the state belongs to the walk, and a strong capture would keep both alive for ever.
  state.onWrite = [weak = std::weak_ptr<Walk>(walk)] {
    if (auto walk = weak.lock(); walk && walk->onLoop) walk->onLoop->progress.notify();
  };
  auto data = ws::makeConnection(executor, std::make_unique<MemoryTransport>(walk->state),
                                 ws::Settings{}, "");
  std::string target = "127.0.0.1:" + std::to_string(walk->onLoop->service.local_endpoint().port());
  spawn(executor, relay(walk, data, target));

  char buffer[64];
  udp::endpoint relayEnd;
  auto [ec, n] =
      co_await walk->onLoop->service.async_receive_from(asio::buffer(buffer), relayEnd, kAwait);
  if (!ec) {
    walk->atService.emplace_back(buffer, n);
    for (int i = 1; i <= kDatagrams; ++i) {
      boost::system::error_code ignored;
      walk->onLoop->service.send_to(asio::buffer(numbered('r', i)), relayEnd, 0, ignored);
    }
    while (!walk->ended && clientFrames(state.written).size() < kDatagrams)
      co_await walk->onLoop->progress.wait();
  }
  // Whatever passed has passed: the stream ends here if the relay is still running.
  data->close();
  while (!walk->ended) co_await walk->onLoop->progress.wait();
  // Sent on loopback means delivered: the rest of the relay's datagrams are waiting here.
  walk->onLoop->service.non_blocking(true);
  for (;;) {
    boost::system::error_code drained;
    std::size_t got = walk->onLoop->service.receive(asio::buffer(buffer), 0, drained);
    if (drained) break;
    walk->atService.emplace_back(buffer, got);
  }
  walk->onLoop.reset();
}

// `got` is the first items of m1, m2, ... (or r1, r2, ...): each once, in order.
void expectInOrder(const std::vector<std::string>& got, char prefix, const std::string& what) {
  EXPECT_LE(got.size(), static_cast<std::size_t>(kDatagrams)) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(numbered(prefix, i + 1), got[i]) << what;
}

TEST(RelayFailureWalk, AFailureAtAnyReadOrWriteOfTheDataConnectionEndsTheUdpRelayCleanly) {
  for (bool writes : {false, true}) {
    bool reachedTheEnd = false;
    int failures = 0;
    for (int n = 0; n < 100 && !reachedTheEnd; ++n) {
      std::string what = std::string(writes ? "write " : "read ") + std::to_string(n);
      std::shared_ptr<Walk> walk;
      runOnLoop(
          [&walk, writes, n](asio::any_io_executor executor) {
            walk = std::make_shared<Walk>(executor);
            (writes ? walk->state->failWriteAt : walk->state->failReadAt) = n;
            return runOnce(executor, walk);
          },
          std::chrono::seconds(30));
      ASSERT_TRUE(walk && walk->ended) << what;
      EXPECT_TRUE(walk->state->closed) << what;
      int used = writes ? walk->state->writes : walk->state->reads;
      reachedTheEnd = used <= n;  // the n-th operation never came: nothing failed
      if (!reachedTheEnd) ++failures;
      expectInOrder(walk->atService, 'm', what + ", datagrams");
      std::vector<std::string> messages;
      for (const ClientFrame& frame : clientFrames(walk->state->written)) {
        EXPECT_EQ(ws::kBinary, frame.opcode) << what;
        messages.push_back(frame.payload);
      }
      expectInOrder(messages, 'r', what + ", messages");
      if (reachedTheEnd) {
        // With nothing failing, everything passed.
        EXPECT_EQ(static_cast<std::size_t>(kDatagrams), walk->atService.size()) << what;
        EXPECT_EQ(static_cast<std::size_t>(kDatagrams), messages.size()) << what;
      }
    }
    EXPECT_TRUE(reachedTheEnd) << (writes ? "writes" : "reads") << " never ran out";
    EXPECT_GE(failures, kDatagrams) << (writes ? "writes" : "reads");
  }
}

}  // namespace
}  // namespace vexlin::test
