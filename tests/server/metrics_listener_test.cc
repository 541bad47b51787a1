// The metrics listener's bounds: scrapes beyond the bound are answered 503 at once, a scraper that
// does not take its page in time loses its connection (and its place), and snapshots are spaced
// and shared, yet no page is older than the scrape that gets it. The scrapers and the snapshots
// run on the test's loop, the listener on its own.
#include "listeners/metrics_listener.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vexlin::server {
namespace {

using namespace std::chrono_literals;

struct ScrapeAnswer {
  std::string text;
  ErrorCode end;  // what ended the reading
};

int scrapeStatus(const ScrapeAnswer& a) {
  return a.text.size() < 12 ? 0 : std::stoi(a.text.substr(9, 3));
}

std::string scrapeBody(const ScrapeAnswer& a) {
  std::size_t end = a.text.find("\r\n\r\n");
  return end == std::string::npos ? "" : a.text.substr(end + 4);
}

std::size_t scrapeContentLength(const ScrapeAnswer& a) {
  std::size_t at = a.text.find("\r\nContent-Length: ");
  return at == std::string::npos ? 0 : std::stoul(a.text.substr(at + 18));
}

// The value of an unlabelled sample in a page.
std::uint64_t pageSample(const std::string& page, const std::string& name) {
  std::size_t at = page.find("\n" + name + " ");
  return at == std::string::npos ? 0 : std::stoull(page.substr(at + name.size() + 2));
}

class MetricsListenerTest : public ::testing::Test {
 protected:
  // Serves with `limits` a page of `tunnels` tunnels whose streams_total is the number of
  // snapshots taken so far.
  void serve(MetricsLimits limits, std::size_t tunnels) {
    acceptor_ =
        std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Accepted connections take the listener's small send buffer: a page of a few hundred KB
    // does not fit in what the kernel holds for a scraper that reads nothing.
    acceptor_->set_option(asio::socket_base::send_buffer_size(4096));
    port_ = acceptor_->local_endpoint().port();
    auto snapshot = [this, tunnels](MetricsSnapshot& out) {
      snapshotTimes_.push_back(std::chrono::steady_clock::now());
      out.totals.streams = snapshotTimes_.size();
      for (std::size_t i = 0; i < tunnels; ++i)
        out.add("tunnel-" + std::to_string(i), "http", std::string(100, 'e'), TunnelCounts{});
    };
    MetricsSource source{intake_, root_, snapshot};
    spawn(io_, serveMetrics(std::move(source), acceptor_, limits));
  }

  // Runs the test's part on the test's loop, then ends the listener; fails if the part has not
  // ended in 10 s.
  void run(Task<void> test) {
    bool ended = false;
    asio::co_spawn(io_, std::move(test), [&](std::exception_ptr e) {
      ended = true;
      root_.cancel();
      if (e) std::rethrow_exception(e);
    });
    io_.run_for(10s);
    if (ended) return;
    ADD_FAILURE() << "the test's part did not end";
    root_.cancel();
    io_.restart();
    io_.run_for(1s);
  }

  // A connection that has sent its scrape, with a small receive buffer when `small`.
  Task<tcp::socket> ask(bool small = false) {
    tcp::socket s(io_);
    s.open(tcp::v4());
    if (small) s.set_option(asio::socket_base::receive_buffer_size(4096));
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);
    co_await s.async_connect(at, asio::use_awaitable);
    std::string request = "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    co_return s;
  }

