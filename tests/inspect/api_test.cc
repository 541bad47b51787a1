/*
 * Checks the inspector's HTTP interface without a network: requests are built as structs, handed
 * to the API object and judged by the response struct. A fixture fills a store with two exchanges,
 * the first with a whole request body and the second marked as cut, and stands in for the sender
 * behind a replay. The API tests go through that fixture and check who gets an answer, what it
 * contains and what it changes. The remaining tests call the JSON writers and the replay builder
 * directly on exchanges made by hand.
 */
#include "inspect/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inspect/json.h"
#include "inspect/replay.h"

namespace vexlin {
namespace {

using ::testing::HasSubstr;

// The wrong token in the table below differs from this one in the last character only, so a
// comparison that stopped early would be noticed.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The replay callback captures `this`, so a Fixture must stay where it was built. `store` comes
// before `api` because members are initialized in order and the API takes the store.
struct Fixture {
  std::shared_ptr<ExchangeStore> store = std::make_shared<ExchangeStore>();
  std::vector<std::uint64_t> replayed;
  InspectorApi api{store,
                   {"127.0.0.1:4040", "localhost:4040"},
                   kToken,
                   {.replay = [this](const RecordedExchange& exchange) -> Result<std::uint64_t> {
                      // Builds the real request but sends nothing. A body that was cut makes this
                      // step fail, and the API gets to report that error.
                      auto request = replayRequest(exchange);
                      if (!request) return std::unexpected(request.error());
                      // Reached only when the request could be built, so the list counts replays
                      // that would really have gone out.
                      replayed.push_back(exchange.id);
                      // Neither stored exchange has this id, so finding 77 in an answer proves
                      // that it came from the callback.
                      return 77;
                    },
                    .feed = [] { return nullptr; }}};

  Fixture() {
    RecordedExchange exchange;
    exchange.method = "POST";
    exchange.path = "/hook";
    exchange.tunnel = "web";
    exchange.request.headers = {{"Host", "example.test"}, {"X-Evil", "<script>alert(1)</script>"}};
    // The second argument limits how many bytes are kept. This body has 7, well under 64, so it is
    // stored whole.
    exchange.request.body.append("{\"a\":1}", 64);
    store->add(exchange);
    // The same exchange is added again with the flag set by hand. The tests count on ids given in
    // order: 1 can be replayed, 2 cannot.
    exchange.request.body.cut = true;
    store->add(exchange);
  }

  HttpResponse call(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    return api.handle(request);
  }
};

// A response carries its body in pieces; they are joined so that a test need not know where they
// split.
std::string bodyOf(const HttpResponse& response) {
  std::string body;
  for (const auto& piece : response.body) body += piece.bytes;
  return body;
}

std::string headerOf(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  // Tells a missing header from an empty one, and reads clearly in a failure message.
  return "<none>";
}

TEST(InspectorApi, OnlyItsOwnHostAndItsOwnPageGetThrough) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string own = "127.0.0.1:4040";
  // Each case is one request and its expected status. The cut and missing exchanges are asked for
  // without an Origin and still get 409 and 404 rather than 403: a missing Origin is accepted, a
  // foreign one is not.
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"own address", "GET", "/api/exchanges", {{"Host", own}}, 200},
      {"localhost, any case", "GET", "/", {{"Host", "LocalHost:4040"}}, 200},
      {"no Host", "GET", "/api/exchanges", {}, 403},
      {"a rebound name", "GET", "/api/exchanges/1", {{"Host", "attacker.example:4040"}}, 403},
      {"another port", "GET", "/", {{"Host", "127.0.0.1:4041"}}, 403},
      {"replay without token", "POST", "/api/exchanges/1/replay", {{"Host", own}}, 403},
      {"replay, wrong token",
       "POST",
       "/api/exchanges/1/replay",
       {{"Host", own}, {"X-Vexlin-Token", "0123456789abcdef0123456789abcdee"}},
       403},
      {"replay, token from another origin",
       "POST",
       "/api/exchanges/1/replay",
       {{"Host", own}, {"X-Vexlin-Token", kToken}, {"Origin", "http://attacker.example"}},
       403},
      {"replay from the page",
       "POST",
       "/api/exchanges/1/replay",
       {{"Host", own}, {"X-Vexlin-Token", kToken}, {"Origin", "http://127.0.0.1:4040"}},
       202},
      {"replay, a body that was cut",
       "POST",
       "/api/exchanges/2/replay",
       {{"Host", own}, {"X-Vexlin-Token", kToken}},
       409},
      {"replay of what is gone",
       "POST",
       "/api/exchanges/9/replay",
       {{"Host", own}, {"X-Vexlin-Token", kToken}},
       404},
      {"clear without token", "DELETE", "/api/exchanges", {{"Host", own}}, 403},
      {"replay by GET", "GET", "/api/exchanges/1/replay", {{"Host", own}}, 405},
      {"detail", "GET", "/api/exchanges/1?x", {{"Host", own}}, 200},
      {"no such id", "GET", "/api/exchanges/1x", {{"Host", own}}, 404},
      {"no such page", "GET", "/other", {{"Host", own}}, 404},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that one replay is not counted in the next.
    Fixture f;
    HttpResponse response = f.call(c.method, c.target, c.headers);
    EXPECT_EQ(c.status, response.status) << c.what << ": " << bodyOf(response);
    // Only a 202 may have led to a replay. With any other status the list must be empty, which
    // shows that the refusal had an effect and was not just reported.
    EXPECT_EQ(c.status == 202 ? 1u : 0u, f.replayed.size()) << c.what;
    // Holds for refusals as well as for answers with recorded data.
    EXPECT_EQ("no-store", headerOf(response, "Cache-Control")) << c.what;
  }
}

