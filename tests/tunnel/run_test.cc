// The control session against the fake tunnel server over loopback sockets. The session runs on a
// loop thread of its own; its log lines, its output and its streams are recorded through stand-ins
// in the order they happen, so a test can check what happened before what.

#include "tunnel/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/version.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/completion.h"
#include "support/fake_tunnel_server.h"
#include "tunnel/session.h"

namespace vexlin {
namespace {

using test::FakePeer;
using test::FakeTunnelServer;
using test::kFakeServerSafetyLimit;
using test::LoopThread;
using Clock = std::chrono::steady_clock;

// Events of one session in the order they happened, from any thread.
class Recorder {
 public:
  // The event and its time are stored under one lock, so the same index finds both in the two
  // vectors.
  void add(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
      times_.push_back(Clock::now());
    }
    changed_.notify_all();
  }

  // Waits until event has happened `times` times, for at most `limit`; gives the position of
  // that occurrence.
  std::optional<std::size_t> waitFor(
      const std::string& event, int times = 1,
      std::chrono::steady_clock::duration limit = kFakeServerSafetyLimit) {
    // Each wake-up counts again from the first event, so an occurrence from before the call
    // satisfies the wait at once. With times at 2, the position given is that of the second match.
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::size_t> at;
    bool seen = changed_.wait_for(lock, limit, [&] {
      int count = 0;
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i] == event && ++count == times) {
          at = i;
          return true;
        }
      }
      return false;
    });
    // wait_for returns with the mutex held again even on a timeout, which is what dumpLocked
    // needs. The failure does not stop the test; the caller gets an empty position.
    if (!seen) ADD_FAILURE() << "no " << event << " (x" << times << ") in:\n" << dumpLocked();
    return at;
  }

  // Gives a copy, so callers can walk through it while the session goes on adding events.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // The events that start with prefix, in order.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    // The lock is taken inside all(); holding it here as well would deadlock, as the mutex is not
    // recursive.
    for (const auto& e : all()) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

  // Takes a position from waitFor; one past the end throws.
  Clock::time_point timeOf(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.at(i);
  }

 private:
  // The caller holds mutex_, and locking it again here would deadlock.
  std::string dumpLocked() const {
    std::string out;
    for (const auto& e : events_) out += "  " + e + "\n";
    return out;
  }
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<Clock::time_point> times_;
};

// Reconnection waits that end when the test permits them (or the scope is cancelled).
struct Steps {
  // Optional because a Notifier needs the loop's executor, which the Harness constructor supplies.
  std::optional<Notifier> notifier;  // loop thread only
  // A count rather than a flag: a permit given before the session starts to wait is kept for that
  // wait, and two permits let two waits pass.
  int permits = 0;
};

// Replaces the timed wait: the delay is only recorded, and the test decides when it is over. True
// means the wait ran its course, false that it was cancelled. Both pointers must stay valid until
// the coroutine ends.
Task<bool> steppedWait(Scope scope, std::chrono::seconds delay, Recorder* events, Steps* steps) {
  events->add("wait " + std::to_string(delay.count()) + "s");
  // The loop below sleeps on the notifier alone, so a cancellation has to notify it too.
  auto wake = scope.onCancel([steps] { steps->notifier->notify(); });
  while (steps->permits == 0 && !scope.cancelled()) co_await steps->notifier->wait();
  // Cancellation is checked first, so it wins over a permit given at the same time.
  if (scope.cancelled()) co_return false;
  --steps->permits;
  co_return true;
}

// Stands in for the stream bridge: records its stream, runs until the connection scope is
// cancelled, then holds on until the test releases it.
Task<void> standInStream(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                         Message message, Recorder* events, Scope release) {
  // Everything the session hands to a stream goes into one line, so a single string comparison
  // checks the message, the tunnel and the settings together.
  events->add("start " + message.ID + " preface=" + message.Preface + " target=" + tunnel.Target +
              " token=" + config->Token);
  // Two waits in turn give a stream that has noticed the cancellation but is still running, the
  // state in which tests check that the session waits for it.
  co_await scope.wait();
  events->add("cancelled " + message.ID);
  co_await release.wait();
  events->add("ended " + message.ID);
}

