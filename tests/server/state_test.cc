// The state file on its own: schema and version, the import of the tokens file and which side
// wins, revocation by address or digest prefix, and the record of released names.
#include "state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "state/names.h"
#include "support/subprocess.h"

namespace vexlin::server {
namespace {

using test::TempDir;

FileToken entry(const std::string& token, const std::string& email) {
  return FileToken{tokenDigest(token), email};
}

std::vector<std::string> valid(StateDb& db) {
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

TEST(StateDbTest, TokensFileImportAddsRemovesAndNeverRevivesARevokedToken) {
  TempDir dir;
  auto db = StateDb::open(dir / "state.db");
  ASSERT_TRUE(db);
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

TEST(StateDbTest, RevokeByAddressOrUnambiguousPrefix) {
  TempDir dir;
  auto db = StateDb::open(dir / "state.db");
  ASSERT_TRUE(db);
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

TEST(StateDbTest, AmbiguousPrefixIsRefused) {
  TempDir dir;
  auto db = StateDb::open(dir / "state.db");
  ASSERT_TRUE(db);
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

TEST(StateDbTest, NamesAndReleases) {
  TempDir dir;
  auto db = StateDb::open(dir / "state.db");
  ASSERT_TRUE(db);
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
