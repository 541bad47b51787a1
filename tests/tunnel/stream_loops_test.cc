// Streams spread over several loops: the choice of loop, cancellation from the home loop, the
// report of each end back home, and a session whose streams run on four loops while it is
// interrupted mid-stream (built and run under ThreadSanitizer too).

#include "tunnel/stream_loops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tunnel_server.h"
#include "support/local_targets.h"
#include "tunnel/session.h"

namespace vexlin {
namespace {

using test::FakePeer;
using test::FakeTunnelServer;
using test::LoopThread;
using test::TcpTarget;

TEST(StreamLoops, CountFollowsTheRequestOrTheUsableCpus) {
  struct Case {
    std::optional<std::string_view> requested;
    std::size_t cpus;
    std::size_t want;
  } cases[] = {
      {std::nullopt, 1, 1}, {std::nullopt, 2, 2}, {std::nullopt, 8, kMaxAutomaticLoops},
      {std::nullopt, 0, 1}, {"1", 8, 1},          {"4", 1, 4},
      {"64", 2, kMaxLoops}, {"65", 2, 2},         {"0", 3, 3},
      {"", 3, 3},           {"x", 3, 3},          {"-1", 3, 3},
      {"2 ", 3, 3},         {"007", 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, loopCount(c.requested, c.cpus))
        << (c.requested ? std::string(*c.requested) : "unset") << ", " << c.cpus << " cpus";
  }
}

// Streams that wait until they are cancelled, each noting the thread it ran on.
struct Streams {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, std::thread::id> ranOn;
  std::vector<std::thread::id> finishedOn;
  std::promise<void> allFinished;
  int expected = 0;

  StreamLoops::StreamFn waiter(int id) {
    return [this, id](Scope scope) { return wait(this, id, std::move(scope)); };
  }
  std::function<void()> finished() {
    return [this] {
      std::lock_guard lock(mutex);
      finishedOn.push_back(std::this_thread::get_id());
      changed.notify_all();
      if (static_cast<int>(finishedOn.size()) == expected) allFinished.set_value();
    };
  }
  std::thread::id thread(int id) {
    std::lock_guard lock(mutex);
    return ranOn.at(id);
  }