TEST(InspectorApi, ReplayAnswersWithTheNewIdAndCutBodiesAreRefusedWithTheReason) {
  Fixture f;
  std::pair<std::string, std::string> host{"Host", "127.0.0.1:4040"};
  std::pair<std::string, std::string> token{"X-Vexlin-Token", kToken};
  auto made = f.call("POST", "/api/exchanges/1/replay", {host, token});
  EXPECT_EQ("{\"id\":77}", bodyOf(made));
  auto refused = f.call("POST", "/api/exchanges/2/replay", {host, token});
  EXPECT_EQ("only the first part of the request body was kept; it cannot be sent again\n",
            bodyOf(refused));
}

TEST(InspectorApi, ListsNewestFirstAndClearsWithTheToken) {
  Fixture f;
  std::pair<std::string, std::string> host{"Host", "127.0.0.1:4040"};
  auto list = bodyOf(f.call("GET", "/api/exchanges", {host}));
  // Compares positions in the text: the exchange added last must come first. A missing id 2 fails
  // too, because npos is the largest position.
  EXPECT_LT(list.find("\"id\":2"), list.find("\"id\":1"));
  // The list gives summaries; bodies come only with a single exchange.
  EXPECT_THAT(list, ::testing::Not(HasSubstr("\"body\"")));
  EXPECT_THAT(list, HasSubstr("\"tunnel\":\"web\""));
  auto page = f.call("GET", "/", {host});
  // The page carries the token in an attribute, where its own script can read it and send it along
  // with a replay or a clear.
  EXPECT_THAT(bodyOf(page), HasSubstr(std::string("content=\"") + kToken + "\""));
  EXPECT_THAT(headerOf(page, "Content-Security-Policy"), HasSubstr("default-src 'none'"));
  EXPECT_EQ("DENY", headerOf(page, "X-Frame-Options"));
  auto cleared = f.call("DELETE", "/api/exchanges", {host, {"X-Vexlin-Token", kToken}});
  EXPECT_EQ(204u, cleared.status);
  EXPECT_EQ(0u, f.store->size());
  EXPECT_EQ("[]", bodyOf(f.call("GET", "/api/exchanges", {host})));
}

TEST(ExchangeJson, BodiesAsTextOrBase64AndEveryRecordedByteEscaped) {
  RecordedExchange exchange;
  exchange.id = 5;
  exchange.method = "GET";
  exchange.path = "/</script><b>";
  exchange.tunnel = "a\"<b>";
  exchange.request.headers = {{"X", "\"<&>\""}};
  // The text has 8 bytes and 7 are kept, which leaves the first byte of the three-byte euro sign
  // at the end. The JSON must drop that stray byte, yet still report size 8 and the cut.
  exchange.request.body.append("caf\xC3\xA9 \xE2\x82", 7);  // cut inside the euro sign
  exchange.request.body.cut = true;
  // The explicit length is needed because the bytes include a zero. 0x89 cannot start a UTF-8
  // character, so this body has to appear as base64.
  exchange.response.body.append(std::string("\x89PNG\0\x01", 6), 64);
  exchange.status = 200;
  std::string detail = exchangeDetailJson(exchange);
  EXPECT_THAT(detail, HasSubstr("\"path\":\"/\\u003c/script\\u003e\\u003cb\\u003e\""));
  EXPECT_THAT(detail, HasSubstr("[\"X\",\"\\\"\\u003c\\u0026\\u003e\\\"\"]"));
  EXPECT_THAT(detail, HasSubstr("\"body\":\"caf\xC3\xA9 \",\"size\":8,\"cut\":true"));
  EXPECT_THAT(detail, HasSubstr("\"bodyBase64\":\"iVBORwAB\",\"size\":6,\"cut\":false"));
  EXPECT_THAT(detail, HasSubstr("\"tunnel\":\"a\\\"\\u003cb\\u003e\""));
  EXPECT_THAT(exchangeSummaryJson(exchange), ::testing::Not(HasSubstr("bodyBase64")));
}

TEST(ReplayRequest, SendsTheRecordedRequestAsItWasWithAChunkedBodyInOneChunk) {
  RecordedExchange exchange;
  exchange.method = "PUT";
  exchange.path = "/a?b=1";
  // The repeated "B" around a lowercase "a" shows that order, case and duplicates are kept.
  exchange.request.headers = {{"Transfer-Encoding", "chunked"}, {"B", "1"}, {"a", "2"}, {"B", "3"}};
  exchange.request.chunked = true;
  // 20 bytes make a single chunk, whose size line is hexadecimal: "14".
  exchange.request.body.append(std::string(20, 'x'), 64);
  EXPECT_EQ(
      "PUT /a?b=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\nB: 1\r\na: 2\r\nB: 3\r\n\r\n"
      "14\r\nxxxxxxxxxxxxxxxxxxxx\r\n0\r\n\r\n",
      replayRequest(exchange).value());
  // Clears headers, body and the chunked flag together, so only the request line and the blank
  // line remain.
  exchange.request = {};
  exchange.version = 10;
  EXPECT_EQ("PUT /a?b=1 HTTP/1.0\r\n\r\n", replayRequest(exchange).value());
  // An empty method marks a stream that was not HTTP, for which no request can be built.
  exchange.method.clear();
  EXPECT_EQ("there is no HTTP request to send again", replayRequest(exchange).error().message());
}

}  // namespace
}  // namespace vexlin
