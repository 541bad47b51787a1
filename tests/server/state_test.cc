// The stores on their own: schema and version, the import of the tokens file and which side
// wins, revocation by address or digest prefix, the record of released names and what another
// connection's writes show; each on the state file and on PostgreSQL.
#include "state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "state/names.h"
#include "store_fixture.h"
#include "support/subprocess.h"

namespace vexlin::server {
namespace {

using test::TempDir;
using ::testing::ElementsAre;

FileToken entry(const std::string& token, const std::string& email) {
  return FileToken{tokenDigest(token), email};
}

std::vector<std::string> valid(Store& db) {
  std::vector<std::string> out;
  auto tokens = db.tokens().value();
  for (const StoredToken& t : tokens)
    if (t.revoked == 0) out.push_back(t.email + " " + hexDigest(t.digest).substr(0, 6));
  return out;
}

std::string prefix(const std::string& token) { return hexDigest(tokenDigest(token)).substr(0, 6); }

TEST(StateDbTest, NewFileGetsTheSchemaAndItsVersionInWalMode) {
  TempDir dir;
  std::string path = dir / "sub/dir/state.db";
  ASSERT_TRUE(StateDb::open(path));
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &raw));
  auto pragma = [raw](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr);
    sqlite3_step(stmt);
    std::string value(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return value;
  };
  EXPECT_EQ(std::to_string(StateDb::kSchemaVersion), pragma("PRAGMA user_version"));
  EXPECT_EQ("wal", pragma("PRAGMA journal_mode"));
  sqlite3_close(raw);
  // Opening again changes nothing.
  auto again = StateDb::open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->tokens()->empty());
}

// A file of schema version 1 opens with its data: the step to version 2 adds nothing to a state
// file (the tables of a cluster are PostgreSQL's alone), the later ones add to it (the names'
// policies, the accounts' own rates, none set), and its version moves on.
TEST(StateDbTest, AFileOfTheFirstVersionOpensWithItsData) {
  TempDir dir;
  std::string path = dir / "state.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &raw));
    const std::string first = std::string(migrations()[0].sqlite) +
                              "INSERT INTO accounts(id, email) VALUES(1, 'a@example.com');"
                              "INSERT INTO tokens(digest, account_id, created) VALUES(x'00', 1, 1);"
                              "INSERT INTO names VALUES('web', 1, 20001, NULL, 1);"
                              "PRAGMA user_version=1;";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, first.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(raw);
  }
  auto version = [&path] {
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    int value = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return value;
  };
  ASSERT_EQ(1, version());
  auto again = StateDb::open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(1u, again->tokens().value().size());
  auto accounts = again->accounts();
  ASSERT_TRUE(accounts) << accounts.error().message();
  ASSERT_EQ(1u, accounts->size());
  EXPECT_FALSE((*accounts)[0].rate);
  EXPECT_EQ(StateDb::kSchemaVersion, version());
  auto policy = again->policyOf("web");
  ASSERT_TRUE(policy) << policy.error().message();
  ASSERT_TRUE(*policy);
  EXPECT_TRUE((*policy)->empty());
}

TEST_P(StoreTest, TokensFileImportAddsRemovesAndNeverRevivesARevokedToken) {
  auto db = open();
  std::string added = db->addToken("cli@example.com").value();

  auto first = db->importTokens(
      {entry("t1", "a@example.com"), entry("t2", "a@example.com"), entry("t3", "b@example.com")});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(3u, first->added);
  EXPECT_EQ(0u, first->removed);
  ASSERT_EQ(1u, db->revoke(prefix("t2")).value());

  // t3 left the file, t2 is still listed though revoked, t4 is new.
  auto second = db->importTokens(
      {entry("t1", "a@example.com"), entry("t2", "a@example.com"), entry("t4", "b@example.com")});
  ASSERT_TRUE(second);
  EXPECT_EQ(1u, second->added);
  EXPECT_EQ(1u, second->removed);
  EXPECT_EQ(1u, second->stillRevoked);
  EXPECT_EQ(
      (std::vector<std::string>{"cli@example.com " + prefix(added), "a@example.com " + prefix("t1"),
                                "b@example.com " + prefix("t4")}),
      valid(*db));
  // Two tokens of one address are one account.
  auto tokens = db->tokens().value();
  EXPECT_EQ(tokens[1].accountId, tokens[2].accountId);
  // An empty import (no file) would remove every file token; the token of `token add` stays.
  ASSERT_TRUE(db->importTokens({}));
  EXPECT_EQ(std::vector<std::string>{"cli@example.com " + prefix(added)}, valid(*db));
}

