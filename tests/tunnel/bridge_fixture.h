#pragma once

// The stream bridge under test runs on a loop thread of its own; the fake tunnel server plays the
// visitor on the data connection and real loopback sockets play the local service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/scope.h"
#include "config/config.h"
#include "support/fake_tunnel_server.h"
#include "support/local_targets.h"
#include "tunnel/bridge.h"
#include "tunnel/protocol.h"

namespace vexlin::test {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }

  void TearDown() override {
    // Everything of the loop goes away on the loop's thread.
    loop_.call([this] {
      peers_.clear();
      tcp_.clear();
      udp_.clear();
      scope_.cancel();
    });
    if (!stderrTaken_) ::testing::internal::GetCapturedStderr();
  }

  // Waits for a future of the loop; the limit only keeps a broken test from hanging.
  template <class T>
  T get(std::future<T> future) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the loop's task did not finish";
      throw std::runtime_error("the loop's task did not finish");
    }
    return future.get();
  }
  // Runs a task on the loop and waits for its result.
  template <class T>
  T on(Task<T> task) {
    return get(loop_.start(std::move(task)));
  }

  TcpTarget& tcpTarget(std::optional<TestCertificate> tls = std::nullopt,
                       std::string host = "127.0.0.1") {
    loop_.call([&] { tcp_.push_back(std::make_unique<TcpTarget>(loop_.executor(), tls, host)); });
    return *tcp_.back();
  }
  UdpTarget& udpTarget(std::uint16_t port = 0, std::string host = "127.0.0.1") {
    loop_.call(
        [&] { udp_.push_back(std::make_unique<UdpTarget>(loop_.executor(), port, false, host)); });
    return *udp_.back();
  }
  std::shared_ptr<TargetConn> accept(TcpTarget& target) {
    peers_.push_back(on(target.accept()));
    return peers_.back();
  }

  std::shared_ptr<const Config> config() const {
    Config config;
    config.Server = server_.url();
    config.Token = server_.token();
    return std::make_shared<const Config>(std::move(config));
  }

  // Starts bridge for one announced stream.
  std::future<void> startBridge(std::string type, std::string target, std::string preface = "",
                                std::string id = "s1") {
    Tunnel tunnel{std::move(type), std::move(target), "", ""};
    Message message{"stream", std::move(id), "", "", std::move(preface)};
    return loop_.start(bridge(scope_, config(), std::move(tunnel), std::move(message)));
  }
  // The same, with the period at which a blocked write to the service looks at the data
  // connection.
  std::future<void> startBridgeChecking(std::string type, std::string target,
                                        std::chrono::milliseconds peerEndCheck) {
    Tunnel tunnel{std::move(type), std::move(target), "", ""};
    Message message{"stream", "s1", "", "", ""};
    return loop_.start(
        bridgeWithLimits(scope_, config(), std::move(tunnel), std::move(message), peerEndCheck));
  }
  void finish(std::future<void> bridged) { get(std::move(bridged)); }
  void cancel() {
    loop_.call([this] { scope_.cancel(); });
  }

  // The log lines written so far, without their time stamps (call once, after the bridge ended).
  std::vector<std::string> logLines() {
    stderrTaken_ = true;
    std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // "HH:MM:SS " in front of every line.
      EXPECT_GE(line.size(), 9u);
      EXPECT_EQ(line[2], ':');
      EXPECT_EQ(line[5], ':');
      lines.push_back(line.size() > 9 ? line.substr(9) : line);
      start = end + 1;
    }
    return lines;
  }

  FakeTunnelServer server_;
  LoopThread loop_;  // declared after the server: stopped before the server goes away
  Scope scope_;      // the connection scope; used on the loop's thread only

 private:
  std::vector<std::unique_ptr<TcpTarget>> tcp_;
  std::vector<std::unique_ptr<UdpTarget>> udp_;
  std::vector<std::shared_ptr<TargetConn>> peers_;
  bool stderrTaken_ = false;
};

}  // namespace vexlin::test
