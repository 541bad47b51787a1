#include "state/store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include "base/text.h"
#include "state/pg_store.h"
#include "state/state.h"

namespace vexlin::server {

namespace {

// Each step in both dialects, side by side; a state file's steps never change once released
// (existing files must open unchanged), and PostgreSQL's mean the same tables and columns.
// PostgreSQL has no PRAGMA user_version or data_version: its store keeps the version in
// schema_version (made before the first step) and counts committed writes in store_changes.
const Migration kMigrations[] = {
    // 1: accounts, token digests, reserved names, and the operator's releases of names.
    {
        "CREATE TABLE accounts ("
        "  id INTEGER PRIMARY KEY,"
        "  email TEXT NOT NULL UNIQUE);"
        "CREATE TABLE tokens ("
        "  id INTEGER PRIMARY KEY,"
        "  digest BLOB NOT NULL UNIQUE,"
        "  account_id INTEGER NOT NULL REFERENCES accounts(id),"
        "  from_file INTEGER NOT NULL DEFAULT 0,"
        "  created INTEGER NOT NULL,"
        "  revoked INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE names ("
        "  name TEXT PRIMARY KEY,"
        "  account_id INTEGER NOT NULL REFERENCES accounts(id),"
        "  tcp_port INTEGER,"
        "  udp_port INTEGER,"
        "  last_used INTEGER NOT NULL);"
        "CREATE TABLE name_releases ("
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
        "  name TEXT NOT NULL,"
        "  at INTEGER NOT NULL);",

        "CREATE TABLE accounts ("
        "  id BIGSERIAL PRIMARY KEY,"
        "  email TEXT NOT NULL UNIQUE);"
        "CREATE TABLE tokens ("
        "  id BIGSERIAL PRIMARY KEY,"
        "  digest BYTEA NOT NULL UNIQUE,"
        "  account_id BIGINT NOT NULL REFERENCES accounts(id),"
        "  from_file INTEGER NOT NULL DEFAULT 0,"
        "  created BIGINT NOT NULL,"
        "  revoked BIGINT NOT NULL DEFAULT 0);"
        "CREATE TABLE names ("
        "  name TEXT PRIMARY KEY,"
        "  account_id BIGINT NOT NULL REFERENCES accounts(id),"
        "  tcp_port INTEGER,"
        "  udp_port INTEGER,"
        "  last_used BIGINT NOT NULL);"
        "CREATE TABLE name_releases ("
        "  id BIGSERIAL PRIMARY KEY,"
        "  name TEXT NOT NULL,"
        "  at BIGINT NOT NULL);"
        "CREATE TABLE store_changes ("
        "  id INTEGER PRIMARY KEY CHECK (id = 1),"
        "  count BIGINT NOT NULL);"
        "INSERT INTO store_changes VALUES (1, 0);",
    },
    // 2: the nodes of a cluster with their leases, and which node holds each open tunnel. Only
    // servers that share a database form a cluster; a state file serves one server, so its step
    // is empty and only its version moves on (one number for both stores).
    {
        "",

        "CREATE TABLE nodes ("
        "  id TEXT PRIMARY KEY,"
        "  address TEXT NOT NULL,"
        "  lease_until TIMESTAMPTZ NOT NULL);"
        "CREATE TABLE live_tunnels ("
        "  name TEXT PRIMARY KEY,"
        "  account_id BIGINT NOT NULL REFERENCES accounts(id),"
        "  node TEXT NOT NULL,"
        "  type TEXT NOT NULL CHECK (type IN ('http', 'tcp', 'udp')),"
        "  tcp_port INTEGER UNIQUE,"
        "  udp_port INTEGER UNIQUE);"
        "CREATE INDEX live_tunnels_node ON live_tunnels(node);",
    },
    // 3: each name's policy (state/policy.h) in the texts of PolicyTexts: who may reach its
    // tunnel, and the PROXY header to its local service. It goes with the reservation.
    {
        "ALTER TABLE names ADD COLUMN policy_allow TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE names ADD COLUMN policy_deny TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE names ADD COLUMN policy_basic_auth TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE names ADD COLUMN policy_proxy_protocol TEXT NOT NULL DEFAULT 'off';",

        "ALTER TABLE names ADD COLUMN policy_allow TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE names ADD COLUMN policy_deny TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE names ADD COLUMN policy_basic_auth TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE names ADD COLUMN policy_proxy_protocol TEXT NOT NULL DEFAULT 'off';",
    },
    // 4: an account's own rate, bytes per second each way (NULL: the server's default, 0:
    // unlimited).
    {
        "ALTER TABLE accounts ADD COLUMN rate INTEGER;",

        "ALTER TABLE accounts ADD COLUMN rate BIGINT;",
    },
};
static_assert(std::size(kMigrations) == Store::kSchemaVersion);

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

Digest tokenDigest(std::string_view token) {
  Digest out{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

std::string hexDigest(const Digest& digest) { return lowerHex(digest.data(), digest.size()); }

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status checkStoreOptions(const std::string& uri, const std::string& passwordFile) {
  if (!uri.empty() && !isPostgresUri(uri))
    return Error("--store: expected a PostgreSQL URI, postgresql://USER@HOST/DATABASE");
  if (uri.empty() && !passwordFile.empty()) return Error("--store-password-file goes with --store");
  return std::nullopt;
}

Result<std::unique_ptr<Store>> openStore(const StoreLocation& location) {
  if (!location.uri.empty()) {
    std::string password;
    if (!location.passwordFile.empty()) {
      auto read = readPasswordFile(location.passwordFile);
      if (!read) return std::unexpected(read.error());
      password = std::move(*read);
    }
    auto store = PgStore::open(location.uri, password);
    if (!store) return std::unexpected(store.error());
    return std::move(*store);
  }
  auto db = StateDb::open(location.stateFile,
                          location.createFile ? StateDb::Missing::create : StateDb::Missing::fail);
  if (!db) return std::unexpected(db.error());
  return std::make_unique<StateDb>(std::move(*db));
}

Result<std::vector<std::int64_t>> validTokenWithPrefix(const std::vector<StoredToken>& tokens,
                                                       std::string_view prefix) {
  std::vector<std::int64_t> ids;
  for (const StoredToken& t : tokens)
    if (t.revoked == 0 && hexDigest(t.digest).starts_with(prefix)) ids.push_back(t.id);
  if (ids.size() > 1) {
    return fail("digest prefix " + std::string(prefix) + " matches " + std::to_string(ids.size()) +
                " tokens; give more characters");
  }
  return ids;
}

Result<std::string> newTokenText() {
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) return fail("no random bytes for a token");
  return lowerHex(random, sizeof random);
}

}  // namespace vexlin::server
