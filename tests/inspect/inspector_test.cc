/*
 * Tests which listen addresses the inspector accepts, which requests it answers, its event feed,
 * and its replays of recorded requests. The fixture runs the inspector on a loop thread; the tests
 * talk to it over sockets from their own thread and use loop_.call to touch what lives on the
 * loop. Replay results come back through a promise set by a store watcher. Each fixture test has a
 * new inspector, so its first recorded exchange has id 1.
 */
#include "inspect/inspector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "inspect/inspector_fixture.h"

namespace vexlin {
namespace {

using test::Client;
using test::InspectorTest;
using ::testing::HasSubstr;

TEST(InspectAddress, OnlyALoopbackAddressAndAPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:4040", "127.0.0.1", 4040},
      {"127.8.9.10:0", "127.8.9.10", 0},
      {"[::1]:4040", "::1", 4040},
      {"localhost:4040", "127.0.0.1", 4040},
      {"0.0.0.0:4040", nullptr, 0},
      {"192.168.1.2:4040", nullptr, 0},
      {"[::]:4040", nullptr, 0},
      {"example.com:4040", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"4040", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto got = parseInspectAddress(c.text);
    if (!c.host) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("VEXLIN_INSPECT: ")) << c.text;
      EXPECT_THAT(got.error().message(), HasSubstr(c.text));
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(c.host, got->host) << c.text;
    EXPECT_EQ(c.port, got->port) << c.text;
  }
  EXPECT_EQ(
      "VEXLIN_INSPECT: 0.0.0.0:4040 is not a loopback address; the inspector shows recorded "
      "traffic and is only served on this machine (such as 127.0.0.1:4040)",
      parseInspectAddress("0.0.0.0:4040").error().message());
}

TEST_F(InspectorTest, SaysWhereItListensAndAnswersOnlyToItsOwnName) {
  EXPECT_EQ("http://" + host_, inspector_->url());
  EXPECT_THAT(log_, ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2} Inspecting http://"
                                            "127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(log_, HasSubstr(inspector_->url()));
  Client client(inspector_->port());
  // The connection reaches the right address and port; only the host name is foreign, as when a
  // web site's name is made to resolve to 127.0.0.1.
  auto refused = client.roundTrip("GET /api/exchanges HTTP/1.1\r\nHost: rebound.example:" +
                                  std::to_string(inspector_->port()) + "\r\n\r\n");
  EXPECT_EQ(403u, refused.result_int());
  auto list = client.roundTrip("GET /api/exchanges HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_EQ(200u, list.result_int());
  EXPECT_EQ("[]", list.body());
}

TEST_F(InspectorTest, TheEventFeedTellsOfEachExchangeAsItComesAndEndsWithTheInspector) {
  Client client(inspector_->port());
  client.send("GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  // The head and the retry line come at once, before anything was recorded.
  std::string seen;
  char chunk[4096];
  while (seen.find("retry: 1000\n\n") == std::string::npos) {
    seen.append(chunk, client.socket().read_some(asio::buffer(chunk)));
  }
  EXPECT_THAT(seen, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(seen, HasSubstr("Content-Type: text/event-stream\r\n"));

  record("3000", "GET /first HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n");
  // Waits for the complete state and not just the first event, so that no event of this exchange
  // is left to upset the last check.
  while (seen.find("\"state\":\"complete\"") == std::string::npos) {
    seen.append(chunk, client.socket().read_some(asio::buffer(chunk)));
  }
  EXPECT_THAT(seen, HasSubstr("event: exchange\ndata: {\"id\":1,"));
  EXPECT_THAT(seen, HasSubstr("\"path\":\"/first\""));

  loop_.call([this] { inspector_->close(); });
  // Returns only when the connection ends, so this also shows that close() ends an open feed.
  std::string rest = client.readToEnd();
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("event:")));
}

TEST_F(InspectorTest, ReplaySendsTheSameRequestStraightToTheTargetAndRecordsTheAnswer) {
  loop_.call([this] { target_ = std::make_unique<test::TcpTarget>(loop_.executor()); });
  std::string target = "127.0.0.1:" + std::to_string(target_->port());
  // The body comes in two chunks, abc and de, and one header twice in different case. The replay
  // must keep the headers' order and spelling, and sends the body as one chunk of 5 bytes.
  record(target,
         "POST /hook?x=1 HTTP/1.1\r\nHost: public.example\r\nX-Sig: a\r\nContent-Type: text/plain"
         "\r\nx-sig: b\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", "hooks");

  std::promise<std::shared_ptr<const RecordedExchange>> done;
  std::shared_ptr<void> watch;
  // A second set_value would throw, and the watcher may be told of the finished exchange more than
  // once.
  bool told = false;
  loop_.call([&] {
    watch = inspector_->store()->watch([&](ExchangeStore::Event, const RecordedExchange* x) {
      if (x && x->replayOf == 1 && x->state != RecordedExchange::State::pending && !told) {
        told = true;
        done.set_value(inspector_->store()->find(x->id));
      }
    });
  });
  // Started before the replay is asked for and collected after it; waiting here would block, since
  // nothing connects until the POST below.
  auto accepted = loop_.start(target_->accept());

  Client client(inspector_->port());
  auto answer =
      client.roundTrip("POST /api/exchanges/1/replay HTTP/1.1\r\nHost: " + host_ +
                       "\r\nX-Vexlin-Token: " + token() + "\r\nContent-Length: 0\r\n\r\n");
  // The new id is given while the target has yet to answer; the outcome is recorded later.
  EXPECT_EQ(202u, answer.result_int());
  EXPECT_EQ("{\"id\":2}", answer.body());

  auto conn = accepted.get();
  const std::string sent =
      "POST /hook?x=1 HTTP/1.1\r\nHost: public.example\r\nX-Sig: a\r\nContent-Type: text/plain"
      "\r\nx-sig: b\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n";
  EXPECT_EQ(sent, loop_.start(conn->readExactly(sent.size())).get());
  loop_.start(conn->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")).get();

  auto future = done.get_future();
  // A plain get() would hang the run if the replay did not finish.
  ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(30)));
  auto replayed = future.get();
  ASSERT_TRUE(replayed);
  EXPECT_EQ(RecordedExchange::State::complete, replayed->state);
  EXPECT_EQ(200u, replayed->status);
  EXPECT_EQ("ok", replayed->response.body.bytes);
  EXPECT_EQ("abcde", replayed->request.body.bytes);
  EXPECT_EQ(target, replayed->target);
  EXPECT_EQ("hooks", replayed->tunnel);  // listed under the tunnel the request came through
  // The watcher holds done and told by reference, so it is removed before they go out of scope, on
  // the loop thread where it was added.
  loop_.call([&] {
    watch.reset();
    conn->close();
  });
}

TEST_F(InspectorTest, AReplayThatCannotReachTheTargetIsMarkedFailed) {
  // A port that was just given up: nothing listens there.
  std::string target;
  loop_.call([&] {
    test::TcpTarget closed(loop_.executor());
    target = "127.0.0.1:" + std::to_string(closed.port());
  });
  // record() only feeds the observer and does not contact the target, so it works for a port where
  // nothing listens.
  record(target, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::promise<std::string> done;
  std::shared_ptr<void> watch;
  bool told = false;
  loop_.call([&] {
    watch = inspector_->store()->watch([&](ExchangeStore::Event, const RecordedExchange* x) {
      // replayOf need not be checked: exchange 1 was recorded with a whole answer, so only the
      // replay can fail.
      if (x && x->state == RecordedExchange::State::failed && !told) {
        told = true;
        done.set_value(x->error);
      }
    });
  });
  Client client(inspector_->port());
  auto answer = client.roundTrip("POST /api/exchanges/1/replay HTTP/1.1\r\nHost: " + host_ +
                                 "\r\nX-Vexlin-Token: " + token() + "\r\n\r\n");
  // Accepted although the target cannot be reached: the failure shows in the store, not in this
  // answer.
  EXPECT_EQ(202u, answer.result_int());
  auto future = done.get_future();
  ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(30)));
  EXPECT_THAT(future.get(), ::testing::StartsWith("local service " + target + ": "));
  loop_.call([&] { watch.reset(); });
}

}  // namespace
}  // namespace vexlin
