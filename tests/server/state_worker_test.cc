// The state file's own thread: writes handed to it from the event loop are all done, in order,
// when it ends, and what another process commits reaches the event loop's thread.
#include "state_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "server.h"
#include "state.h"
#include "support/subprocess.h"

namespace vexlin::server {
namespace {

using test::TempDir;
using ::testing::ElementsAre;

TEST(StateWorkerTest, QueuedWritesAreAllDoneInOrderWhenItEnds) {
  TempDir dir;
  std::string path = dir / "state.db";
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().message();
  std::string token = db->addToken("a@example.com").value();
  std::int64_t account = db->tokens().value()[0].accountId;
  asio::io_context loop;
  {
    StateWorker worker(std::move(*db), loop.get_executor());
    for (int i = 0; i < 50; ++i) {
      StoredName name{"n" + std::to_string(i),
                      account,
                      "",
                      static_cast<std::uint16_t>(20000 + i),
                      std::nullopt,
                      100};
      worker.post([name](StateDb& d) { return d.saveName(name); });
      worker.post(
          [name](StateDb& d) { return d.touchName(name.name, 200 + name.tcpPort.value()); });
    }
    worker.post([](StateDb& d) { return d.deleteName("n0"); });
  }
  auto names = StateDb::open(path).value().names().value();
  ASSERT_EQ(49u, names.size());
  for (const StoredName& n : names) EXPECT_EQ(200 + n.tcpPort.value(), n.lastUsed) << n.name;
}

TEST(StateWorkerTest, AnotherProcessesRevocationAndReleaseReachTheLoopThread) {
  TempDir dir;
  std::string path = dir / "state.db";
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().message();
  db->addToken("a@example.com").value();
  db->addToken("b@example.com").value();
  std::int64_t account = db->tokens().value()[0].accountId;
  ASSERT_FALSE(db->saveName({"web", account, "", 20001, std::nullopt, 100}));
  ASSERT_FALSE(db->saveName({"dns", account, "", std::nullopt, 20002, 100}));

  asio::io_context loop;
  StateWorker worker(std::move(*db), loop.get_executor());
  // The two commits may arrive as one change or two; the last one holds every token.
  std::vector<StoredToken> tokens;
  std::vector<std::string> released;
  std::thread::id loopThread = std::this_thread::get_id();
  bool onLoop = true;
  worker.watch(std::chrono::milliseconds(5), [&](StateChange change) {
    onLoop = onLoop && std::this_thread::get_id() == loopThread;
    tokens = std::move(change.tokens);
    released.insert(released.end(), change.releasedNames.begin(), change.releasedNames.end());
    if (!released.empty()) loop.stop();
  });
  {
    // What `token revoke` and `name release` do from another process: another connection.
    auto other = StateDb::open(path).value();
    ASSERT_EQ(1u, other.revoke("b@example.com").value());
    ASSERT_TRUE(other.releaseName("dns").value());
  }
  auto work = asio::make_work_guard(loop);
  loop.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(onLoop);
  std::vector<std::string> revoked;
  for (const StoredToken& t : tokens)
    if (t.revoked != 0) revoked.push_back(t.email);
  EXPECT_THAT(revoked, ElementsAre("b@example.com"));
  EXPECT_THAT(released, ElementsAre("dns"));
}

// A tunnel of the name opened just as the operator released it: the server's save of the name
// was queued behind the release. The release still holds, in memory and in the file.
TEST(StateWorkerTest, ANameReleasedWhileTheServersSaveOfItWasQueuedStaysReleased) {
  TempDir dir;
  std::string path = dir / "state.db";
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().message();
  db->addToken("a@example.com").value();
  std::int64_t account = db->tokens().value()[0].accountId;
  StoredName keep{"keep", account, "", 20001, std::nullopt, 100};
  ASSERT_FALSE(db->saveName(keep));
  auto stored = db->names().value();

  asio::io_context loop;
  {
    StateWorker worker(std::move(*db), loop.get_executor());
    Server server(loop.get_executor(), Options{}, TokenTable{}, worker);
    server.names.load(stored, server.tcpPorts, server.udpPorts);
    worker.watch(std::chrono::milliseconds(5), [&](StateChange change) {
      bool released = !change.releasedNames.empty();
      server.apply(std::move(change));
      if (released) loop.stop();
    });
    ASSERT_TRUE(StateDb::open(path).value().releaseName("keep").value());
    worker.post([keep](StateDb& d) { return d.saveName(keep); });
    auto work = asio::make_work_guard(loop);
    loop.run_for(std::chrono::seconds(20));
    EXPECT_FALSE(server.names.find("keep"));
  }
  EXPECT_TRUE(StateDb::open(path).value().names().value().empty());
}

}  // namespace
}  // namespace vexlin::server
