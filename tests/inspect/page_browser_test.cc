// The page as a browser shows it: Debian's headless Chromium loads it from the inspector, its
// script talks to the JSON API and the event feed, and the DOM must show the recorded requests,
// every recorded byte as text, new requests as they come, and a replay made from the page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "chromium.h"
#include "inspect/inspector_fixture.h"

namespace vexlin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A script that waits until `condition` (an expression) holds in the page, then gives the
// page's markup. It waits on the page's own changes, not on a clock.
std::string markupWhen(const std::string& condition) {
  return "new Promise((resolve) => {"
         "  const ready = () => " +
         condition +
         ";"
         "  const done = () => resolve(document.documentElement.outerHTML);"
         "  if (ready()) return done();"
         "  new MutationObserver((_, o) => { if (ready()) { o.disconnect(); done(); } })"
         "    .observe(document.documentElement, {subtree: true, childList: true,"
         "                                         attributes: true, characterData: true});"
         "})";
}

class PageInBrowser : public test::InspectorTest {
 protected:
  void SetUp() override {
    if (::access(test::kChromium, X_OK) != 0) GTEST_SKIP() << "no " << test::kChromium;
    InspectorTest::SetUp();
  }
};

TEST_F(PageInBrowser, ShowsRequestsLiveAsTextAndReplaysOne) {
  // The local service that replays go to.
  test::LoopbackServer service([](const HttpRequest& request) {
    HttpResponse response;
    response.setHeader("Content-Type", "application/json");
    response.body.push_back(
        {.bytes = "{\"seen\":\"" + request.method + " " + request.target + "\"}"});
    return response;
  });
  std::string target = std::to_string(service.port());
  record(target, "GET /orders?page=2 HTTP/1.1\r\nHost: shop.example\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  record(
      target,
      "POST /hook/<img%20src=x%20onerror=alert(1)> HTTP/1.1\r\nX-Evil: <b id=\"evil\">bold</b>\r\n"
      "Content-Type: application/json\r\nContent-Length: 24\r\n\r\n"
      "{\"event\":\"<i id=evil2>\"}",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");

  test::Chromium browser;
  // The second exchange selected through the address, so that its detail is shown too.
  browser.open(inspector_->url() + "/#2");
  std::string dom = browser.evaluate(markupWhen(
      "document.querySelector('tr[data-id=\"1\"]') && document.getElementById('replay')"));
  EXPECT_THAT(dom, HasSubstr("<td class=\"path\" title=\"/orders?page=2\">/orders?page=2</td>"));
  EXPECT_LT(dom.find("<tr data-id=\"2\""), dom.find("<tr data-id=\"1\""));  // newest first
  EXPECT_THAT(dom, HasSubstr(">200</td>"));
  // Recorded markup is text: escaped in the DOM, never an element.
  EXPECT_THAT(dom, HasSubstr("/hook/&lt;img%20src=x%20onerror=alert(1)&gt;"));
  EXPECT_THAT(dom, HasSubstr("X-Evil: &lt;b id=\"evil\"&gt;bold&lt;/b&gt;"));
  EXPECT_THAT(dom, Not(HasSubstr("<img")));
  EXPECT_THAT(dom, Not(HasSubstr("<b id")));
  EXPECT_THAT(dom, Not(HasSubstr("<i id")));
  // The JSON body pretty-printed in the detail view.
  EXPECT_THAT(dom, HasSubstr("{\n  \"event\": \"&lt;i id=evil2&gt;\"\n}"));

  // A request recorded now appears without reloading the page.
  record(target, "DELETE /live HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n");
  dom = browser.evaluate(markupWhen("document.querySelector('tr[data-id=\"3\"]')"));
  EXPECT_THAT(dom, HasSubstr(">/live</td>"));

  // Replay from the page: the first request goes to the local service again, and its answer
  // appears as a new exchange marked as a replay, shown in detail.
  browser.evaluate("document.querySelector('tr[data-id=\"1\"]').click()");
  browser.evaluate(
      markupWhen("document.querySelector('#detail h2') && "
                 "document.querySelector('#detail h2').textContent.includes('orders')"));
  browser.evaluate("document.getElementById('replay').click()");
  dom = browser.evaluate(
      markupWhen("document.querySelector('tr[data-id=\"4\"] .replay') && "
                 "document.querySelector('#detail h2 .replay') && "
                 "document.querySelector('#detail').textContent.includes('seen')"));
  EXPECT_THAT(dom, HasSubstr("replay of #1"));
  EXPECT_THAT(dom, HasSubstr("\"seen\": \"GET /orders?page=2\""));

  std::string png = browser.screenshot();
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(png.size(), 10000u);  // a page with content, not a blank image
  // Kept where asked, for the README.
  if (const char* keep = std::getenv("VEXLIN_TEST_SCREENSHOT")) {
    std::ofstream(keep, std::ios::binary) << png;
  }
}

}  // namespace
}  // namespace vexlin
