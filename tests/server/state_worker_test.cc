// The store's own thread: writes handed to it from the event loop are all done, in order, when it
// ends, what another process commits reaches the event loop's thread (on either store), and a
// file that takes no more writes fails them without losing what it holds.
#include "state/state_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "server.h"
#include "state/state.h"
#include "store_fixture.h"
#include "support/subprocess.h"

namespace vexlin::server {
namespace {

using test::TempDir;
using ::testing::ElementsAre;

// The connection that SQLite opens next, caught as it opens it: a page limit is a setting of one
// connection, so the test sets it on the state's own.
sqlite3* gCaughtConnection = nullptr;

int catchConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  gCaughtConnection = db;
  return SQLITE_OK;
}

Result<StateDb> openCatchingConnection(const std::string& path, sqlite3** connection) {
  // void (*)() is how SQLite takes every entry point, whatever its own type.
  auto entry = reinterpret_cast<void (*)()>(catchConnection);
  gCaughtConnection = nullptr;
  sqlite3_auto_extension(entry);
  auto db = StateDb::open(path);
  sqlite3_cancel_auto_extension(entry);
  *connection = gCaughtConnection;
  return db;
}

Task<void> writeAndKeepOutcome(StateWorker* worker, std::function<Status(Store&)> write,
                               std::optional<Status>* outcome) {
  *outcome = co_await worker->write(std::move(write));
}

// A write as the server's reservation of a name makes it: awaited on the loop.
Status awaitWrite(asio::io_context& loop, StateWorker& worker,
                  std::function<Status(Store&)> write) {
  std::optional<Status> outcome;
  spawn(loop, writeAndKeepOutcome(&worker, std::move(write), &outcome));
  loop.restart();
  loop.run();
  if (!outcome) return Error("the write's outcome never came back");
  return *outcome;
}

std::vector<std::string> namesIn(const std::string& path) {
  std::vector<StoredName> names = StateDb::open(path).value().names().value();
  std::vector<std::string> out;
  for (const StoredName& n : names) out.push_back(n.name);
  return out;
}

class StateWorkerTest : public StoreTest {};

std::vector<std::string> namesOf(Store& store) {
  std::vector<StoredName> names = store.names().value();
  std::vector<std::string> out;
  for (const StoredName& n : names) out.push_back(n.name);
  return out;
}

TEST_P(StateWorkerTest, QueuedWritesAreAllDoneInOrderWhenItEnds) {
  auto db = open();
  std::string token = db->addToken("a@example.com").value();
  std::int64_t account = db->tokens().value()[0].accountId;
  asio::io_context loop;
  {
    StateWorker worker(std::move(db), loop.get_executor());
    for (int i = 0; i < 50; ++i) {
      StoredName name{"n" + std::to_string(i),
                      account,
                      "",
                      static_cast<std::uint16_t>(20000 + i),
                      std::nullopt,
                      100};
      worker.post([name](Store& d) { return d.saveName(name); });
      worker.post([name](Store& d) { return d.touchName(name.name, 200 + name.tcpPort.value()); });
    }
    worker.post([](Store& d) { return d.deleteName("n0"); });
  }
  auto names = open()->names().value();
  ASSERT_EQ(49u, names.size());
  for (const StoredName& n : names) EXPECT_EQ(200 + n.tcpPort.value(), n.lastUsed) << n.name;
}

TEST_P(StateWorkerTest, AnotherProcessesRevocationReleaseAndRateReachTheLoopThread) {
  auto db = open();
  db->addToken("a@example.com").value();
  db->addToken("b@example.com").value();
  std::int64_t account = db->tokens().value()[0].accountId;
  ASSERT_FALSE(db->saveName({"web", account, "", 20001, std::nullopt, 100}));
  ASSERT_FALSE(db->saveName({"dns", account, "", std::nullopt, 20002, 100}));

  asio::io_context loop;
  StateWorker worker(std::move(db), loop.get_executor());
  // The two commits may arrive as one change or two; the last one holds every token.
  std::vector<StoredToken> tokens;
  std::vector<StoredAccount> accounts;
  std::vector<std::string> released;
  std::thread::id loopThread = std::this_thread::get_id();
  bool onLoop = true;
  worker.watch(std::chrono::milliseconds(5), [&](StateChange change) {
    onLoop = onLoop && std::this_thread::get_id() == loopThread;
    tokens = std::move(change.tokens);
    accounts = std::move(change.accounts);
    released.insert(released.end(), change.releasedNames.begin(), change.releasedNames.end());
    if (!released.empty()) loop.stop();
  });
  {
    // What `token revoke` and `name release` do from another process: another connection.
    auto other = open();
    ASSERT_EQ(1u, other->revoke("b@example.com").value());
    ASSERT_TRUE(other->setAccountRate("a@example.com", 5000).value());
    ASSERT_TRUE(other->releaseName("dns").value());
  }
  auto work = asio::make_work_guard(loop);
  loop.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(onLoop);
  std::vector<std::string> revoked;
  for (const StoredToken& t : tokens)
    if (t.revoked != 0) revoked.push_back(t.email);
  EXPECT_THAT(revoked, ElementsAre("b@example.com"));
  EXPECT_THAT(released, ElementsAre("dns"));
  std::vector<std::string> rates;
  for (const StoredAccount& a : accounts)
    rates.push_back(a.email + " " + (a.rate ? std::to_string(*a.rate) : "default"));
  EXPECT_THAT(rates, ElementsAre("a@example.com 5000", "b@example.com default"));
}

// A tunnel of the name opened just as the operator released it: the server's save of the name
// was queued behind the release. The release still holds, in memory and in the file.
TEST_P(StateWorkerTest, ANameReleasedWhileTheServersSaveOfItWasQueuedStaysReleased) {
  auto db = open();
  db->addToken("a@example.com").value();
  std::int64_t account = db->tokens().value()[0].accountId;
  StoredName keep{"keep", account, "", 20001, std::nullopt, 100};
  ASSERT_FALSE(db->saveName(keep));
  auto stored = db->names().value();

  asio::io_context loop;
  {
    StateWorker worker(std::move(db), loop.get_executor());
    Server server(loop.get_executor(), Options{}, TokenTable{}, worker);
    server.names.load(stored, server.tcpPorts, server.udpPorts);
    worker.watch(std::chrono::milliseconds(5), [&](StateChange change) {
      bool released = !change.releasedNames.empty();
      server.apply(std::move(change));
      if (released) loop.stop();
    });
    ASSERT_TRUE(open()->releaseName("keep").value());
    worker.post([keep](Store& d) { return d.saveName(keep); });
    auto work = asio::make_work_guard(loop);
    loop.run_for(std::chrono::seconds(20));
    EXPECT_FALSE(server.names.find("keep"));
  }
  EXPECT_TRUE(namesOf(*open()).empty());
}

// The state file takes no more pages, as on a full disk (its page limit is lowered to the pages
// it has; the names fill what room is left in them). A save fails with an error value that comes
// back to the awaiting task, the names saved before stay in the file, and once there is room
// again the next save works. Each run of failures is logged once, and its end once.
TEST(StateWorkerFileTest, AFullStateFileFailsSavesAndLogsEachRunOfFailuresOnce) {
  TempDir dir;
  std::string path = dir / "state.db";
  sqlite3* connection = nullptr;
  auto db = openCatchingConnection(path, &connection);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_NE(nullptr, connection);
  db->addToken("a@example.com").value();
  std::int64_t account = db->tokens().value()[0].accountId;
  // Set between writes, while the state's thread is idle (the connection is serialized).
  auto limitPages = [connection](std::int64_t pages) {
    std::string sql = "PRAGMA max_page_count = " + std::to_string(pages);
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr);
  };
  // Long names, so that a page holds few of them.
  auto nameOf = [](int i) { return "name-" + std::to_string(i) + "-" + std::string(48, 'x'); };
  auto saveName = [account, nameOf](int i) {
    StoredName name{nameOf(i),    account, "", static_cast<std::uint16_t>(20000 + i),
                    std::nullopt, 100};
    return [name](Store& d) { return d.saveName(name); };
  };

