// The share and the tunnels of `vexlin files` run on one event loop. A file read that blocks (a
// slow disk, a network file system) must hold one of the share's workers, never that loop: the
// tunnel's streams keep relaying while the read waits.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "local/http_server.h"
#include "loopback_http.h"
#include "tunnel/bridge_fixture.h"

namespace vexlin::test {
namespace {

class BlockedReadTest : public BridgeTest {};

TEST_F(BlockedReadTest, ATunnelOnTheSameLoopRelaysWhileAFileReadIsBlocked) {
  std::string fifo = ::testing::TempDir() + "vexlin-blocked-" + std::to_string(::getpid());
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::promise<void> reading;
  // The share's file work runs as this handler does (handlerBlocks); its read waits on a FIFO
  // that nobody writes until the test says so.
  auto share = std::make_unique<HttpServer>(
      [&fifo, &reading](const HttpRequest&) {
        reading.set_value();
        std::ifstream file(fifo);
        std::string line;
        std::getline(file, line);
        HttpResponse response;
        response.body.push_back({.bytes = line});
        return response;
      },
      HttpServerOptions{.handlerBlocks = true});
  std::uint16_t port = 0;
  std::future<Status> served;
  loop_.call([&] {
    auto listener = listenTcp(loop_.executor(), "127.0.0.1", 0);
    if (!listener) return;
    port = listener->local_endpoint().port();
    served = loop_.start(share->serve(scope_, std::move(*listener)));
  });
  ASSERT_NE(0, port);

  Client visitor(port);
  visitor.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(std::future_status::ready,
            reading.get_future().wait_for(std::chrono::seconds(30)));  // the read is waiting

  // A tcp stream of a tunnel, bridged on the same loop, relays both ways meanwhile. Were the
  // loop held by the read, `on` would not return and the test would fail.
  TcpTarget& service = tcpTarget();
  auto bridged = startBridge("tcp", std::to_string(service.port()));
  auto data = server_.nextData();
  ASSERT_TRUE(data);
  auto peer = accept(service);
  for (std::string round : {"one", "two", "three"}) {
    ASSERT_TRUE(data->sendBinary("to " + round));
    EXPECT_EQ(on(peer->readExactly(3 + round.size())), "to " + round);
    on(peer->write("from " + round));
    auto message = data->readMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "from " + round);
  }

  {
    std::ofstream writer(fifo);
    writer << "read at last\n";
  }
  EXPECT_EQ("read at last", visitor.read().body());

  cancel();
  finish(std::move(bridged));
  EXPECT_FALSE(get(std::move(served)));
  loop_.call([&] { share.reset(); });
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace vexlin::test
