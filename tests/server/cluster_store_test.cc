// The nodes of a cluster in a shared PostgreSQL database: leases that hold while renewed and lapse
// when not, tunnel names claimed by one node at a time (taken over only from a node whose lease
// lapsed), and names given up when a tunnel ends or its node stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "state/pg_store.h"
#include "support/postgres_instance.h"

namespace vexlin::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ClusterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    postgres_ = test::PostgresInstance::shared(&why);
    if (!postgres_) GTEST_SKIP() << why;
    database_ = postgres_->createDatabase();
    first_ = open();
    ASSERT_TRUE(first_->addToken("a@example.com"));
    account_ = first_->tokens().value().at(0).accountId;
  }

  std::unique_ptr<PgStore> open() const {
    auto store = PgStore::open(postgres_->uri(database_));
    EXPECT_TRUE(store) << store.error().message();
    return std::move(store).value();
  }

  LiveClaim tunnel(const std::string& name, std::optional<std::uint16_t> tcpPort = {}) const {
    return LiveClaim{name, account_, tcpPort ? "tcp" : "http", tcpPort, std::nullopt};
  }

  test::PostgresInstance* postgres_ = nullptr;
  std::string database_;
  std::unique_ptr<PgStore> first_;
  std::int64_t account_ = 0;
};

TEST_F(ClusterStoreTest, ALeaseHoldsWhileRenewedAndItsNamesPassOnOnceItLapsed) {
  constexpr auto kLease = 600ms;
  PgStore& a = *first_;
  auto b = open();
  ASSERT_TRUE(a.takeLease("a", "10.0.0.1:7080", kLease).value());
  // A second server given the same id is refused while the first one's lease holds.
  EXPECT_FALSE(b->takeLease("a", "10.0.0.9:7080", kLease).value());
  ASSERT_TRUE(b->takeLease("b", "10.0.0.2:7080", 60s).value());

  EXPECT_EQ("a", a.claimLive(tunnel("web"), "a").value());
  EXPECT_EQ("a", b->claimLive(tunnel("web"), "b").value());
  // Renewed every third of the lease, for longer than one lease: the name stays a's.
  auto renewed = Clock::now();
  for (auto end = Clock::now() + 2 * kLease; Clock::now() < end;) {
    std::this_thread::sleep_for(kLease / 3);
    renewed = Clock::now();
    ASSERT_TRUE(a.renewLease("a", "10.0.0.1:7080", kLease).value());
    EXPECT_EQ("a", b->claimLive(tunnel("web"), "b").value());
  }
  // No more renewals: b takes the name over once a's lease lapsed, and not before.
  std::string holder;
  auto deadline = Clock::now() + 10s;
  while ((holder = b->claimLive(tunnel("web"), "b").value()) == "a" && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ("b", holder);
  EXPECT_GE(Clock::now() - renewed, kLease - 50ms);
  // a learns that it lost its lease; started again it takes one, but the name stays b's.
  EXPECT_FALSE(a.renewLease("a", "10.0.0.1:7080", kLease).value());
  ASSERT_TRUE(a.takeLease("a", "10.0.0.1:7080", kLease).value());
  EXPECT_EQ("b", a.claimLive(tunnel("web"), "a").value());
  // A node whose row was removed (revoked by hand) holds no lease either.
  postgres_->execute(database_, "DELETE FROM nodes WHERE id = 'b'");
  EXPECT_FALSE(b->renewLease("b", "10.0.0.2:7080", 60s).value());
}

// What a node learns of the holder of a name it could not claim: where to reach it, and how long
// its lease has yet to run (none once it lapsed; no address for a node without a row).
TEST_F(ClusterStoreTest, ANodesLeaseTellsItsAddressAndWhatIsLeftOfIt) {
  ASSERT_TRUE(first_->takeLease("a", "10.0.0.1:7080", 60s).value());
  ASSERT_TRUE(first_->takeLease("z", "10.0.0.3:7080", 100ms).value());
  NodeLease held = first_->nodeLease("a").value();
  EXPECT_EQ("10.0.0.1:7080", held.address);
  EXPECT_GT(held.left, 50s);
  EXPECT_LE(held.left, 60s);
  auto deadline = Clock::now() + 10s;
  NodeLease lapsed;
  while ((lapsed = first_->nodeLease("z").value()).left > 0ms && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ("10.0.0.3:7080", lapsed.address);
  EXPECT_EQ(0ms, lapsed.left);
  EXPECT_EQ("", first_->nodeLease("nowhere").value().address);
}

TEST_F(ClusterStoreTest, OfConcurrentClaimsOfOneNameExactlyOneWins) {
  constexpr int kNodes = 20;
  std::vector<std::unique_ptr<PgStore>> stores;
  for (int i = 0; i < kNodes; ++i) {
    stores.push_back(open());
    ASSERT_TRUE(stores.back()->takeLease("n" + std::to_string(i), "127.0.0.1:1", 60s).value());
  }
  std::vector<std::string> holders(kNodes);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kNodes; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kNodes) std::this_thread::yield();
      auto holder = stores[i]->claimLive(tunnel("web"), "n" + std::to_string(i));
      holders[i] = holder ? *holder : "error: " + holder.error().message();
    });
  }
  for (std::thread& t : threads) t.join();
  int won = 0;
  for (int i = 0; i < kNodes; ++i) won += holders[i] == "n" + std::to_string(i) ? 1 : 0;
  EXPECT_EQ(1, won);
  EXPECT_THAT(holders, ::testing::Each(holders[0]));
}

