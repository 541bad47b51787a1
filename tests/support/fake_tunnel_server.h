#pragma once

// A scriptable tunnel server for tests, listening on 127.0.0.1 with a port of the system's
// choosing. Its good path is Beast's WebSocket server role, so the client is checked against a
// WebSocket implementation that is not its own; what a correct server never sends (malformed
// frames, odd close payloads) goes out as raw bytes.
//
// Threads: the server runs its own io_context on a background thread. Every method of
// FakeTunnelServer and FakePeer may be called from the test's thread (or any one thread) and
// blocks until its work on the server's thread is done, so a test reads top to bottom:
//
//   FakeTunnelServer server;                       // accepts, checks "Bearer " + token
//   ... start the client with server.url() and server.token() on a loop of its own ...
//   auto control = server.nextControl();           // the next /_control connection
//   EXPECT_EQ(openText, control->readMessage()->data);
//   control->sendReady("https://t1.example");
//   auto data = server.nextData();                 // the client opened /_data/<id>
//   data->sendBinary("GET / HTTP/1.1\r\n\r\n");    // play the visitor
//   control->sendClose(4001, "x");
//
// Waits end at the awaited event. A safety limit (30 s) only keeps a broken test from hanging:
// when it passes, the wait fails the current test (ADD_FAILURE) and gives nothing back.
//
// The client side usually runs on a LoopThread (below), so that client and server each have a
// loop of their own and the test thread is free to block.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/asio.h"

namespace vexlin::test {

inline constexpr std::chrono::seconds kFakeServerSafetyLimit{30};

// One upgrade request as it reached the server, and how it was answered.
struct UpgradeAttempt {
  std::string request;        // the request bytes exactly as received, up to the blank line
  std::string path;           // the request target, e.g. "/_control" or "/_data/s1"
  std::string authorization;  // the Authorization header's value, empty when absent
  int status = 0;             // 101 accepted, 0 held without answer, else the refusal status
  std::chrono::steady_clock::time_point arrived;  // when the whole request had been read
};

// One message received by the server.
struct ReceivedMessage {
  bool binary = false;
  std::string data;
};

class FakeTunnelServer;

// The server side of one accepted WebSocket (a control or a data connection). A handle: copies
// refer to the same connection, which is closed when the last handle goes away (keep one for as
// long as the connection must stay open). Must not outlive its FakeTunnelServer.
//
// The send methods return false when the connection has failed. At most one send and one read
// run at a time (the test's thread does one thing at a time anyway).
class FakePeer {
 public:
  struct State;  // the connection as the server's thread holds it
  explicit FakePeer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const UpgradeAttempt& attempt() const;
  const std::string& path() const { return attempt().path; }

  bool sendText(std::string_view text);
  bool sendBinary(std::string_view bytes);

  // Control messages as the tunnel service sends them (one text message each).
  bool sendReady(std::string_view url);
  bool sendStream(std::string_view id, std::string_view preface = "");
  bool sendError(std::string_view text);

  // Sends a close frame with code and reason (any code, as given) and completes the closing
  // handshake: returns once the client answered with its close frame or the connection ended.
  // True when the client's answer arrived; closeAnswer() then holds its code.
  bool sendClose(std::uint16_t code, std::string_view reason = "");
  std::optional<std::uint16_t> closeAnswer() const;

  // Sends a ping. Pongs are noticed while readMessage or waitEnd is reading (not during
  // sendClose: the closing handshake skips them).
  bool sendPing(std::string_view payload);
  std::vector<std::string> pongs() const;

  // Writes bytes as they are, outside the WebSocket framing (malformed frames and the like).
  bool sendRaw(std::string_view bytes);

  // Ends the connection without a close frame: the client reads an orderly end of stream. What
  // the client still sends is read and dropped until it hangs up. Reads after this give nothing.
  void drop();

  // The next whole message from the client; nullopt once the connection ended (the client
  // closed it, answered a close, or it failed), and from then on.
  std::optional<ReceivedMessage> readMessage();

  // Reads (and drops) messages until the connection ends; returns how it ended: "close <code>"
  // when the client sent a close frame, "dropped" after drop(), else the socket layer's text
  // (e.g. "End of file").
  // Empty (with a test failure) when the safety limit passed first.
  std::string waitEnd();

 private:
  std::shared_ptr<State> state_;
};

class FakeTunnelServer {
 public:
  explicit FakeTunnelServer(std::string token = "test-token");
  ~FakeTunnelServer();  // closes every connection and stops the server's thread
  FakeTunnelServer(const FakeTunnelServer&) = delete;
  FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

  std::uint16_t port() const;
  // The base URL a client is given: "http://127.0.0.1:<port>".
  std::string url() const;
  const std::string& token() const;

  // How the next upgrade requests are answered. By default each one is accepted when it is a
  // GET of /_control or /_data/<id> with "Bearer " + token (else 404 or 401).
  void acceptUpgrades();
  // Refuses every upgrade request with status (and body) until told otherwise.
  void refuseUpgrades(int status, std::string body = "refused");
  // Reads each upgrade request and never answers; the connection stays open until the client
  // closes it or the server goes away.
  void holdUpgrades();

  // Every upgrade request so far, in order of arrival.
  std::vector<UpgradeAttempt> attempts() const;
  // Waits until at least n upgrade requests have arrived and returns the n-th (1-based).
  std::optional<UpgradeAttempt> waitAttempt(std::size_t n);

  // Waits for the next accepted /_control (or /_data/<id>) connection, in order of acceptance.
  std::optional<FakePeer> nextControl();
  std::optional<FakePeer> nextData();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An io_context on a thread of its own, for the code under test, so that the test's thread is
// free to drive a FakeTunnelServer. The destructor stops the loop and joins the thread; tasks
// still running then are destroyed unfinished.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts task on the loop; the future gets its result (or its exception).
  template <class T>
  std::future<T> start(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  // Runs fn on the loop's thread and waits until it has run (e.g. to cancel a Scope that tasks
  // on the loop use).
  void call(std::function<void()> fn);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vexlin::test
