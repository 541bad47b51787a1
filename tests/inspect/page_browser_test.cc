// The page as a browser shows it: Debian's headless Chromium loads it from the inspector, its
// script talks to the JSON API and the event feed, and the DOM must show the recorded requests,
// every recorded byte as text, new requests as they come, a replay made from the page, and each
// request's tunnel; its first list must agree with the feed and with the request in detail.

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

// A script that, once the page has drawn its next frames, says what on it disagrees: the note
// that there are no requests beside a row or a request in detail, or a request in detail that
// the list lacks. Empty when nothing does.
constexpr const char* kDisagreement = R"JS(
new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
  const rows = document.querySelectorAll("#rows tr").length;
  const note = !document.getElementById("empty").hidden;
  const line = document.querySelector("#detail h2 + .note");
  const shown = line ? /^#(\d+) /.exec(line.textContent)[1] : "";
  const out = [];
  if (note && rows) out.push("the empty note beside " + rows + " rows");
  if (note && shown) out.push("the empty note beside #" + shown + " in detail");
  if (shown && !document.querySelector(`tr[data-id="${shown}"]`)) out.push("#" + shown + " in detail, not listed");
  resolve(out.join("; "));
})))
)JS";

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

// Two tunnels' requests to the same path: one recorded before the page opens, one while the
// page's first list is on its way (its answer held by the browser), so that its event comes
// before the list that lacks it. Both are listed under their tunnels' names, and at no time does
// the page show the note that there are no requests beside a request in detail.
TEST_F(PageInBrowser, FirstListAgreesWithTheFeedAndFiltersByTunnel) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  record("3000", "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n", ok, "shop");

  test::Chromium browser;
  browser.holdAnswers("*/api/exchanges");
  browser.open(inspector_->url() + "/#1");
  std::string held = browser.nextHeldAnswer();
  record("4000", "GET / HTTP/1.1\r\nHost: admin.example\r\n\r\n", ok, "admin");
  browser.waitServerSentEvent("\"id\":2,");
  EXPECT_EQ("", browser.evaluate(kDisagreement));
  browser.release(held);

  browser.evaluate(
      markupWhen("document.querySelector('tr[data-id=\"1\"]') && "
                 "document.querySelector('tr[data-id=\"2\"]') && "
                 "document.querySelector('#detail h2')"));
  EXPECT_EQ("", browser.evaluate(kDisagreement));
  EXPECT_EQ("true", browser.evaluate("document.getElementById('empty').hidden"));
  EXPECT_EQ("1", browser.evaluate("document.querySelector('tr.sel').dataset.id"));
  EXPECT_EQ(
      "2 admin,1 shop",
      browser.evaluate("[...document.querySelectorAll('#rows tr')]"
                       ".map((tr) => tr.dataset.id + ' ' + tr.querySelector('.tunnel').textContent)"
                       ".join()"));

  // The filter offers the tunnels seen, in order of name, and narrows the list to one.
  const std::string listed =
      "[...document.querySelectorAll('#rows tr')].map((tr) => tr.dataset.id).join()";
  auto filter = [&](const std::string& field, const std::string& value) {
    return browser.evaluate("{ const f = document.getElementById('" + field + "'); f.value = '" +
                            value + "'; f.dispatchEvent(new Event('input')); " + listed + " }");
  };
  EXPECT_EQ("any tunnel,admin,shop",
            browser.evaluate("[...document.getElementById('ftunnel').options]"
                             ".map((o) => o.textContent).join()"));
  EXPECT_EQ("2", filter("ftunnel", "=admin"));
  EXPECT_EQ("1", filter("ftunnel", "=shop"));
  EXPECT_EQ("", filter("fpath", "/nothing"));
  const std::string note =
      "document.getElementById('empty').hidden ? 'hidden' : "
      "document.getElementById('empty').textContent";
  EXPECT_EQ("No requests match the filters.", browser.evaluate(note));
  filter("ftunnel", "");
  EXPECT_EQ("2,1", filter("fpath", ""));

  // Cleared: the note that there are none, and nothing left in detail.
  browser.evaluate("document.getElementById('clear').click()");
  browser.evaluate(markupWhen("!document.getElementById('empty').hidden"));
  EXPECT_EQ("", browser.evaluate(kDisagreement));
  EXPECT_EQ("No requests yet. They appear here as they reach the local service.",
            browser.evaluate(note));
  EXPECT_EQ("false", browser.evaluate("!!document.querySelector('#detail h2')"));
}

}  // namespace
}  // namespace vexlin