TEST_F(ClusterStoreTest, NamesAreGivenUpByTheirHolderOnlyAndPortsAreHeldOnce) {
  PgStore& a = *first_;
  auto b = open();
  ASSERT_TRUE(a.takeLease("a", "10.0.0.1:7080", 60s).value());
  ASSERT_TRUE(b->takeLease("b", "10.0.0.2:7080", 60s).value());
  EXPECT_EQ("a", a.claimLive(tunnel("web"), "a").value());
  EXPECT_EQ("a", a.claimLive(tunnel("web"), "a").value());  // claimed again by its holder
  EXPECT_EQ("a", a.claimLive(tunnel("db", 20001), "a").value());
  // The port of a's live tcp tunnel is not b's to take under another name.
  auto taken = b->claimLive(tunnel("db2", 20001), "b");
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), ::testing::HasSubstr("duplicate key"));
  auto badType = b->claimLive(LiveClaim{"odd", account_, "ftp", {}, {}}, "b");
  EXPECT_FALSE(badType);

  // b can't give up a's name; a can.
  EXPECT_FALSE(b->releaseLive("web", "b"));
  EXPECT_EQ("a", b->claimLive(tunnel("web"), "b").value());
  EXPECT_FALSE(a.releaseLive("web", "a"));
  EXPECT_EQ("b", b->claimLive(tunnel("web"), "b").value());
  // A node that stops gives up all its names, and no other node's.
  EXPECT_EQ("b", b->claimLive(tunnel("api"), "b").value());
  EXPECT_FALSE(b->releaseAllLive("b"));
  EXPECT_EQ("a", a.claimLive(tunnel("web"), "a").value());
  EXPECT_EQ("a", a.claimLive(tunnel("api"), "a").value());
  EXPECT_EQ("a", b->claimLive(tunnel("db", 20001), "b").value());
  // Its lease given up too, its id is free at once for its next start.
  EXPECT_FALSE(b->takeLease("b", "10.0.0.2:7080", 60s).value());
  EXPECT_FALSE(b->dropLease("b"));
  EXPECT_TRUE(b->takeLease("b", "10.0.0.2:7080", 60s).value());
  // Leases and claims are no news for the other connections' tokens and releases.
  auto mark = b->changeMark().value();
  ASSERT_TRUE(a.renewLease("a", "10.0.0.1:7080", 60s).value());
  EXPECT_EQ("a", a.claimLive(tunnel("www"), "a").value());
  EXPECT_EQ(mark, b->changeMark().value());
}

