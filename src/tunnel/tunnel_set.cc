#include "tunnel/tunnel_set.h"

#include <exception>
#include <string>

#include "base/completion.h"
#include "base/log.h"
#include "tunnel/run.h"

namespace vexlin {
namespace {

// One session of the set: exactly one result reaches the queue, whatever happens, so that the
// set never waits for a result that cannot come.
Task<void> runSession(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                      std::shared_ptr<StreamInspector> inspector, StreamLoops* loops,
                      CompletionQueue<Status>& results) {
  Status result;
  try {
    result = co_await run(std::move(scope), std::move(config), std::move(tunnel),
                          std::move(inspector), loops);
  } catch (const std::exception& e) {
    logEscapedException(std::current_exception());
    result = Error(std::string("internal error: ") + e.what());
  } catch (...) {
    logEscapedException(std::current_exception());
    result = Error("internal error: unknown exception");
  }
  results.push(std::move(result));
}

// Cancels the tunnel scope on every way out of the command.
struct CancelOnExit {
  Scope scope;
  ~CancelOnExit() { scope.cancel(); }
};

}  // namespace

Task<Status> startTunnels(Scope scope, std::shared_ptr<const Config> config,
                          std::shared_ptr<StreamInspector> inspector, StreamLoops* loops) {
  if (config->Tunnels.empty()) co_return Error("no tunnels in YAML config");
  CancelOnExit tunnels{scope.child()};
  auto executor = co_await asio::this_coro::executor;
  const std::size_t count = config->Tunnels.size();
  CompletionQueue<Status> results(executor, count);
  // Every session shares the one settings record: a copy each would make memory grow with the
  // square of the number of tunnels.
  for (const auto& [key, entry] : config->Tunnels) {
    Tunnel tunnel = entry;
    if (tunnel.Name.empty()) tunnel.Name = key;
    // Only http tunnels are inspected; the others relay exactly as without an inspector.
    std::shared_ptr<StreamInspector> shown;
    if (tunnel.Type == "http") shown = inspector;
    spawn(executor,
          runSession(tunnels.scope, config, std::move(tunnel), std::move(shown), loops, results));
  }
  // The first session to end decides; the others are stopped and awaited, so that none of them
  // outlives the command (or the queue they post to).
  Status first = co_await results.pop();
  tunnels.scope.cancel();
  for (std::size_t i = 1; i < count; ++i) co_await results.pop();
  co_return first;
}

}  // namespace vexlin
