#include "cli/main_run.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "account/doctor.h"
#include "account/enrol.h"
#include "base/asio.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/worker_pool.h"
#include "cli/flags.h"
#include "cli/usage.h"
#include "config/config.h"
#include "inspect/inspector.h"
#include "local/demo.h"
#include "local/share.h"
#include "tunnel/run.h"
#include "tunnel/stream_loops.h"
#include "tunnel/tunnel_set.h"

namespace vexlin {
namespace {

// What the command line asks for, once split and parsed.
struct Invocation {
  std::string command;
  std::string positional;
  std::string token;
  std::string name;
  std::string endpoint;
  std::string configPath;
  std::int64_t port = 0;
};

bool hasHttpTunnel(const Config& config) {
  for (const auto& [key, tunnel] : config.Tunnels) {
    if (tunnel.Type == "http") return true;
  }
  return false;
}

// The settings are read only from here on; every session and stream shares them.
Task<Status> dispatch(Scope root, std::shared_ptr<const Config> settings, Invocation call,
                      StreamLoops* loops) {
  const Config& config = *settings;
  if (call.command == "demo") co_return co_await serveDemo(root, call.port);
  // The token prompt reads the console on this thread, where Ctrl+C interrupts the read; nothing
  // else runs on the loop during auth.
  if (call.command == "auth") co_return enrolToken(config, call.token, call.configPath);

  if (Status err = validate(config)) co_return err;
  const std::string& command = call.command;
  // The request inspector, when VEXLIN_INSPECT asks for it, watches the commands that publish
  // http tunnels; it lives as long as the command.
  std::shared_ptr<Inspector> inspector;
  if (command == "http" || command == "files" || (command == "start" && hasHttpTunnel(config))) {
    auto started = startInspectorFromEnvironment(co_await asio::this_coro::executor, root);
    if (!started) co_return started.error();
    inspector = std::move(*started);
  }
  if (command == "http" || command == "tcp" || command == "udp") {
    // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
    Tunnel tunnel{command, call.positional, call.name, call.endpoint};
    co_return co_await run(root, settings, std::move(tunnel), inspector, loops);
  }
  if (command == "files") {
    co_return co_await shareDirectory(root, settings, call.positional, call.name, call.endpoint,
                                      inspector, loops);
  }
  if (command == "start") co_return co_await startTunnels(root, settings, inspector, loops);
  // The account check blocks (libcurl): it runs on a worker while the loop stays free. It does
  // not watch the scope: an interrupt does not cut it short, it ends at its own time limit.
  if (command == "doctor") {
    auto check = [settings] { return doctor(*settings); };
    co_return co_await offload(std::move(check));
  }
  usage();
  co_return Error("unknown command");
}

// Every interrupt cancels the root scope; the handler stays armed until the loop ends, so that
// further interrupts are absorbed rather than ending the process.
void armInterrupt(asio::signal_set& signals, Scope root) {
  signals.async_wait([&signals, root](const boost::system::error_code& ec, int) {
    if (ec) return;  // the command finished and the set was cancelled
    root.cancel();
    armInterrupt(signals, root);
  });
}

Status runCommand(Config config, Invocation call) {
  asio::io_context io;
  Scope root;
  asio::signal_set signals(io, SIGINT);
  armInterrupt(signals, root);

  // The streams of the commands that publish tunnels are spread over a few loops; this thread's
  // stays the home of everything else. Stopped (their threads joined) when the command is over,
  // before the home loop goes.
  std::optional<StreamLoops> loops;
  const std::string& command = call.command;
  if (command == "http" || command == "tcp" || command == "udp" || command == "files" ||
      command == "start") {
    loops.emplace(io.get_executor(), loopCountForProcess());
  }

  Status result;
  auto settings = std::make_shared<const Config>(std::move(config));
  asio::co_spawn(io,
                 dispatch(root, std::move(settings), std::move(call), loops ? &*loops : nullptr),
                 [&](std::exception_ptr escaped, Status status) {
                   if (escaped) {
                     logEscapedException(escaped);
                     status = Error("internal error");
                   }
                   result = std::move(status);
                   // Whatever the command left behind is abandoned with the loop.
                   root.cancel();
                   signals.cancel();
                   io.stop();
                 });
  io.run();
  if (loops) loops->stop();
  return result;
}

}  // namespace

Status mainRun(std::span<const std::string> args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    usage();
    return std::nullopt;
  }
  if (args[0] == "version") {
    writeOut(std::string(kVersion) + "\n");
    return std::nullopt;
  }

  Invocation call;
  call.command = args[0];
  std::size_t optionsFrom = 1;
  // Only a "--" prefix marks an option here: "-name" in second place is the positional argument.
  // A joined token option is the exception, so that the token never becomes a target shown in
  // the "Forwarding" line and in log lines.
  if (args.size() > 1 && !args[1].starts_with("--") && !isJoinedTokenOption(args[1])) {
    call.positional = args[1];
    optionsFrom = 2;
  }

  OptionSet options("vexlin " + call.command);
  options.addText("token", "", "token (prefer VEXLIN_TOKEN)");
  options.addText("name", "", "reserved name");
  options.addText("endpoint", "", "endpoint ID");
  options.addText("config", configPath(), "config path");
  options.addInteger("port", 3000, "demo listen port");
  if (Status err = options.parse(args.subspan(optionsFrom))) return err;
  if (!options.rest().empty()) return Error("unexpected arguments");

  call.token = options.text("token");
  call.name = options.text("name");
  call.endpoint = options.text("endpoint");
  call.configPath = options.text("config");
  call.port = options.integer("port");

  auto config = loadConfig(call.configPath);
  if (!config) return config.error();
  if (!call.token.empty()) config->Token = call.token;

  return runCommand(std::move(*config), std::move(call));
}

Status mainRun(int argc, const char* const argv[]) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return mainRun(std::span<const std::string>(args));
}

}  // namespace vexlin
