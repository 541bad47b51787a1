#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/asio.h"
#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"
#include "tunnel/protocol.h"
#include "tunnel/stream_loops.h"
#include "tunnel/stream_observer.h"

namespace vexlin {

// What a control session does to the world beyond its connection. run() uses the real ones:
// bridge, the logger, standard output and the scope's timer; tests stand in for them.
struct SessionHooks {
  using StreamFn = std::function<Task<void>(Scope, std::shared_ptr<const Config>, Tunnel, Message)>;
  // Serves one announced stream and returns when it is over.
  StreamFn stream;
  // Writes one log line (the logger adds the time).
  std::function<void(std::string_view)> log;
  // Writes a line meant for the user to standard output.
  std::function<void(std::string_view)> out;
  // Waits out a reconnection delay; false when the scope was cancelled first.
  std::function<Task<bool>(Scope, std::chrono::seconds)> wait;
  // The loops streams are spread over; nullptr: every stream runs on the session's loop. The
  // session itself always stays on its own.
  StreamLoops* loops = nullptr;
};

// inspector: shown the streams of the session (nullptr: none). loops: where streams run (nullptr:
// on the session's loop); an inspected session keeps its streams on its own loop, where the
// inspector's records are kept in order.
SessionHooks defaultSessionHooks(std::shared_ptr<StreamInspector> inspector = nullptr,
                                 StreamLoops* loops = nullptr);

// run() with the given hooks: keeps one tunnel published until the scope is cancelled
// (success), the server ends the session for good (its close error or its "error" text), the
// token is refused ("access denied: token invalid or revoked"), or the arguments are unusable.
Task<Status> runSession(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                        SessionHooks hooks);

}  // namespace vexlin