  asio::io_context loop;
  std::vector<std::string> saved;
  int next = 0;
  // In a function of its own, so that a failed assertion still ends the capture of its log.
  ::testing::internal::CaptureStderr();
  [&] {
    StateWorker worker(std::make_unique<StateDb>(std::move(*db)), loop.get_executor());
    for (int run = 1; run <= 2; ++run) {
      ASSERT_EQ(SQLITE_OK, limitPages(1));  // a limit below the file's size stops at its size
      Status full;
      for (int start = next; next < start + 1000; ++next) {
        full = awaitWrite(loop, worker, saveName(next));
        if (full) break;
        saved.push_back(nameOf(next));
      }
      ASSERT_TRUE(full) << "the file took 1000 names";
      EXPECT_EQ("state file " + path + ": query: database or disk is full", full->message());
      if (run == 1) {
        EXPECT_FALSE(saved.empty());
      }
      // It stays full for the next name; another connection reads every name saved before, and
      // nothing of the refused ones.
      EXPECT_TRUE(awaitWrite(loop, worker, saveName(next + 1)));
      std::sort(saved.begin(), saved.end());
      EXPECT_EQ(saved, namesIn(path)) << "run " << run;

      ASSERT_EQ(SQLITE_OK, limitPages(1'000'000));
      EXPECT_FALSE(awaitWrite(loop, worker, saveName(next)));
      saved.push_back(nameOf(next++));
    }
  }();
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, namesIn(path));
  // Each line without its time of day.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(log.substr(at + 9, end - at - 9));
  const std::string refused = "state file " + path +
                              ": query: database or disk is full (new names are refused until "
                              "the state file takes writes again)";
  const std::string writable = "state file writable again";
  EXPECT_THAT(lines, ElementsAre(refused, writable, refused, writable)) << log;
}

VEXLIN_STORE_TESTS(StateWorkerTest);

}  // namespace
}  // namespace vexlin::server
