/*
 * Plays scripted HTTP conversations into a StreamRecorder and checks which exchanges end up in the
 * ExchangeStore it was given. Request bytes go in through toLocal and response bytes through
 * toServer; the recorder parses both sides, pairs them up and files the exchanges in the shared
 * store. Destroying the recorder ends the stream, which settles what is still open, so tests that
 * read the store close the recorder's scope first. The store hands exchanges back newest first,
 * and the last tests drive it alone to pin its capacity, numbering and events.
 */
#include "inspect/recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inspect/store.h"

namespace vexlin {
namespace {

// Bytes that went one way through a stream.
struct Step {
  // True for request bytes, which feed() passes to toLocal; false for response bytes, which go to
  // toServer.
  bool toLocal;
  std::string bytes;
};
Step req(std::string bytes) { return {true, std::move(bytes)}; }
Step resp(std::string bytes) { return {false, std::move(bytes)}; }

// What the store should hold afterwards, oldest first.
struct Expected {
  std::string method;
  std::string path;
  // 0 when no response head could be parsed, as in the two "not HTTP" cases.
  unsigned status;
  // The text stateName() gives for the state, compared by content and not by pointer.
  const char* state;
  std::string requestBody;
  std::string responseBody;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Expected> exchanges;
  // False where recording stops early: once an upgrade or a tunnel is accepted, or once either
  // side sends something that is not HTTP.
  bool observingAfter = true;  // before the end of the stream
};

// Has no body, so the blank line ends it and another request can follow directly, as in the
// pipelined case.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
// Content-Length 2 covers exactly "hi"; a byte after that belongs to the next response.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

// The opening bytes of the "not HTTP" case contain a NUL, so they are built with an explicit
// length of 6; a string made from the bare literal would stop after 4. Expected bodies are the
// decoded ones: chunks "abc" and "de" become "abcde".
std::vector<Case> cases() {
  return {
      {"keep-alive",
       {req(kGet), resp(kOk), req("POST /b?q=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
        resp("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")},
       {{"GET", "/a", 200, "complete", "", "hi"}, {"POST", "/b?q=1", 201, "complete", "abc", ""}}},
      {"pipelined",
       {req(kGet + "DELETE /c HTTP/1.1\r\n\r\n" + kGet),
        resp(kOk + "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx" + kOk)},
       {{"GET", "/a", 200, "complete", "", "hi"},
        {"DELETE", "/c", 404, "complete", "", "x"},
        {"GET", "/a", 200, "complete", "", "hi"}}},
      {"chunked both ways, decoded",
       {req("PUT /up HTTP/1.1\r\nTransfer-Encoding: "
            "chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
            "Trailer: t\r\n\r\n"),
        resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")},
       {{"PUT", "/up", 200, "complete", "abcde", "hello"}}},
      {"a HEAD answer has no body",
       {req("HEAD /h HTTP/1.1\r\n\r\n"), resp("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"),
        req(kGet), resp(kOk)},
       {{"HEAD", "/h", 200, "complete", "", ""}, {"GET", "/a", 200, "complete", "", "hi"}}},
      {"100 Continue is passed over",
       {req("POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"),
        resp("HTTP/1.1 100 Continue\r\n\r\n"), req("ok"), resp(kOk)},
       {{"POST", "/p", 200, "complete", "ok", "hi"}}},
      {"upgrade, then left alone",
       {req("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"),
        resp("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
             "\x81\x02hi"),
        req("\x81\x82\x00\x00\x00\x00hi")},
       {{"GET", "/ws", 101, "upgraded", "", ""}},
       false},
      {"a refused upgrade goes on as HTTP",
       {req("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" + kGet),
        resp("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n" + kOk)},
       {{"GET", "/ws", 400, "complete", "", ""}, {"GET", "/a", 200, "complete", "", "hi"}}},
      {"CONNECT answered 200 is a tunnel",
       {req("CONNECT h:443 HTTP/1.1\r\n\r\n"), resp("HTTP/1.1 200 OK\r\n\r\n\x16\x03"),
        req("\x16\x03\x01")},
       {{"CONNECT", "h:443", 200, "upgraded", "", ""}},
       false},
      {"not HTTP",
       {req(std::string("\x16\x03\x01\x02\x00\x01", 6)), req(kGet)},
       {{"", "", 0, "not HTTP", std::string("\x16\x03\x01\x02\x00\x01", 6), ""}},
       false},
      {"an answer that is not HTTP",
       {req(kGet), resp("SSH-2.0-OpenSSH\r\nnot a field\r\n\r\n")},
       {{"GET", "/a", 0, "not HTTP", "", "SSH-2.0-OpenSSH\r\nnot a field\r\n\r\n"}},
       false},
  };
}

// Feeds every step split into pieces of `piece` bytes (0: whole).
void feed(StreamRecorder& recorder, const std::vector<Step>& steps, std::size_t piece) {
  for (const auto& step : steps) {
    std::string_view rest = step.bytes;
    // An empty step makes no call. A 7-byte step with piece 5 makes two, of 5 and 2 bytes.
    while (!rest.empty()) {
      std::size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
      std::string copy(rest.substr(0, n));  // the recorder must not rely on the bytes staying
      // The result is ignored and feeding goes on after the recorder has given up, so later calls
      // must add nothing: the "not HTTP" case sends a valid GET afterwards and still expects one
      // exchange.
      if (step.toLocal) {
        recorder.toLocal(copy);
      } else {
        recorder.toServer(copy);
      }
      rest.remove_prefix(n);
    }
  }
}

TEST(StreamRecorder, RecordsExchangesHoweverTheBytesAreSplit) {
  for (const Case& c : cases()) {
    // Size 1 puts a boundary between any two bytes of a step, even inside "\r\n" or a chunk size,
    // while 0 delivers pipelined messages in a single call. Each run gets a fresh store, so the
    // counts start from zero.
    for (std::size_t piece : {0, 1, 2, 5}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto store = std::make_shared<ExchangeStore>();
      {
        StreamRecorder recorder(store, {.Type = "http", .Target = "3000", .Name = "shop"});
        feed(recorder, c.steps, piece);
        // Has to be asked inside this scope, while the recorder still exists and its stream is
        // open.
        EXPECT_EQ(c.observingAfter, recorder.observing());
      }
      auto kept = store->newestFirst();
      // Fatal on a mismatch, since the loop below uses one index for both lists.
      ASSERT_EQ(c.exchanges.size(), kept.size());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        // Turns newest first into the table's oldest first: with 3 kept, i = 0 reads kept[2].
        const RecordedExchange& got = *kept[kept.size() - 1 - i];
        const Expected& want = c.exchanges[i];
        EXPECT_EQ(want.method, got.method) << i;
        EXPECT_EQ(want.path, got.path) << i;
        EXPECT_EQ(want.status, got.status) << i;
        EXPECT_STREQ(want.state, stateName(got.state)) << i;
        // With small pieces the recorder can give up before the whole step has arrived, and what
        // it holds by then depends on the piece size. A prefix is therefore enough here, while
        // whole steps must match exactly.
        if (got.state == RecordedExchange::State::notHttp && piece != 0) {
          // Bytes that do not parse show as far as they had come when that was found out.
          EXPECT_TRUE(want.requestBody.starts_with(got.request.body.bytes)) << i;
          EXPECT_TRUE(want.responseBody.starts_with(got.response.body.bytes)) << i;
          EXPECT_FALSE(got.error.empty());
        } else {
          EXPECT_EQ(want.requestBody, got.request.body.bytes) << i;
          EXPECT_EQ(want.responseBody, got.response.body.bytes) << i;
        }
        EXPECT_EQ("3000", got.target);
        EXPECT_EQ("shop", got.tunnel);  // not HTTP too
      }
    }
  }
}

TEST(StreamRecorder, TheEndOfTheStreamCompletesOrMarksWhatIsOpen) {
  auto store = std::make_shared<ExchangeStore>();
  {
    StreamRecorder recorder(store, {.Target = "3000"});
    // An answer without a length runs to the end of the stream.
    recorder.toLocal("GET /eof HTTP/1.1\r\n\r\n");
    // With neither a Content-Length nor chunking, more body may come until the stream ends, so the
    // exchange stays open and awaiting() still counts it.
    recorder.toServer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of ");
    recorder.toServer("it");
    EXPECT_EQ(1u, recorder.awaiting());
  }
  {
    StreamRecorder recorder(store, {.Target = "3000"});
    // Neither request gets an answer, and the second also stops at 3 of its 9 promised body bytes.
    // Both must end up as noResponse when the recorder goes.
    recorder.toLocal(
        "GET /never HTTP/1.1\r\n\r\nGET /half HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
  }
  {
    // An SSH service behind an http tunnel: its banner is no response head.
    StreamRecorder recorder(store, {.Target = "22"});
    recorder.toLocal("GET / HTTP/1.1\r\n\r\n");
    recorder.toServer("SSH-2.0-OpenSSH_9.2\r\n");
  }
  auto kept = store->newestFirst();
  ASSERT_EQ(4u, kept.size());
  EXPECT_EQ(RecordedExchange::State::notHttp, kept[0]->state);
  EXPECT_EQ("SSH-2.0-OpenSSH_9.2\r\n", kept[0]->response.body.bytes);
  // Drops the SSH exchange, which moves the others down: kept[0] is now /half, kept[1] /never and
  // kept[2] /eof.
  kept.erase(kept.begin());
  EXPECT_EQ("/eof", kept[2]->path);
  EXPECT_EQ(RecordedExchange::State::complete, kept[2]->state);
  EXPECT_EQ("all of it", kept[2]->response.body.bytes);
  EXPECT_EQ(RecordedExchange::State::noResponse, kept[1]->state);
  EXPECT_EQ(RecordedExchange::State::noResponse, kept[0]->state);
  EXPECT_EQ("/half", kept[0]->path);
  // The stream value tells recorders apart: /never and /half came through one, /eof through
  // another.
  EXPECT_NE(kept[1]->stream, kept[2]->stream);
  EXPECT_EQ(kept[0]->stream, kept[1]->stream);
}

TEST(StreamRecorder, KeepsHeadsInOrderAndMarksReplays) {
  auto store = std::make_shared<ExchangeStore>();
  {
    // The third argument is the id of the exchange being replayed and comes back as replayOf.
    StreamRecorder recorder(store, {.Target = "http://localhost:8080", .Name = "api"}, 7);
    // B and b name the same field in HTTP, yet both must be kept, in the order and spelling sent,
    // neither merged nor sorted.
    recorder.toLocal("GET / HTTP/1.0\r\nB: 2\r\nA: 1\r\nb: 3\r\n\r\n");
    recorder.toServer("HTTP/1.0 418 I'm a teapot\r\nX: y\r\nContent-Length: 0\r\n\r\n");
  }
  // A new store numbers its exchanges from 1.
  auto got = store->find(1);
  ASSERT_TRUE(got);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((Headers{{"B", "2"}, {"A", "1"}, {"b", "3"}}), got->request.headers);
  EXPECT_EQ((Headers{{"X", "y"}, {"Content-Length", "0"}}), got->response.headers);
  // Major version times ten plus minor: HTTP/1.0 gives 10.
  EXPECT_EQ(10u, got->version);
  EXPECT_EQ("I'm a teapot", got->reason);
  EXPECT_EQ(7u, got->replayOf);
  EXPECT_EQ("http://localhost:8080", got->target);
  EXPECT_EQ("api", got->tunnel);
}

TEST(StreamRecorder, BodiesAreCutAtTheLimitAndCounted) {
  // The second argument caps the bytes kept of each body, here at 10.
  auto store = std::make_shared<ExchangeStore>(kKeptExchanges, 10);
  {
    StreamRecorder recorder(store, {.Target = "3000"});
    // Two chunks of 8 make 16 decoded bytes. The first fits whole and 2 bytes of the second reach
    // the limit, leaving "0123456789" while size still counts 16.
    recorder.toLocal("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n");
    recorder.toLocal("8\r\n89abcdef\r\n0\r\n\r\n");
    std::string big(1 << 20, 'z');
    recorder.toServer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                      "\r\n\r\n");
    recorder.toServer(big);
  }
  auto got = store->find(1);
  ASSERT_TRUE(got);
  EXPECT_EQ("0123456789", got->request.body.bytes);
  EXPECT_EQ(16u, got->request.body.size);
  EXPECT_TRUE(got->request.body.cut);
  EXPECT_TRUE(got->request.chunked);
  EXPECT_EQ(std::string(10, 'z'), got->response.body.bytes);
  EXPECT_EQ(1u << 20, got->response.body.size);
  EXPECT_TRUE(got->response.body.cut);
  // Cutting affects just what is kept: both bodies were followed to their end, so the exchange
  // counts as complete.
  EXPECT_EQ(RecordedExchange::State::complete, got->state);
}

// Memory stays bounded whatever a client sends: a head that never ends, or requests that never
// get answers.
TEST(StreamRecorder, StopsObservingWhatWouldGrowWithoutBound) {
  auto store = std::make_shared<ExchangeStore>();
  {
    StreamRecorder recorder(store, {.Target = "3000"});
    recorder.toLocal("GET / HTTP/1.1\r\nX: ");
    std::string filler(16 * 1024, 'a');
    // Up to 16 pieces of 16 KiB, 256 KiB in all, go into one unfinished header value, and the
    // recorder has to give up within that. The fixed count keeps the loop finite if it does not.
    for (int i = 0; i < 16 && recorder.observing(); ++i) recorder.toLocal(filler);
    EXPECT_FALSE(recorder.observing());
  }
  {
    StreamRecorder recorder(store, {.Target = "3000"});
    for (int i = 0; i < 1000 && recorder.observing(); ++i) recorder.toLocal(kGet);
    EXPECT_FALSE(recorder.observing());
    // Giving up also lets go of the requests that were waiting; bytes that come later are answered
    // with false.
    EXPECT_EQ(0u, recorder.awaiting());
    EXPECT_FALSE(recorder.toLocal(kGet));
  }
}

TEST(ExchangeStore, KeepsTheNewestUpToItsCapacity) {
  ExchangeStore store(3);
  std::vector<std::string> events;
  // Logs "event:id". In the expected list 0 stands for an added exchange, 1 for a changed one and
  // 2 for a clear, which passes a null exchange and so logs "-".
  auto watch = store.watch([&](ExchangeStore::Event event, const RecordedExchange* exchange) {
    events.push_back(std::to_string(static_cast<int>(event)) + ":" +
                     (exchange ? std::to_string(exchange->id) : "-"));
  });
  // Keeps the dropped exchanges alive, so that changed() can still be called on the first of them
  // below.
  std::vector<std::shared_ptr<RecordedExchange>> added;
  for (int i = 0; i < 5; ++i) added.push_back(store.add(RecordedExchange{}));
  ASSERT_EQ(3u, store.size());
  auto kept = store.newestFirst();
  EXPECT_EQ(5u, kept[0]->id);
  EXPECT_EQ(3u, kept[2]->id);
  EXPECT_FALSE(store.find(2));
  EXPECT_TRUE(store.find(4));
  // A dropped exchange that its stream still fills in is no longer reported.
  store.changed(*added[0]);
  // Exchange 5 is still in the store, so this change is logged as "1:5".
  store.changed(*added[4]);
  store.clear();
  EXPECT_EQ(0u, store.size());
  EXPECT_FALSE(store.find(5));
  // Ends the subscription: adding exchange 6 next leaves no entry in the list.
  watch.reset();
  store.add(RecordedExchange{});
  EXPECT_EQ((std::vector<std::string>{"0:1", "0:2", "0:3", "0:4", "0:5", "1:5", "2:-"}), events);
  // Clearing does not restart the numbering.
  EXPECT_EQ(6u, store.newestFirst()[0]->id);
}

TEST(ExchangeStore, DefaultBounds) {
  ExchangeStore store;
  EXPECT_EQ(64u * 1024, store.bodyLimit());
  // One more than the default capacity, so the oldest exchange, id 1, has to go.
  for (int i = 0; i < 501; ++i) store.add(RecordedExchange{});
  EXPECT_EQ(500u, store.size());
  EXPECT_FALSE(store.find(1));
}

}  // namespace
}  // namespace vexlin