  // Reads until the server ends the connection or its sending.
  static Task<ScrapeAnswer> readAll(tcp::socket& s) {
    ScrapeAnswer a;
    auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(a.text), kAwait);
    a.end = ec;
    co_return a;
  }

  Task<ScrapeAnswer> scrape() {
    tcp::socket s = co_await ask();
    co_return co_await readAll(s);
  }

  // Two scrapers hold their places, a third is turned away; then one hangs up.
  Task<void> threeScrapers() {
    // Both have their pages and keep their connections: the server waits for them to hang up.
    tcp::socket first = co_await ask();
    ScrapeAnswer a = co_await readAll(first);
    tcp::socket second = co_await ask();
    ScrapeAnswer b = co_await readAll(second);
    EXPECT_EQ(200, scrapeStatus(a)) << a.text.substr(0, 200);
    EXPECT_EQ(200, scrapeStatus(b)) << b.text.substr(0, 200);
    EXPECT_EQ(asio::error::eof, a.end);

    ScrapeAnswer refused = co_await scrape();
    EXPECT_EQ(503, scrapeStatus(refused)) << refused.text.substr(0, 200);
    EXPECT_EQ("too many scrapes at once\n", scrapeBody(refused));

    // One hangs up: its place is free, and the next page is taken after it was asked for.
    first.close();
    ScrapeAnswer c = co_await scrape();
    EXPECT_EQ(200, scrapeStatus(c)) << c.text.substr(0, 200);
    EXPECT_EQ(1u, pageSample(scrapeBody(a), "vexlin_server_streams_total"));
    EXPECT_EQ(2u, pageSample(scrapeBody(b), "vexlin_server_streams_total"));
    EXPECT_EQ(3u, pageSample(scrapeBody(c), "vexlin_server_streams_total"));
  }

  // A scraper that asks and then reads nothing, with another asking while it holds the place.
  Task<void> stalledScraper() {
    tcp::socket stalled = co_await ask(true);
    // Its page is on its way (the first bytes have come) and holds the one place.
    co_await stalled.async_wait(tcp::socket::wait_read, asio::use_awaitable);
    ScrapeAnswer refused = co_await scrape();
    EXPECT_EQ(503, scrapeStatus(refused)) << refused.text.substr(0, 200);

    // The limit passes: the connection is reset, whatever of the page had not reached it is
    // gone, and the place is free again.
    co_await stalled.async_wait(tcp::socket::wait_error, asio::use_awaitable);
    ScrapeAnswer cut = co_await readAll(stalled);
    EXPECT_EQ(asio::error::connection_reset, cut.end);
    EXPECT_EQ(200, scrapeStatus(cut));
    EXPECT_LT(scrapeBody(cut).size(), scrapeContentLength(cut));
    ScrapeAnswer next = co_await scrape();
    EXPECT_EQ(200, scrapeStatus(next)) << next.text.substr(0, 200);
  }

  // One scrape, then two at once while the next snapshot is not due yet.
  Task<void> scrapesWithinTheSpacing() {
    ScrapeAnswer a = co_await scrape();
    tcp::socket second = co_await ask();
    tcp::socket third = co_await ask();
    ScrapeAnswer b = co_await readAll(second);
    ScrapeAnswer c = co_await readAll(third);
    EXPECT_EQ(1u, pageSample(scrapeBody(a), "vexlin_server_streams_total"));
    EXPECT_EQ(2u, pageSample(scrapeBody(b), "vexlin_server_streams_total"));
    EXPECT_EQ(2u, pageSample(scrapeBody(c), "vexlin_server_streams_total"));
  }

  asio::io_context io_;
  Scope root_;
  Scope intake_ = root_.child();
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::chrono::steady_clock::time_point> snapshotTimes_;
};

TEST_F(MetricsListenerTest, ScrapesBeyondTheBoundAreTurnedAwayAtOnce) {
  MetricsLimits limits;
  limits.scrapes = 2;
  limits.spacing = 0ms;
  serve(limits, 3);
  run(threeScrapers());
}

TEST_F(MetricsListenerTest, SnapshotsAreSpacedAndScrapesAskingMeanwhileShareOne) {
  MetricsLimits limits;
  limits.spacing = 300ms;
  serve(limits, 3);
  run(scrapesWithinTheSpacing());
  ASSERT_EQ(2u, snapshotTimes_.size());
  EXPECT_GE(snapshotTimes_[1] - snapshotTimes_[0], limits.spacing);
}

TEST_F(MetricsListenerTest, AScraperThatDoesNotReadLosesItsConnectionAndItsPlace) {
  MetricsLimits limits;
  limits.scrapes = 1;
  limits.answer = 200ms;
  limits.spacing = 0ms;
  serve(limits, 1000);  // a page of about 1 MB
  run(stalledScraper());
}

}  // namespace
}  // namespace vexlin::server