// A port held under another name by a node whose lease lapsed goes to the claim that asks for
// it; under a live lease it stays put.
TEST_F(ClusterStoreTest, APortOfALapsedNodeIsTakenOverUnderAnotherName) {
  PgStore& a = *first_;
  auto b = open();
  ASSERT_TRUE(a.takeLease("a", "10.0.0.1:7080", 60s).value());
  ASSERT_TRUE(b->takeLease("b", "10.0.0.2:7080", 60s).value());
  EXPECT_EQ("a", a.claimLive(tunnel("old", 20005), "a").value());
  EXPECT_FALSE(b->claimLive(tunnel("new", 20005), "b"));
  postgres_->execute(database_,
                     "UPDATE nodes SET lease_until = now() - interval '1 second' "
                     "WHERE id = 'a'");
  EXPECT_EQ("b", b->claimLive(tunnel("new", 20005), "b").value());
  // The lapsed node's row of that port is gone; its other names wait for their own claims.
  EXPECT_EQ("b", b->claimLive(tunnel("old"), "b").value());
}

// A connection that listens hears of every claim and release, and reads the route it names: the
// node and where that node is reached.
TEST_F(ClusterStoreTest, ListenersHearOfEveryClaimAndRelease) {
  PgStore& a = *first_;
  auto listener = open();
  ASSERT_FALSE(listener->listenForRoutes());
  ASSERT_TRUE(a.takeLease("a", "10.0.0.1:7080", 60s).value());
  // Collects what comes until `payload` does.
  auto heard = [&listener](const std::string& payload) {
    std::vector<std::string> all;
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      auto news = listener->routeChanges(100ms);
      EXPECT_TRUE(news) << news.error().message();
      if (!news) break;
      all.insert(all.end(), news->begin(), news->end());
      if (std::find(all.begin(), all.end(), payload) != all.end()) break;
    }
    return all;
  };
  EXPECT_EQ("a", a.claimLive(tunnel("web", 20007), "a").value());
  EXPECT_THAT(heard("web"), ::testing::ElementsAre("web"));
  auto routes = listener->liveRoutes("web").value();
  ASSERT_EQ(1u, routes.size());
  EXPECT_EQ("a", routes[0].node);
  EXPECT_EQ("10.0.0.1:7080", routes[0].address);
  EXPECT_EQ(std::optional<std::uint16_t>(20007), routes[0].tunnel.tcpPort);
  EXPECT_EQ(account_, routes[0].tunnel.accountId);

  ASSERT_FALSE(a.releaseLive("web", "a"));
  EXPECT_THAT(heard("web"), ::testing::ElementsAre("web"));
  EXPECT_TRUE(listener->liveRoutes("web").value().empty());
  EXPECT_EQ("a", a.claimLive(tunnel("api"), "a").value());
  EXPECT_EQ("a", a.claimLive(tunnel("www"), "a").value());
  ASSERT_FALSE(a.releaseAllLive("a"));
  EXPECT_THAT(heard("*"), ::testing::ElementsAre("api", "www", "*"));
  EXPECT_TRUE(listener->liveRoutes().value().empty());
}

// A database of the previous schema gets the tables of the nodes when the server opens it.
TEST_F(ClusterStoreTest, TheStepToTheClusterTablesMigratesAnOlderStore) {
  first_.reset();
  postgres_->execute(database_,
                     "DROP TABLE live_tunnels, nodes; ALTER TABLE names DROP COLUMN policy_allow, "
                     "DROP COLUMN policy_deny, DROP COLUMN policy_basic_auth, "
                     "DROP COLUMN policy_proxy_protocol; ALTER TABLE accounts DROP COLUMN rate; "
                     "UPDATE schema_version SET version = 1");
  auto store = open();
  EXPECT_FALSE(store->accounts().value().at(0).rate);  // the later steps ran too
  ASSERT_TRUE(store->takeLease("a", "10.0.0.1:7080", 60s).value());
  EXPECT_EQ("a", store->claimLive(tunnel("web"), "a").value());
}

}  // namespace
}  // namespace vexlin::server