TEST_P(StoreTest, RevokeByAddressOrUnambiguousPrefix) {
  auto db = open();
  ASSERT_TRUE(db->importTokens(
      {entry("x1", "x@example.com"), entry("x2", "x@example.com"), entry("y1", "y@example.com")}));
  EXPECT_EQ(2u, db->revoke("x@example.com").value());
  EXPECT_EQ(0u, db->revoke("x@example.com").value());
  EXPECT_EQ(0u, db->revoke("nobody@example.com").value());
  // Every valid digest starts with one of 16 hex digits: some single digit is shared or not;
  // a prefix of the whole digest matches exactly one.
  EXPECT_EQ(1u, db->revoke(hexDigest(tokenDigest("y1"))).value());
  EXPECT_TRUE(valid(*db).empty());
}

TEST_P(StoreTest, AmbiguousPrefixIsRefused) {
  auto db = open();
  // Find two tokens whose digests share their first hex digit.
  std::vector<FileToken> entries;
  std::string first = "a0";
  entries.push_back(entry(first, "a@example.com"));
  for (int i = 1; entries.size() < 2; ++i) {
    std::string candidate = "a" + std::to_string(i);
    if (hexDigest(tokenDigest(candidate))[0] == hexDigest(tokenDigest(first))[0])
      entries.push_back(entry(candidate, "a@example.com"));
  }
  ASSERT_TRUE(db->importTokens(entries));
  auto refused = db->revoke(hexDigest(tokenDigest(first)).substr(0, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ("digest prefix " + hexDigest(tokenDigest(first)).substr(0, 1) +
                " matches 2 tokens; give more characters",
            refused.error().message());
  EXPECT_EQ(2u, valid(*db).size());
}

TEST_P(StoreTest, NamesAndReleases) {
  auto db = open();
  ASSERT_TRUE(db->importTokens({entry("t", "a@example.com")}));
  std::int64_t account = db->tokens().value()[0].accountId;
  ASSERT_FALSE(db->saveName({"web", account, "", 20001, std::nullopt, 100}));
  ASSERT_FALSE(db->saveName({"dns", account, "", std::nullopt, 20002, 200}));
  ASSERT_FALSE(db->touchName("web", 300));
  ASSERT_FALSE(db->touchName("never-saved", 300));  // no reservation is made by a touch
  auto names = db->names().value();
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ("dns", names[0].name);
  EXPECT_EQ(20002, names[0].udpPort);
  EXPECT_FALSE(names[0].tcpPort);
  EXPECT_EQ("web", names[1].name);
  EXPECT_EQ("a@example.com", names[1].email);
  EXPECT_EQ(300, names[1].lastUsed);

  std::int64_t before = db->lastReleaseId().value();
  EXPECT_TRUE(db->releaseName("web").value());
  EXPECT_FALSE(db->releaseName("web").value());
  auto releases = db->releasesAfter(before).value();
  ASSERT_EQ(1u, releases.size());
  EXPECT_EQ("web", releases[0].second);
  EXPECT_TRUE(db->releasesAfter(releases[0].first).value().empty());
  EXPECT_EQ(1u, db->names().value().size());
}

// A server notices the token and name commands by the store's change mark: it moves for another
// connection's commit, even one followed by a write of its own, and never for its own writes.
TEST_P(StoreTest, ChangeMarkMovesForAnotherConnectionsWritesOnly) {
  auto server = open();
  auto command = open();
  std::int64_t mark = server->changeMark().value();
  std::string token = server->addToken("a@example.com").value();
  std::int64_t account = server->tokens().value()[0].accountId;
  ASSERT_FALSE(server->saveName({"web", account, "", 20001, std::nullopt, 100}));
  ASSERT_FALSE(server->touchName("web", 200));
  EXPECT_EQ(mark, server->changeMark().value());

  ASSERT_EQ(1u, command->revoke("a@example.com").value());
  ASSERT_FALSE(server->touchName("web", 300));
  std::int64_t seen = server->changeMark().value();
  EXPECT_NE(mark, seen);
  EXPECT_EQ(seen, server->changeMark().value());
  // What the other connection changed is what the server reads then.
  EXPECT_NE(0, server->tokens().value()[0].revoked);

  ASSERT_TRUE(command->releaseName("web").value());
  EXPECT_NE(seen, server->changeMark().value());
}

// A policy lives in the name's reservation: set, read back whole, listed when not empty, seen by
// another connection as a change, and gone with the reservation.
TEST_P(StoreTest, APolicyGoesWithItsName) {
  auto server = open();
  auto command = open();
  ASSERT_TRUE(server->importTokens({entry("t", "a@example.com")}));
  std::int64_t account = server->tokens().value()[0].accountId;
  ASSERT_FALSE(server->saveName({"web", account, "", 20001, std::nullopt, 100}));
  ASSERT_FALSE(server->saveName({"dns", account, "", std::nullopt, 20002, 100}));
  EXPECT_TRUE(server->policyOf("web").value().value().empty());
  EXPECT_FALSE(server->policyOf("never").value());
  EXPECT_TRUE(server->policies().value().empty());

  NamePolicy policy{
      .allow = {parseAddressRange("10.0.0.0/8").value(), parseAddressRange("::1").value()},
      .deny = {parseAddressRange("10.1.0.0/16").value()},
      .basicAuth = {{"alice", "$2b$05$PpR52L7PXw0jZEohBB9djuXd5i4Q1dx8zX5sfSVxt6S0dC9y083ca"}},
      .proxyProtocol = ProxyVersion::v2};
  std::int64_t mark = server->changeMark().value();
  ASSERT_TRUE(command->setPolicy("web", policy).value());
  EXPECT_FALSE(command->setPolicy("never", policy).value());  // no reservation is made
  EXPECT_NE(mark, server->changeMark().value());
  EXPECT_TRUE(policy == server->policyOf("web").value().value());
  auto listed = server->policies().value();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("web", listed[0].first);
  EXPECT_TRUE(policy == listed[0].second);
  // A save of the reservation (its port, its time of use) leaves the policy alone.
  ASSERT_FALSE(server->saveName({"web", account, "", 20001, std::nullopt, 500}));
  EXPECT_TRUE(policy == server->policyOf("web").value().value());

  ASSERT_TRUE(command->releaseName("web").value());
  ASSERT_FALSE(server->saveName({"web", account, "", 20001, std::nullopt, 600}));
  EXPECT_TRUE(server->policyOf("web").value().value().empty());
  EXPECT_TRUE(server->policies().value().empty());
}

// `account set` on one connection, as the command does it, is what the server's connection reads
// once its change mark has moved; an unknown address changes nothing.
TEST_P(StoreTest, AnAccountsOwnRateIsSetUnlimitedAndBackToTheDefault) {
  auto server = open();
  auto command = open();
  server->addToken("b@example.com").value();
  server->addToken("a@example.com").value();
  auto rates = [&server] {
    std::vector<std::string> out;
    std::vector<StoredAccount> accounts = server->accounts().value();
    for (const StoredAccount& a : accounts)
      out.push_back(a.email + " " + (a.rate ? std::to_string(*a.rate) : "default"));
    return out;
  };
  EXPECT_THAT(rates(), ElementsAre("a@example.com default", "b@example.com default"));
  struct Step {
    std::optional<std::int64_t> rate;
    const char* shown;
  } steps[] = {{10485760, "a@example.com 10485760"},
               {0, "a@example.com 0"},
               {std::nullopt, "a@example.com default"}};
  for (const Step& step : steps) {
    std::int64_t mark = server->changeMark().value();
    ASSERT_TRUE(command->setAccountRate("a@example.com", step.rate).value());
    EXPECT_NE(mark, server->changeMark().value()) << step.shown;
    EXPECT_THAT(rates(), ElementsAre(step.shown, "b@example.com default"));
  }
  std::int64_t mark = server->changeMark().value();
  EXPECT_FALSE(command->setAccountRate("c@example.com", 1000).value());
  EXPECT_EQ(mark, server->changeMark().value());
  EXPECT_EQ(2u, server->accounts().value().size());
}

// The schema is made once: a store opened again keeps what it holds.
TEST_P(StoreTest, OpenedAgainKeepsItsData) {
  open()->addToken("a@example.com").value();
  auto again = open();
  ASSERT_EQ(1u, again->tokens().value().size());
  EXPECT_EQ("a@example.com", again->tokens().value()[0].email);
}

TEST(PgUriTest, ShownWithoutItsPassword) {
  struct Case {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://vexlin:s3cret@db.example.com:5433/state",
       "postgresql://vexlin@db.example.com:5433/state"},
      {"postgresql://vexlin@db/state?password=s3cret&sslmode=require",
       "postgresql://vexlin@db/state?sslmode=require"},
      {"postgres://u:p%40ss@[::1]/d?password=x", "postgres://u@[::1]/d"},
      {"postgresql:///state?host=/run/postgresql", "postgresql:///state?host=/run/postgresql"},
      {"postgresql://db/state?user=a:b@c", "postgresql://db/state?user=a:b@c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, redactedUri(c.uri)) << c.uri;
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    postgres_ = test::PostgresInstance::shared(&why);
    if (!postgres_) GTEST_SKIP() << why;
  }
  test::PostgresInstance* postgres_ = nullptr;
};

// A database of something else, or of a newer server, is refused; so is one that can't be
// reached. Each message names the store, never with its password.
TEST_F(PgStoreTest, RefusesWhatIsNoStoreOfThisServer) {
  const std::string foreignName = postgres_->createDatabase();
  postgres_->execute(foreignName, "CREATE TABLE t (x INTEGER)");
  const std::string newerName = postgres_->createDatabase();
  const std::string foreign = postgres_->uri(foreignName);
  const std::string newer = postgres_->uri(newerName);
  ASSERT_TRUE(PgStore::open(newer));
  postgres_->execute(newerName, "UPDATE schema_version SET version = 99");

  auto refused = PgStore::open(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ("store " + foreign + ": not a vexlin-server store (the database holds other tables)",
            refused.error().message());
  refused = PgStore::open(newer);
  ASSERT_FALSE(refused);
  EXPECT_EQ("store " + newer + ": schema version 99 is newer than this server knows (" +
                std::to_string(Store::kSchemaVersion) + ")",
            refused.error().message());

  const std::string missing = postgres_->uri("absent");
  const std::string withPassword = "postgresql://postgres:s3cret@" + missing.substr(13);
  refused = PgStore::open(withPassword);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("store postgresql://postgres@" + missing.substr(13) +
                                    ": cannot connect: "));
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("\"absent\" does not exist"));
  EXPECT_THAT(refused.error().message(), ::testing::Not(::testing::HasSubstr("s3cret")));
}

// The password comes from the URI or the password file, which only its owner may read.
TEST_F(PgStoreTest, PasswordFromTheFileWhichOnlyItsOwnerMayRead) {
  postgres_->createPasswordRole("s3cret");
  const std::string database = postgres_->createDatabase(test::PostgresInstance::kPasswordRole);
  const std::string uri = postgres_->uri(database, test::PostgresInstance::kPasswordRole);
  test::TempDir dir;
  test::writeFile(dir / "right", "s3cret\n");
  test::writeFile(dir / "wrong", "guess\n");
  test::writeFile(dir / "shared", "s3cret\n");
  test::writeFile(dir / "empty", "\n");
  ::chmod((dir / "right").c_str(), 0600);
  ::chmod((dir / "wrong").c_str(), 0400);
  ::chmod((dir / "shared").c_str(), 0640);
  ::chmod((dir / "empty").c_str(), 0600);
  struct Case {
    std::string file;
    std::string error;  // the start of it; empty: opens
  } cases[] = {
      {dir / "right", ""},
      {"", "store " + uri + ": cannot connect: "},
      {dir / "wrong", "store " + uri + ": cannot connect: "},
      {dir / "shared", "--store-password-file " + dir / "shared" +
                           ": readable by group or others (mode 0640); it must be readable by "
                           "its owner only (chmod 600)"},
      {dir / "empty", "--store-password-file " + dir / "empty" + ": no password on its first line"},
      {dir / "absent", "--store-password-file " + dir / "absent" + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto store = openStore(StoreLocation{.uri = uri, .passwordFile = c.file});
    if (c.error.empty()) {
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_TRUE((*store)->addToken("a@example.com"));
    } else {
      ASSERT_FALSE(store) << c.file;
      EXPECT_THAT(store.error().message(), ::testing::StartsWith(c.error)) << c.file;
    }
  }
  // In the URI, the password works too, and is left out of the store's name.
  auto inUri = PgStore::open("postgresql://" + std::string(test::PostgresInstance::kPasswordRole) +
                             ":s3cret@/" + database + "?host=" + postgres_->socketDir());
  ASSERT_TRUE(inUri) << inUri.error().message();
  EXPECT_THAT((*inUri)->label(), ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_EQ(1u, (*inUri)->tokens().value().size());
}

// The database ended the server's connection (a restart of PostgreSQL, a failover): the statement
// under way fails, and the next one runs on a new connection.
TEST_F(PgStoreTest, ABrokenConnectionIsMadeAgain) {
  auto store = PgStore::open(postgres_->uri(postgres_->createDatabase())).value();
  ASSERT_TRUE(store->addToken("a@example.com"));
  postgres_->execute("postgres",
                     "SELECT pg_terminate_backend(" + std::to_string(store->backendPid()) + ")");
  (void)store->tokens();  // may fail: the connection was gone
  auto tokens = store->tokens();
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(1u, tokens->size());
  EXPECT_FALSE(store->saveName({"web", (*tokens)[0].accountId, "", 20001, std::nullopt, 100}));
}

VEXLIN_STORE_TESTS(StoreTest);

TEST(NameRegistryTest, LoadKeepsPortsInTheRangeAndLapsesUnusedNames) {
  PortPool tcp({20000, 20009});
  PortPool udp({20000, 20009});
  NameRegistry names;
  names.load({{"in", 1, "a@x", 20003, 20004, 1000}, {"out", 1, "a@x", 30000, std::nullopt, 5000}},
             tcp, udp);
  EXPECT_EQ(20003, names.find("in")->tcpPort);
  EXPECT_FALSE(names.find("out")->tcpPort);  // outside today's range: a new one comes
  EXPECT_EQ(9u, tcp.candidates().size());
  EXPECT_EQ(9u, udp.candidates().size());
  Account owner{1, "a@x", 1};
  Account other{2, "b@x", 2};
  EXPECT_EQ("name \"in\" belongs to another account",
            names.claim("in", other, 10).error().message());
  EXPECT_EQ("account already holds the most names allowed (2); use one of them",
            names.claim("third", owner, 2).error().message());
  EXPECT_TRUE(names.claim("", owner, 2));  // made-up names are no reservations

  EXPECT_EQ(std::vector<std::string>{"in"}, names.lapsed(1000 + 3600, 3600));
  EXPECT_EQ((std::vector<std::string>{"in", "out"}), names.lapsed(5000 + 3600, 3600));
  EXPECT_FALSE(names.drop("in", tcp, udp));
  EXPECT_EQ(10u, tcp.candidates().size());
  EXPECT_FALSE(names.find("in"));
}

}  // namespace
}  // namespace vexlin::server
