#include "local/share.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/worker_pool.h"
#include "local/http_server.h"
#include "local/paths.h"
#include "local/static_files.h"
#include "tunnel/run.h"

namespace vexlin {
namespace {

// dir made absolute against the working directory and cleaned lexically.
Result<std::string> absolutePath(const std::string& dir) {
  if (dir.starts_with('/')) return cleanPath(dir);
  std::vector<char> cwd(4096);
  while (!::getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) return fail(std::string("getwd: ") + std::strerror(errno));
    cwd.resize(cwd.size() * 2);
  }
  return cleanPath(std::string(cwd.data()) + "/" + dir);
}

// What the share's handlers need, found on a worker when it starts.
struct Root {
  std::string path;  // absolute and cleaned
  RootMount mount;
  const ContentTypes* types = nullptr;
};

// The shared root, absolute and cleaned, once it is known to be a directory.
Result<std::string> checkRoot(const std::string& dir) {
  requireOffLoop("stat");
  auto root = absolutePath(dir);
  if (!root) return root;
  struct stat attributes {};
  if (::stat(root->c_str(), &attributes) != 0) {
    return fail("stat " + *root + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(attributes.st_mode)) return fail("target must be a directory");
  return root;
}

Task<void> serveShare(std::shared_ptr<HttpServer> server, Scope scope,
                      asio::ip::tcp::acceptor listener) {
  // The serving task's own end comes after the server is closed and is of no interest.
  co_await server->serve(std::move(scope), std::move(listener));
}

}  // namespace

Task<Status> shareDirectory(Scope scope, std::shared_ptr<const Config> config, std::string dir,
                            std::string name, std::string endpoint,
                            std::shared_ptr<StreamInspector> inspector, StreamLoops* loops) {
  if (dir.empty()) co_return Error("directory required");
  auto check = [dir]() -> Result<Root> {
    auto path = checkRoot(dir);
    if (!path) return std::unexpected(path.error());
    // The system's table of types is read here, so that no request waits for it.
    return Root{*path, rootMountOf(*path), &ContentTypes::system()};
  };
  auto root = co_await offload(std::move(check));
  if (!root) co_return root.error();

  auto executor = co_await asio::this_coro::executor;
  auto listener = listenTcp(executor, "127.0.0.1", 0);
  if (!listener) co_return listener.error();
  std::string target = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());

  // The handler reads nothing but the shared root, afresh for every request, on the worker pool;
  // a small file whose name and pages the kernel holds is answered on the loop without waiting.
  auto server = std::make_shared<HttpServer>(
      [root = *root](const HttpRequest& request) {
        return serveStatic(root.path, request, *root.types);
      },
      HttpServerOptions{.handlerBlocks = true,
                        .answerWithoutWaiting = [root = *root](const HttpRequest& request) {
                          return serveSmallFileWithoutWaiting(root.path, root.mount, request,
                                                              *root.types);
                        }});
  spawn(executor, serveShare(server, scope, std::move(*listener)));
  struct CloseServer {
    std::shared_ptr<HttpServer> server;
    ~CloseServer() { server->close(); }
  } closeServer{server};

  writeOut("Sharing directory: " + root->path + "\n");
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  Tunnel tunnel{.Type = "http",
                .Target = std::move(target),
                .Name = std::move(name),
                .Endpoint = std::move(endpoint)};
  co_return co_await run(std::move(scope), std::move(config), std::move(tunnel),
                         std::move(inspector), loops);
}

}  // namespace vexlin