// An empty Status means success. The marker keeps it apart from an error whose message is empty,
// which a server can send.
std::string text(const Status& status) { return status ? status->message() : "<success>"; }

const Tunnel kHttp3000{"http", "3000", "demo", ""};

// One fake server, one session on a loop thread, and the stand-ins.
class Harness {
 public:
  // An empty token stands for the one the fake server accepts; any other text is sent as given.
  // The settings are filled in before they become shared and const.
  explicit Harness(std::string token = "") {
    Config config;
    config.Server = server.url();
    config.Token = token.empty() ? server.token() : token;
    config_ = std::make_shared<const Config>(std::move(config));
    steps_.notifier.emplace(loop_.executor());
  }

  ~Harness() {
    // The future is not valid if start was never called or result() has already taken the value,
    // and then there is nothing left to stop.
    if (!result_.valid()) return;
    cancel();
    releaseStreams();
    result_.wait_for(kFakeServerSafetyLimit);
  }

  enum class Waits { stepped, real };

  // Call once per harness. The hooks capture this object, so it has to outlive the session.
  void start(Tunnel tunnel, Waits waits = Waits::stepped) {
    SessionHooks hooks;
    hooks.stream = [this](Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                          Message message) {
      // Streams share the session's settings record; a copy would show in the events.
      if (config != config_) events.add("copied settings");
      return standInStream(std::move(scope), std::move(config), std::move(tunnel),
                           std::move(message), &events, release_);
    };
    // The prefixes log and out keep the two kinds of line apart in the one sequence of events, and
    // starting() selects by them.
    hooks.log = [this](std::string_view line) { events.add("log " + std::string(line)); };
    hooks.out = [this](std::string_view line) {
      events.add("out " + std::string(line));
      // The hook already runs within the session on the loop thread, so it cancels the scope
      // directly instead of going through cancel().
      if (cancelOnOutput) scope_.cancel();
    };
    if (waits == Waits::real) {
      // Only the wait comes from the defaults; lines and streams are still recorded. No wait
      // events appear in this mode, so tests go by the log lines.
      hooks.wait = defaultSessionHooks().wait;
    } else {
      hooks.wait = [this](Scope scope, std::chrono::seconds delay) {
        return steppedWait(std::move(scope), delay, &events, &steps_);
      };
    }
    result_ = loop_.start(runSession(scope_, config_, std::move(tunnel), std::move(hooks)));
  }

  // Ctrl+C.
  void cancel() {
    // Run on the loop thread, where the session uses the scope, instead of on the test's thread.
    loop_.call([this] { scope_.cancel(); });
  }
  void releaseStreams() {
    // A scope apart from the session's, so that a stream can be cancelled first and allowed to end
    // later.
    loop_.call([this] { release_.cancel(); });
  }
  void permitWait() {
    // The count goes up before the notification, so the woken wait finds its permit.
    loop_.call([this] {
      ++steps_.permits;
      steps_.notifier->notify();
    });
  }

