/*
 * Accepts connections for the metrics page and gives each its own coroutine, which reads one
 * request head, sends one answer and closes. A slow visitor therefore does not hold up the
 * accepting of others.
 */
#include "metrics_listener.h"

#include <chrono>

#include "base/accept_loop.h"
#include "base/deadline.h"
#include "http_head.h"
#include "metrics.h"
#include "time_limits.h"

namespace vexlin::server {
namespace {

Task<void> answer(Server* server, tcp::socket socket) {
  Transport transport(std::move(socket));
  std::expected<RequestHead, HeadFailure> head = std::unexpected(HeadFailure::Closed);
  {
    // The time limit and the server's stop both close the transport under the pending read. The
    // braces end both objects' lifetimes once the head is read, before any answer is written.
    Deadline limit(server->executor, limits::kMetricsHead, [&transport] { transport.close(); });
    auto stop = server->root.onCancel([&transport] { transport.close(); });
    head = co_await readRequestHead(transport);
  }
  if (!head) {
    transport.close();
    co_return;
  }
  std::string_view target = head->request.target();
  // The query is ignored: "/metrics?x=1" matches, and without a '?' the whole target is compared.
  // The path is checked before the method, so a POST elsewhere gets 404, not 405.
  if (target.substr(0, target.find('?')) != "/metrics") {
    co_await answerAndClose(transport, 404, "not found\n");
  } else if (head->request.method() != boost::beast::http::verb::get) {
    // Built before the co_await: see docs/gcc12-coroutine-temporaries.md.
    Headers allow{{"Allow", "GET"}};
    co_await answerAndClose(transport, 405, "only GET is allowed here\n", std::move(allow));
  } else {
    std::string text = metricsText(server->totals, server->tunnelSamples());
    Headers type{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
    co_await answerAndClose(transport, 200, text, std::move(type));
  }
}

}  // namespace

Task<void> serveMetrics(Server& server, std::shared_ptr<tcp::acceptor> acceptor) {
  std::function<void(tcp::socket)> onAccept = [&server](tcp::socket socket) {
    spawn(server.executor, answer(&server, std::move(socket)));
  };
  AcceptOptions options{.everyFailurePasses = true};  // the port is kept whatever happens
  co_await acceptLoop(*acceptor, server.intake, onAccept, options);
}

}  // namespace vexlin::server
