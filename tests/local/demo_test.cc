/*
 * Checks the demo app over real loopback connections: requests are written out as raw bytes, and
 * the status, headers and body that come back are compared with literals. The fixture's tests put
 * answerDemo behind a LoopbackServer and cover its three outcomes: the fixed page, the JSON echo
 * of a request, and a redirect for paths that are not clean. The last two tests run serveDemo
 * itself on an io_context of their own, to see how it ends when its port is taken and when its
 * scope is cancelled.
 */
#include "local/demo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "local/demo_routes.h"
#include "loopback_http.h"

namespace vexlin {
namespace {

using test::Client;
using test::header;
using test::LoopbackServer;

// The page as its pieces, written out here apart from the program's own copy.
const std::string kPage = std::string("<!doctype html>") + "<html lang=\"ru\">" +
                          "<meta charset=\"utf-8\">" +
                          "<title>Vexlin \u2014 \u0442\u0443\u043d\u043d\u0435\u043b\u044c "
                          "\u0440\u0430\u0431\u043e\u0442\u0430\u0435\u0442</title>" +
                          "<style>body{font:20px system-ui;background:#172624;color:#c9f563;"
                          "max-width:760px;margin:12vh auto;padding:30px}p{color:#ddd}"
                          "a{color:inherit}</style>" +
                          "<h1>\u25c8 \u0422\u0443\u043d\u043d\u0435\u043b\u044c "
                          "\u0440\u0430\u0431\u043e\u0442\u0430\u0435\u0442.</h1>" +
                          "<p>\u042d\u0442\u0430 \u0441\u0442\u0440\u0430\u043d\u0438\u0446\u0430 "
                          "\u043e\u0431\u0441\u043b\u0443\u0436\u0438\u0432\u0430\u0435\u0442\u0441"
                          "\u044f \u043f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438\u0435"
                          "\u043c \u043d\u0430 \u0432\u0430\u0448\u0435\u043c \u043a\u043e\u043c"
                          "\u043f\u044c\u044e\u0442\u0435\u0440\u0435.</p>" +
                          "<p>HTTP-\u0437\u0430\u043f\u0440\u043e\u0441 \u043f\u0440\u043e\u0448"
                          "\u0451\u043b \u0447\u0435\u0440\u0435\u0437 \u0441\u0435\u0440\u0432"
                          "\u0435\u0440 Vexlin \u0438 \u0432\u0435\u0440\u043d\u0443\u043b\u0441"
                          "\u044f \u043f\u043e \u0437\u0430\u0449\u0438\u0449\u0451\u043d\u043d"
                          "\u043e\u043c\u0443 \u0441\u043e\u0435\u0434\u0438\u043d\u0435\u043d"
                          "\u0438\u044e \u043a\u043b\u0438\u0435\u043d\u0442\u0430.</p>" +
                          "<a href=\"/api/echo\">\u041f\u0440\u043e\u0432\u0435\u0440\u0438"
                          "\u0442\u044c JSON API \u2192</a>" +
                          "</html>";

// Each test gets its own server, running the demo's handler under the demo's own body limit; that
// limit decides how much of a body the echo can show.
struct DemoTest : ::testing::Test {
  LoopbackServer server{answerDemo, {.bodyLimit = kDemoBodyLimit}};
};

TEST_F(DemoTest, EveryPathButTheEchoGetsThePage) {
  // Counts UTF-8 bytes, not characters, and backs the literal "636" expected as Content-Length
  // below. It is fatal because with a wrong copy of the page the comparisons below would mean
  // nothing.
  ASSERT_EQ(636u, kPage.size());
  // Several targets are near misses of the echo route: a trailing slash, other letter case and an
  // encoded slash (%2F) must not reach it. The page also comes back whatever the method or query.
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/"},           {"GET", "/favicon.ico"}, {"GET", "/api"},
               {"GET", "/api/echo/"},  {"POST", "/"},           {"GET", "/API/ECHO"},
               {"GET", "/api%2Fecho"}, {"DELETE", "/x?y=1"}};
  // One connection carries all the requests, so each answer must also leave it usable for the
  // next.
  Client client(server.port());
  for (const auto& c : cases) {
    auto response =
        client.roundTrip(std::string(c.method) + " " + c.target +
                         " HTTP/1.1\r\nHost: localhost:3000\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(200u, response.result_int()) << c.method << " " << c.target;
    EXPECT_EQ("text/html; charset=utf-8", header(response, "Content-Type")) << c.target;
    EXPECT_EQ("636", header(response, "Content-Length")) << c.target;
    // Compared as a bool, so that a failure names the target instead of printing two whole pages.
    EXPECT_TRUE(response.body() == kPage) << c.target;
  }
}

// The echo's JSON text, with the time member checked and taken out.
std::string withoutTime(const std::string& json) {
  // Requires time to be the last member, in UTC, with a newline after the object. The fraction has
  // at most 9 digits and no trailing zero: ".5Z" matches, ".50Z" does not, and a whole second has
  // no fraction at all.
  static const std::regex time(
      R"re(,"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z"\}\n$)re");
  std::smatch match;
  EXPECT_TRUE(std::regex_search(json, match, time)) << json;
  // Cuts from the comma before "time", so the closing brace goes too; that is why the expected
  // echoes stop without one.
  return json.substr(0, match.position(0));
}

TEST_F(DemoTest, EchoesTheRequestAsJson) {
  struct Case {
    const char* name;
    std::string request;
    std::string echo;  // the object up to the time member
  } cases[] = {
      {"plain GET", "GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n",
       R"({"body":"","method":"GET","path":"/api/echo")"},
      {"POST with a query and a body to escape",
       "POST /api/echo?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na<b",
       R"({"body":"a\u003cb","method":"POST","path":"/api/echo?x=1")"},
      {"controls",
       std::string("PUT /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n\n\x01\x1f"),
       R"({"body":"\n\u0001\u001f","method":"PUT","path":"/api/echo")"},
      {"quotes, backslash and line separator",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n\"\\&>\xe2\x80\xa8\t\r",
       R"({"body":"\"\\\u0026\u003e\u2028\t\r","method":"POST","path":"/api/echo")"},
      {"escapes kept as sent", "GET /api/%65cho?q=%zz&a=<> HTTP/1.1\r\nHost: x\r\n\r\n",
       R"({"body":"","method":"GET","path":"/api/%65cho?q=%zz\u0026a=\u003c\u003e")"},
      {"query bytes kept as sent", "GET /api/echo?\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
       R"({"body":"","method":"GET","path":"/api/echo?é")"},
      {"empty query", "GET /api/echo? HTTP/1.1\r\nHost: x\r\n\r\n",
       R"({"body":"","method":"GET","path":"/api/echo?")"},
      {"absolute form", "GET HTTP://Example.com/api/echo?a HTTP/1.1\r\nHost: x\r\n\r\n",
       R"({"body":"","method":"GET","path":"http://Example.com/api/echo?a")"},
      {"chunked body",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       R"({"body":"abc","method":"POST","path":"/api/echo")"},
  };
  Client client(server.port());
  for (const auto& c : cases) {
    auto response = client.roundTrip(c.request);
    EXPECT_EQ(200u, response.result_int()) << c.name;
    EXPECT_EQ("application/json", header(response, "Content-Type")) << c.name;
    EXPECT_EQ(c.echo, withoutTime(response.body())) << c.name;
  }
}

// A byte that is not valid UTF-8 is written as the escape \ufffd, never as raw bytes.
TEST_F(DemoTest, WritesInvalidBytesAsEscapedReplacementCharacters) {
  Client client(server.port());
  auto response =
      client.roundTrip("PUT /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n\n\x01\xff");
  EXPECT_EQ(R"({"body":"\n\u0001\ufffd","method":"PUT","path":"/api/echo")",
            withoutTime(response.body()));
}

TEST_F(DemoTest, EchoesTheFirst65536BytesOfALongerBody) {
  std::string body;
  // The repeating alphabet makes a lost or shifted stretch show up in the comparison, and has no
  // character that JSON would escape.
  for (int i = 0; i < 70000; ++i) body += static_cast<char>('a' + i % 26);
  Client client(server.port());
  // Sends from a second thread so that the answer can be read while the body is still going out;
  // neither side then has to wait for the other to finish.
  std::thread sender([&] {
    client.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + body);
  });
  auto response = client.read();
  // The sender has to be done before the same connection is used for the next request, or the two
  // could mix their bytes.
  sender.join();
  EXPECT_EQ(200u, response.result_int());
  // The first 65536 bytes appear unchanged; the remaining 4464 of the 70000 must not.
  EXPECT_EQ(R"({"body":")" + body.substr(0, 65536) + R"(","method":"POST","path":"/api/echo")",
            withoutTime(response.body()));
  // What the echo did not read was dropped: the connection serves the next request.
  EXPECT_EQ(200u, client.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").result_int());
}

TEST_F(DemoTest, RedirectsPathsThatAreNotClean) {
  // Dot segments and doubled slashes are resolved without climbing above the root, so "/../.."
  // gives "/". A trailing slash and the query survive. Escapes stay encoded: %3F turned into a
  // plain "?" would start a query and change the target.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//api/echo", "/api/echo"},
      {"/x/../api/echo", "/api/echo"},
      {"/./api/./echo", "/api/echo"},
      {"/a//b/?q=1", "/a/b/?q=1"},
      {"/../..", "/"},
      {"/a%20b/..//c%3Fd", "/c%3Fd"},
  };
  Client client(server.port());
  for (const auto& c : cases) {
    auto response =
        client.roundTrip(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(301u, response.result_int()) << c.target;
    EXPECT_EQ(c.location, header(response, "Location")) << c.target;
  }
}

TEST(Demo, PortInUseFailsAfterTheDemoLine) {
  asio::io_context io;
  // Holds the port for the whole test; were this listener closed before io.run(), the demo could
  // bind and run on.
  auto taken = listenTcp(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(taken.has_value());
  auto port = taken->local_endpoint().port();
  std::promise<Status> done;
  ::testing::internal::CaptureStdout();
  // The lambda takes parameters instead of capturing: it is a temporary that is gone before
  // io.run() resumes the coroutine, while parameters are copied into the coroutine's frame.
  spawn(io.get_executor(),
        [](Scope scope, std::int64_t port, std::promise<Status>* done) -> Task<void> {
          done->set_value(co_await serveDemo(scope, port));
        }(Scope(), port, &done));
  // Returns by itself, because the failed bind ends the only coroutine.
  io.run();
  std::string out = ::testing::internal::GetCapturedStdout();
  auto result = done.get_future().get();
  // A Status holds a value when there is an error, so true means failure here.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use",
            result->message());
  // The address is announced before the bind is tried, so the line is printed even though the demo
  // never serves.
  EXPECT_EQ("Demo app: http://localhost:" + std::to_string(port) + "\n", out);
}

TEST(Demo, EndsWithoutErrorWhenTheScopeIsCancelled) {
  asio::io_context io;
  Scope scope;
  std::promise<Status> done;
  ::testing::internal::CaptureStdout();
  // Port 0: the system picks a free port, so the test does not depend on 3000 being free.
  spawn(io.get_executor(), [](Scope scope, std::promise<Status>* done) -> Task<void> {
    done->set_value(co_await serveDemo(scope, 0));
  }(scope, &done));
  // Runs what is ready without blocking, which lets the demo start and reach its wait for
  // connections before the cancel; otherwise the test would cancel a demo that had not begun.
  io.poll();
  scope.cancel();
  // Runs the demo to its end. Without the cancel it would go on waiting for connections and this
  // call would not return.
  io.run();
  ::testing::internal::GetCapturedStdout();
  // Empty means no error: being cancelled counts as a normal end.
  EXPECT_FALSE(done.get_future().get().has_value());
}

}  // namespace
}  // namespace vexlin