  // A wait of zero only polls. Call it before result(), which leaves the future without a state to
  // ask.
  bool finished() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // The session's result; fails the test if it doesn't come within the safety limit.
  std::optional<Status> result() {
    if (result_.wait_for(kFakeServerSafetyLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not return";
      return std::nullopt;
    }
    // Taking the value empties the future, so this works once per start, and the destructor then
    // has nothing to wait for.
    return result_.get();
  }

  // Folds the three outcomes, success, error message and no return in time, into one string to
  // compare.
  std::string resultText() {
    auto status = result();
    return status ? text(*status) : "<still running>";
  }

  FakePeer control() {
    auto peer = server.nextControl();
    // Throws because the fatal assertions of GoogleTest return without a value and cannot be used
    // in a function that returns one.
    if (!peer) throw std::runtime_error("no control connection");
    return *peer;
  }

  FakeTunnelServer server;
  // Members are destroyed in reverse order, so the recorder, declared before the loop, is still
  // there while the loop shuts down.
  Recorder events;
  std::vector<FakePeer> kept;  // connections a test keeps open
  // Ctrl+C comes while the session writes a line to standard output (set before start).
  bool cancelOnOutput = false;

 private:
  std::shared_ptr<const Config> config_;
  LoopThread loop_;
  Scope scope_;
  Scope release_;
  Steps steps_;
  std::future<Status> result_;
};

// Includes the recorder's log prefix: an error of unexpected EOF and a delay of 1s give "log
// Connection lost (unexpected EOF). Reconnecting in 1s".
std::string lostLine(const std::string& error, const std::string& delay) {
  return "log Connection lost (" + error + "). Reconnecting in " + delay;
}

// The type is compared with its case and checked before the target: the https row lacks a target
// too, yet the complaint is about the type.
TEST(Session, UnusableArgumentsOpenNoConnection) {
  struct Case {
    Tunnel tunnel;
    const char* want;
  } cases[] = {
      {{"HTTP", "3000", "", ""}, "type must be http, tcp or udp"},
      {{"", "3000", "", ""}, "type must be http, tcp or udp"},
      {{"https", "", "", ""}, "type must be http, tcp or udp"},
      {{"udp", "", "", ""}, "target required"},
      {{"tcp", "", "ssh", ""}, "target required"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start(c.tunnel);
    EXPECT_EQ(c.want, h.resultText()) << c.tunnel.Type << "/" << c.tunnel.Target;
    // Checked after the result has arrived, when the session can make no further attempt.
    EXPECT_TRUE(h.server.attempts().empty());
    EXPECT_TRUE(h.events.all().empty());
  }
}

TEST(Session, SendsTheUpgradeRequestAndTheOpenRequestAndShowsEachReadyLine) {
  Harness h;
  h.start(kHttp3000);
  FakePeer control = h.control();

  std::string request = control.attempt().request;
  std::smatch key;
  // The key differs from run to run, so it is cut out of the request and put back into the
  // expected text. Everything else is compared exactly, header order included.
  ASSERT_TRUE(std::regex_search(request, key, std::regex("Sec-WebSocket-Key: ([^\r]*)\r\n")));
  auto keyBytes = base64Decode(key[1].str());
  ASSERT_TRUE(keyBytes.has_value()) << key[1];
  // The WebSocket standard asks for a key of 16 bytes before encoding.
  EXPECT_EQ(16u, keyBytes->size());
  EXPECT_EQ(
      "GET /_control HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
          std::to_string(h.server.port()) +
          "\r\n"
          "User-Agent: " BOOST_BEAST_VERSION_STRING
          "\r\n"
          "Authorization: Bearer test-token\r\n"
          "Connection: Upgrade\r\n"
          "Sec-WebSocket-Key: " +
          key[1].str() +
          "\r\n"
          "Sec-WebSocket-Version: 13\r\n"
          "Upgrade: websocket\r\n"
          "\r\n",
      request);

  auto open = control.readMessage();
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->binary);
  EXPECT_EQ("{\"endpoint\":\"\",\"name\":\"demo\",\"op\":\"open\",\"type\":\"http\"}\n",
            open->data);

  ASSERT_TRUE(control.sendReady("https://host/t1"));
  // A message sent as binary is read like a text message.
  ASSERT_TRUE(control.sendBinary(R"({"op":"ready","url":"https://host/t2"})"));
  // Messages are handled in order, so waiting for the second line is enough; the comparison below
  // then covers both.
  h.events.waitFor("out Forwarding https://host/t2 -> 3000\n");
  EXPECT_EQ((std::vector<std::string>{"out Forwarding https://host/t1 -> 3000\n",
                                      "out Forwarding https://host/t2 -> 3000\n"}),
            h.events.all());
}

// Both 401 and 403 are final. The row with status 0 leaves the server accepting upgrades, so its
// own check meets the wrong token and answers 401.
TEST(Session, RefusedTokenEndsAfterOneAttemptWithoutLogging) {
  struct Case {
    int status;  // 0: the server's own token check answers
    const char* token;
  } cases[] = {{401, ""}, {403, ""}, {0, "wrong-token"}};
  for (const auto& c : cases) {
    Harness h(c.token);
    if (c.status != 0) h.server.refuseUpgrades(c.status);
    h.start(kHttp3000);
    EXPECT_EQ("access denied: token invalid or revoked", h.resultText()) << c.status;
    auto attempts = h.server.attempts();
    // Stops here if the count is wrong, since the next line reads the first element.
    ASSERT_EQ(1u, attempts.size()) << c.status;
    EXPECT_EQ(c.status == 0 ? 401 : c.status, attempts[0].status);
    EXPECT_TRUE(h.events.all().empty()) << c.status;
  }
}

TEST(Session, OtherRefusalsAreLostConnectionsWithAGrowingDelay) {
  Harness h;
  h.server.refuseUpgrades(502);
  h.start(kHttp3000);
  const char* delays[] = {"1s", "2s", "4s", "8s", "16s", "16s", "16s"};
  int n = 0;
  for (const char* delay : delays) {
    ++n;
    // The delay alone does not identify a wait once it stays at 16s. The count of equal delays
    // among the first n does: the fifth wait asks for the first 16s, the sixth for the second and
    // the seventh for the third.
    h.events.waitFor("wait " + std::string(delay),
                     std::count(delays, delays + n, std::string(delay)));
    h.permitWait();
  }
  // The first attempt plus one after each of the seven permitted waits makes eight.
  h.server.waitAttempt(8);
  h.cancel();
  EXPECT_EQ("<success>", h.resultText());

  std::vector<std::string> want;
  for (const char* delay : delays) {
    want.push_back(lostLine("websocket: bad handshake", delay));
    want.push_back(std::string("wait ") + delay);
  }
  auto events = h.events.all();
  // The eighth attempt may have been refused and logged before the cancellation, so events beyond
  // the expected ones are cut off. Taking the smaller size avoids padding a list that is too short
  // with empty strings.
  events.resize(std::min(events.size(), want.size()));
  EXPECT_EQ(want, events);
}

// The delays run 1s and 2s for two refusals, 4s for a connection dropped without a ready message,
// then 1s again after a ready message.
TEST(Session, ReadyResetsTheDelayAndAConnectionWithoutReadyKeepsIt) {
  Harness h;
  h.server.refuseUpgrades(502);
  h.start(kHttp3000);
  h.events.waitFor("wait 1s");
  h.permitWait();
  h.events.waitFor("wait 2s");
  // Accepting comes before the permit; the other way round, the third attempt could still be
  // refused and use up the 4s delay.
  h.server.acceptUpgrades();
  h.permitWait();

  // Connected, dropped before any "ready": the delay goes on growing.
  h.control().drop();
  const std::string eof = "websocket: close 1006 (abnormal closure): unexpected EOF";
  h.events.waitFor(lostLine(eof, "4s"));
  h.permitWait();

  // "ready" brings it back to 1 s.
  FakePeer control = h.control();
  ASSERT_TRUE(control.sendReady("https://host/t1"));
  control.drop();
  h.events.waitFor(lostLine(eof, "1s"));
  // The first wait of 1s was at the start of the test, so this asks for the second.
  h.events.waitFor("wait 1s", 2);
  EXPECT_EQ("out Forwarding https://host/t1 -> 3000\n", h.events.starting("out ").at(0));
}

// The rows 3999 and 4004 sit just outside the final range on either side. The reason follows a
// colon in the error text and is left out when empty.
TEST(Session, CloseCodes4000To4003EndTheSessionAndOthersReconnect) {
  struct Case {
    std::uint16_t code;
    const char* reason;
    const char* error;
    bool final;
  } cases[] = {
      {4000, "x", "websocket: close 4000: x", true},
      {4001, "x", "websocket: close 4001: x", true},
      {4002, "", "websocket: close 4002", true},
      {4003, "revoked", "websocket: close 4003: revoked", true},
      {3999, "x", "websocket: close 3999: x", false},
      {4004, "x", "websocket: close 4004: x", false},
      {1000, "", "websocket: close 1000 (normal)", false},
      {1001, "bye", "websocket: close 1001 (going away): bye", false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start(kHttp3000);
    FakePeer control = h.control();
    EXPECT_TRUE(control.sendClose(c.code, c.reason)) << c.code;
    // The client answers with the code it received. A missing answer counts as 0, which no row
    // uses.
    EXPECT_EQ(c.code, control.closeAnswer().value_or(0)) << c.code;
    if (c.final) {
      auto status = h.result();
      // The outer optional says that the session returned in time, the inner one that it returned
      // an error.
      ASSERT_TRUE(status.has_value() && status->has_value()) << c.code;
      EXPECT_EQ(c.error, (*status)->message());
      ASSERT_TRUE((*status)->close().has_value());
      EXPECT_EQ(c.code, (*status)->close()->code);
      EXPECT_TRUE(h.events.all().empty()) << c.code;
      EXPECT_EQ(1u, h.server.attempts().size());
    } else {
      h.events.waitFor(lostLine(c.error, "1s"));
      h.permitWait();
      // A second control connection shows that the session really tried again and did not just log
      // that it would.
      EXPECT_TRUE(h.server.nextControl().has_value()) << c.code;
      h.cancel();
      EXPECT_EQ("<success>", h.resultText()) << c.code;
    }
  }
}

// Covers a dropped connection, a message that cannot be decoded and a broken frame. The byte C1 in
// the last row is the final bit 80, the reserved bit 40 and the text opcode 1; the explicit length
// keeps the zero byte after it.
TEST(Session, ReadFailuresAreLostConnections) {
  struct Case {
    std::function<void(FakePeer&)> act;
    std::string error;
  } cases[] = {
      {[](FakePeer& p) { p.drop(); }, "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {[](FakePeer& p) { p.sendText(""); }, "unexpected EOF"},
      {[](FakePeer& p) { p.sendText("  \n"); }, "unexpected EOF"},
      {[](FakePeer& p) { p.sendText(R"({"op":7})"); }, "value is not a string"},
      {[](FakePeer& p) { p.sendText(R"(["ready"])"); }, "value is not an object"},
      {[](FakePeer& p) { p.sendRaw(std::string("\xC1\x00", 2)); }, "websocket: RSV1 set"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start(kHttp3000);
    FakePeer control = h.control();
    c.act(control);
    h.events.waitFor(lostLine(c.error, "1s"));
    // The session closed its connection before deciding.
    EXPECT_FALSE(control.waitEnd().empty());
  }
}

// A server frame header (unmasked) with a 64-bit length.
std::string frameHeader(bool fin, std::uint8_t opcode, std::uint64_t length) {
  // A length field of 127 announces eight more bytes of length, highest byte first. For one
  // mebibyte plus one they are 00 00 00 00 00 10 00 01; the cast keeps the low eight bits of each
  // shift.
  std::string header{static_cast<char>((fin ? 0x80 : 0) | opcode), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
  return header;
}

// The limit applies to the whole message, not to a frame: in the last row the first frame fills it
// exactly and one byte in a continuation goes over.
TEST(Session, ControlMessagesBeyondOneMebibyteAreLostConnections) {
  const std::uint64_t limit = 1 << 20;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // Only announced: the client refuses before any payload arrives.
      {"one frame", frameHeader(true, 0x1, limit + 1)},
      {"4 GiB frame", frameHeader(true, 0x1, std::uint64_t{4} << 30)},
      {"continuations",
       frameHeader(false, 0x1, limit) + std::string(limit, ' ') + frameHeader(true, 0x0, 1) + " "},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start(kHttp3000);
    FakePeer control = h.control();
    ASSERT_TRUE(control.sendRaw(c.bytes)) << c.name;
    // A client without the limit would wait for the rest of the message: give up soon.
    ASSERT_TRUE(h.events.waitFor(lostLine("websocket: read limit exceeded", "1s"), 1,
                                 std::chrono::seconds(5)))
        << c.name;
    // The close 1009 goes out just before the hang-up; after raw bytes, the server's side of
    // the test sees only the end of the connection.
    EXPECT_FALSE(control.waitEnd().empty()) << c.name;
    // Going over the limit is not final, so the session connects again once permitted.
    h.permitWait();
    EXPECT_TRUE(h.server.nextControl().has_value()) << c.name;
  }
}

TEST(Session, AControlMessageOfOneMebibyteIsRead) {
  Harness h;
  h.start(kHttp3000);
  FakePeer control = h.control();
  std::string ready = R"({"op":"ready","url":"b"})";
  // Spaces after the JSON bring the message to exactly 1048576 bytes, the largest size accepted;
  // the decoder ignores what follows the value.
  ready.resize(1 << 20, ' ');
  ASSERT_TRUE(control.sendText(ready));
  h.events.waitFor("out Forwarding b -> 3000\n");
  EXPECT_EQ(1u, h.server.attempts().size());
}

TEST(Session, AnswersPingsWhileReading) {
  Harness h;
  h.start(kHttp3000);
  FakePeer control = h.control();
  ASSERT_TRUE(control.sendPing("abc"));
  // The error message ends the session, and since it follows the ping, the pong must have been
  // sent before the session returned.
  ASSERT_TRUE(control.sendError("bye"));
  EXPECT_EQ("bye", h.resultText());
  ASSERT_TRUE(control.readMessage().has_value());  // the open request
  EXPECT_EQ("End of file", control.waitEnd());
  EXPECT_EQ(std::vector<std::string>{"abc"}, control.pongs());
}

// An empty reason still counts as an error: the session ends, and a log line with no text is
// written.
TEST(Session, ErrorMessageIsLoggedAndEndsTheSession) {
  for (std::string reason : {"quota exceeded", ""}) {
    Harness h;
    h.start(kHttp3000);
    FakePeer control = h.control();
    ASSERT_TRUE(control.sendError(reason));
    auto status = h.result();
    ASSERT_TRUE(status.has_value() && status->has_value()) << reason;
    EXPECT_EQ(reason, (*status)->message());
    // No close code is attached, which tells an error message apart from a close by the server.
    EXPECT_FALSE((*status)->close().has_value());
    EXPECT_EQ(std::vector<std::string>{"log " + reason}, h.events.all());
    EXPECT_FALSE(control.waitEnd().empty());
  }
}

// The value of op is matched with its case, unlike the keys, so Ready and STREAM do nothing.
TEST(Session, OtherOpsAreIgnored) {
  Harness h;
  h.start(kHttp3000);
  FakePeer control = h.control();
  for (const char* message : {R"({"op":"Ready","url":"a"})", R"({"op":"hello"})", R"({"op":""})",
                              "{}", "null", R"({"op":"STREAM","id":"s9"})"}) {
    ASSERT_TRUE(control.sendText(message)) << message;
  }
  // Serves as a marker: once its line appears, the messages before it have been read, and the
  // comparison shows that they left no trace.
  ASSERT_TRUE(control.sendReady("b"));
  h.events.waitFor("out Forwarding b -> 3000\n");
  EXPECT_EQ(std::vector<std::string>{"out Forwarding b -> 3000\n"}, h.events.all());
  EXPECT_EQ(1u, h.server.attempts().size());
}

TEST(Session, StreamsStartAtOnceAndAllEndBeforeTheConnectionCountsAsLost) {
  Harness h;
  h.start({"tcp", "22", "", ""});
  FakePeer control = h.control();
  ASSERT_TRUE(control.sendStream("s1", "aGk="));
  ASSERT_TRUE(control.sendStream("s2"));
  ASSERT_TRUE(control.sendStream("s3"));
  // The read loop goes on while streams run: all three run side by side.
  h.events.waitFor("start s1 preface=aGk= target=22 token=test-token");
  h.events.waitFor("start s2 preface= target=22 token=test-token");
  h.events.waitFor("start s3 preface= target=22 token=test-token");

  control.drop();
  // All three have seen the cancellation but are held back, so the session must not yet have
  // logged the loss or begun to wait.
  for (const char* id : {"s1", "s2", "s3"}) h.events.waitFor(std::string("cancelled ") + id);
  EXPECT_TRUE(h.events.starting("log ").empty());
  EXPECT_TRUE(h.events.starting("wait ").empty());

  h.releaseStreams();
  auto lost =
      h.events.waitFor(lostLine("websocket: close 1006 (abnormal closure): unexpected EOF", "1s"));
  ASSERT_TRUE(lost.has_value());
  for (const char* id : {"s1", "s2", "s3"}) {
    auto ended = h.events.waitFor(std::string("ended ") + id);
    ASSERT_TRUE(ended.has_value());
    // Compares positions in the one list of events: each stream's end comes before the line about
    // the lost connection.
    EXPECT_LT(*ended, *lost) << id;
  }
}

TEST(Session, StreamsOfAFinalCloseEndBeforeTheSessionReturns) {
  Harness h;
  h.start(kHttp3000);
  FakePeer control = h.control();
  ASSERT_TRUE(control.sendStream("s1"));
  h.events.waitFor("start s1 preface= target=3000 token=test-token");
  ASSERT_TRUE(control.sendClose(4001, "x"));
  h.events.waitFor("cancelled s1");
  // The stream has been cancelled but not released, so a session that returned now would have left
  // it behind.
  EXPECT_FALSE(h.finished());
  h.releaseStreams();
  EXPECT_EQ("websocket: close 4001: x", h.resultText());
  EXPECT_EQ("ended s1", h.events.all().back());
}

// Each row brings the session into one state and returns only when an event or an attempt proves
// that it is there.
TEST(Session, CtrlCReturnsSuccessInEveryState) {
  struct Case {
    const char* state;
    std::function<void(Harness&)> reach;
    bool stream = false;  // a stream is running when Ctrl+C comes
  } cases[] = {
      {"handshake in progress",
       [](Harness& h) {
         h.server.holdUpgrades();
         h.start(kHttp3000);
         h.server.waitAttempt(1);
       }},
      {"connected",
       [](Harness& h) {
         h.start(kHttp3000);
         // Keeping the peer in the harness holds the connection open after this function returns,
         // so that Ctrl+C, and not a hang-up, ends the session.
         h.kept.push_back(h.control());
         h.kept.back().sendReady("u");
         h.events.waitFor("out Forwarding u -> 3000\n");
       }},
      {"connected with a stream",
       [](Harness& h) {
         h.start(kHttp3000);
         h.kept.push_back(h.control());
         h.kept.back().sendStream("s1");
         h.events.waitFor("start s1 preface= target=3000 token=test-token");
       },
       true},
      {"waiting to reconnect",
       [](Harness& h) {
         h.server.refuseUpgrades(500);
         h.start(kHttp3000);
         h.events.waitFor("wait 1s");
       }},
  };
  for (const auto& c : cases) {
    Harness h;
    c.reach(h);
    // Log lines from before the cancellation are allowed, as the reconnecting row has one; only
    // those from this position on count as failures.
    std::size_t before = h.events.all().size();
    h.cancel();
    if (c.stream) {
      // The session waits for its stream before it returns.
      h.events.waitFor("cancelled s1");
      EXPECT_FALSE(h.finished());
    }
    // Needed for the row with a stream; in the others no stream is held and it changes nothing.
    h.releaseStreams();
    EXPECT_EQ("<success>", h.resultText()) << c.state;
    auto events = h.events.all();
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_FALSE(events[i].starts_with("log ")) << c.state << ": " << events[i];
    }
  }
}

// A server frame: final, unmasked, with a payload shorter than 126 bytes.
std::string textFrame(const std::string& payload) {
  // The byte 81 is the final bit with the text opcode. A payload of 126 bytes or more would need
  // the longer length form, since 126 and 127 have their own meaning in the second byte.
  return std::string{'\x81', static_cast<char>(payload.size())} + payload;
}

TEST(Session, MessagesAlreadyReceivedAreNotActedOnAfterCtrlC) {
  Harness h;
  // The output of the first ready line cancels the session, so the stream, the second ready and
  // the error behind it must be dropped. Acting on the error would give bye instead of success.
  h.cancelOnOutput = true;
  h.start(kHttp3000);
  FakePeer control = h.control();
  // One write, so that the later messages wait in the client's read buffer when Ctrl+C comes.
  ASSERT_TRUE(control.sendRaw(
      textFrame(R"({"op":"ready","url":"u"})") + textFrame(R"({"op":"stream","id":"s1"})") +
      textFrame(R"({"op":"ready","url":"v"})") + textFrame(R"({"op":"error","error":"bye"})")));
  EXPECT_EQ("<success>", h.resultText());
  EXPECT_EQ(std::vector<std::string>{"out Forwarding u -> 3000\n"}, h.events.all());
}

TEST(Session, CtrlCClosesTheControlConnection) {
  Harness h;
  h.start(kHttp3000);
  FakePeer control = h.control();
  // Reading the open request first makes sure that the session is past the handshake when it is
  // cancelled.
  ASSERT_TRUE(control.readMessage().has_value());  // the open request
  h.cancel();
  EXPECT_EQ("<success>", h.resultText());
  EXPECT_EQ("End of file", control.waitEnd());
}

TEST(Session, WaitsTheFirstDelaysForReal) {
  Harness h;
  h.server.refuseUpgrades(502);
  h.start(kHttp3000, Harness::Waits::real);
  auto first = h.events.waitFor(lostLine("websocket: bad handshake", "1s"));
  auto second = h.events.waitFor(lostLine("websocket: bad handshake", "2s"));
  auto third = h.server.waitAttempt(3);
  ASSERT_TRUE(first && second && third);
  auto attempts = h.server.attempts();
  // Only lower bounds are checked, since a busy machine can make an attempt late but never early.
  // The loss is logged before the wait begins, so the measured span covers the full delay.
  EXPECT_GE(attempts[1].arrived - h.events.timeOf(*first), std::chrono::seconds(1));
  EXPECT_GE(third->arrived - h.events.timeOf(*second), std::chrono::seconds(2));
  h.cancel();
  EXPECT_EQ("<success>", h.resultText());
}

TEST(Run, WritesTheForwardingLineAndLogsTheServersError) {
  FakeTunnelServer server;
  LoopThread loop;
  Scope scope;
  auto config = std::make_shared<const Config>(Config{server.url(), server.token(), {}});
  // Capturing starts before the session does, so that nothing written on the loop thread is
  // missed.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = loop.start(run(scope, config, kHttp3000));
  auto control = server.nextControl();
  ASSERT_TRUE(control.has_value());
  ASSERT_TRUE(control->sendReady("https://host/t1"));
  ASSERT_TRUE(control->sendError("quota exceeded"));
  // The session has to be over before the captured text is collected, or lines could still be
  // missing from it.
  ASSERT_EQ(std::future_status::ready, result.wait_for(kFakeServerSafetyLimit));
  auto status = result.get();
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ("quota exceeded", status->message());
  EXPECT_EQ("Forwarding https://host/t1 -> 3000\n", out);
  // The log line carries a time of day in front, matched by its shape only; the forwarding line
  // above has none and is compared exactly.
  EXPECT_TRUE(
      std::regex_match(err, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] quota exceeded\n")))
      << err;
}

}  // namespace
}  // namespace vexlin
