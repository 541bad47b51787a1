#pragma once

// An inspector on a loop thread of its own, driven from the test's thread over real loopback
// sockets.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inspect/inspector.h"
#include "local/loopback_http.h"
#include "support/fake_tunnel_server.h"
#include "support/local_targets.h"

namespace vexlin::test {

// An inspector on 127.0.0.1 and a port the system picks, on a loop thread of its own.
class InspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    loop_.call([this] {
      auto started = Inspector::start(loop_.executor(), scope_, {"127.0.0.1", 0});
      ASSERT_TRUE(started) << started.error().message();
      inspector_ = *started;
    });
    log_ = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(inspector_);
    host_ = "127.0.0.1:" + std::to_string(inspector_->port());
  }
  void TearDown() override {
    loop_.call([this] {
      inspector_.reset();
      target_.reset();
      scope_.cancel();
    });
  }

  // Records one exchange of an http tunnel whose target is `target` (and name `tunnel`), as the
  // bridge would.
  void record(const std::string& target, const std::string& request, const std::string& answer,
              const std::string& tunnel = "") {
    loop_.call([&] {
      auto observer = inspector_->observe(Tunnel{"http", target, tunnel, ""});
      ASSERT_TRUE(observer);
      observer->toLocal(request);
      observer->toServer(answer);
    });
  }

  std::string token() {
    Client client(inspector_->port());
    auto page = client.roundTrip("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
    std::string body = page.body();
    auto at = body.find("name=\"vexlin-token\" content=\"");
    EXPECT_NE(std::string::npos, at);
    return body.substr(at + 29, 32);
  }

  LoopThread loop_;
  Scope scope_;
  std::shared_ptr<Inspector> inspector_;
  std::unique_ptr<test::TcpTarget> target_;
  std::string host_;
  std::string log_;
};

}  // namespace vexlin::test