 private:
  static Task<void> wait(Streams* self, int id, Scope scope) {
    {
      std::lock_guard lock(self->mutex);
      self->ranOn[id] = std::this_thread::get_id();
      self->changed.notify_all();
    }
    co_await scope.wait();
  }
};

// Runs fn on the loop and gives its result.
template <class Fn>
auto onLoop(LoopThread& loop, Fn fn) {
  decltype(fn()) result{};
  loop.call([&] { result = fn(); });
  return result;
}

TEST(StreamLoops, TheLeastLoadedLoopTakesTheNextStreamAndEndsAreReportedHome) {
  LoopThread home;
  const std::thread::id homeThread = onLoop(home, [] { return std::this_thread::get_id(); });
  StreamLoops loops(home.executor(), 3);
  Streams streams;
  streams.expected = 4;
  std::vector<Scope> scopes(4);
  auto counts = [&] { return onLoop(home, [&] { return loops.streamsPerLoop(); }); };
  auto waitRunning = [&](std::size_t n) {
    std::unique_lock lock(streams.mutex);
    ASSERT_TRUE(streams.changed.wait_for(lock, test::kFakeServerSafetyLimit,
                                         [&] { return streams.ranOn.size() >= n; }));
  };
  auto waitFinished = [&](std::size_t n) {
    std::unique_lock lock(streams.mutex);
    ASSERT_TRUE(streams.changed.wait_for(lock, test::kFakeServerSafetyLimit,
                                         [&] { return streams.finishedOn.size() >= n; }));
  };

  // One stream on each loop, the home loop included.
  for (int i = 0; i < 3; ++i) {
    home.call([&, i] { loops.start(scopes[i], streams.waiter(i), streams.finished()); });
  }
  EXPECT_EQ((std::vector<std::size_t>{1, 1, 1}), counts());
  waitRunning(3);
  std::set<std::thread::id> threads{streams.thread(0), streams.thread(1), streams.thread(2)};
  EXPECT_EQ(3u, threads.size());
  EXPECT_TRUE(threads.count(homeThread));

  // A stream of another loop ends; the next stream goes there, not to the next loop in turn.
  const int freedId = streams.thread(1) == homeThread ? 2 : 1;
  const std::thread::id freed = streams.thread(freedId);
  home.call([&] { scopes[freedId].cancel(); });
  waitFinished(1);
  home.call([&] { loops.start(scopes[3], streams.waiter(3), streams.finished()); });
  waitRunning(4);
  EXPECT_EQ(freed, streams.thread(3));
  EXPECT_EQ((std::vector<std::size_t>{1, 1, 1}), counts());

  // Cancelling the home scopes ends every stream; each end is reported on the home loop.
  home.call([&] {
    for (auto& scope : scopes) scope.cancel();
  });
  auto done = streams.allFinished.get_future();
  ASSERT_EQ(std::future_status::ready, done.wait_for(test::kFakeServerSafetyLimit));
  for (auto id : streams.finishedOn) EXPECT_EQ(homeThread, id);
  EXPECT_EQ((std::vector<std::size_t>{0, 0, 0}), counts());
  loops.stop();
}

// Many streams of a tcp tunnel at once on four loops, each echoing through a real local service,
// then Ctrl+C while every one of them is open: the session ends with success only once every
// stream has ended, and every data connection is closed.
TEST(StreamLoops, ASessionSpreadsItsStreamsAndAnInterruptEndsThemAll) {
  constexpr int kStreams = 24;
  LoopThread home;
  LoopThread service;
  TcpTarget target(service.executor());
  target.echoAll();
  FakeTunnelServer server;
  StreamLoops loops(home.executor(), 4);

  Config config;
  config.Server = server.url();
  config.Token = server.token();
  auto settings = std::make_shared<const Config>(std::move(config));
  Scope root;
  std::vector<std::string> printed;
  SessionHooks hooks = defaultSessionHooks(nullptr, &loops);
  hooks.out = [&printed](std::string_view line) { printed.emplace_back(line); };
  Tunnel tunnel{"tcp", std::to_string(target.port()), "", ""};
  auto result = home.start(runSession(root, settings, tunnel, std::move(hooks)));

  auto control = server.nextControl();
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->readMessage());
  ASSERT_TRUE(control->sendReady("tcp://t.example:5000"));
  for (int i = 0; i < kStreams; ++i) ASSERT_TRUE(control->sendStream("s" + std::to_string(i)));
  std::vector<FakePeer> data;
  for (int i = 0; i < kStreams; ++i) {
    auto peer = server.nextData();
    ASSERT_TRUE(peer);
    data.push_back(*peer);
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::string bytes = "bytes of " + data[i].path();
    ASSERT_TRUE(data[i].sendBinary(bytes));
    std::string echoed;
    while (echoed.size() < bytes.size()) {
      auto message = data[i].readMessage();
      ASSERT_TRUE(message) << data[i].path();
      echoed += message->data;
    }
    EXPECT_EQ(bytes, echoed);
  }
  std::vector<std::size_t> perLoop = onLoop(home, [&] { return loops.streamsPerLoop(); });
  EXPECT_EQ((std::vector<std::size_t>(4, kStreams / 4)), perLoop);

  // Ctrl+C, with bytes still on their way on half of the streams.
  for (std::size_t i = 0; i < data.size(); i += 2) data[i].sendBinary(std::string(100000, 'x'));
  home.call([&] { root.cancel(); });
  ASSERT_EQ(std::future_status::ready, result.wait_for(test::kFakeServerSafetyLimit));
  EXPECT_FALSE(result.get());
  EXPECT_EQ((std::vector<std::size_t>(4, 0)), onLoop(home, [&] { return loops.streamsPerLoop(); }));
  for (auto& peer : data) EXPECT_NE("", peer.waitEnd()) << peer.path();
  EXPECT_EQ(
      (std::vector<std::string>{"Forwarding tcp://t.example:5000 -> " + tunnel.Target + "\n"}),
      printed);
  loops.stop();
}

}  // namespace
}  // namespace vexlin
