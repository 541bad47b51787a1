#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/scope.h"
#include "inspect/store.h"
#include "tunnel/stream_observer.h"

namespace vexlin {

// Where the inspector listens: a loopback IP address and a port (0: one the system picks).
struct InspectAddress {
  std::string host;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
};

// Reads "127.0.0.1:4040", "[::1]:4040" or "localhost:4040" (127.0.0.1). Anything that is not a
// loopback address and a port is refused, naming the variable.
Result<InspectAddress> parseInspectAddress(std::string_view text);

// The local request inspector: records the exchanges of http tunnels' streams and serves its
// page and JSON API on a loopback listener. Lives on the event loop; closed when destroyed.
class Inspector : public StreamInspector {
 public:
  // Opens the listener, starts serving under scope and logs "Inspecting <url>".
  static Result<std::shared_ptr<Inspector>> start(asio::any_io_executor executor, Scope scope,
                                                  const InspectAddress& address);
  ~Inspector() override;

  // A recorder for each stream of an http tunnel; tcp and udp streams are left alone.
  std::unique_ptr<StreamObserver> observe(const Tunnel& tunnel) override;

  // "http://127.0.0.1:4040"
  const std::string& url() const;
  std::uint16_t port() const;
  const std::shared_ptr<ExchangeStore>& store() const;

  // Stops serving: the listener, every connection and every event feed end. Idempotent.
  void close();

  struct State;

 private:
  explicit Inspector(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The inspector asked for by VEXLIN_INSPECT, started; nullptr when the variable is unset or
// empty; an error when its value is unusable or the listener cannot be opened.
Result<std::shared_ptr<Inspector>> startInspectorFromEnvironment(asio::any_io_executor executor,
                                                                 Scope scope);

}  // namespace vexlin
