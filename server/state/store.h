#pragma once

// The server's lasting state behind one interface: accounts, the digests of their tokens, each
// reserved name with its account and its tcp and udp port, and the operator's releases of names.
// Two stores hold it: the SQLite state file (StateDb, state.h; the default, for one server) and a
// PostgreSQL database (PgStore, pg_store.h) that several servers can share. Both run the same
// schema migrations, written side by side for each dialect in store.cc, up to one schema version
// number. Every write is one transaction. The token and name commands of the same binary use a
// store of their own on the same state while a server runs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "state/policy.h"

namespace vexlin::server {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of a token; only this is ever stored.
Digest tokenDigest(std::string_view token);
std::string hexDigest(const Digest& digest);

struct StoredToken {
  std::int64_t id = 0;
  Digest digest{};
  std::int64_t accountId = 0;
  std::string email;
  bool fromFile = false;     // imported from the tokens file or VEXLIN_SERVER_TOKENS
  std::int64_t created = 0;  // seconds since the epoch
  std::int64_t revoked = 0;  // 0 while the token is valid
};

struct StoredName {
  std::string name;
  std::int64_t accountId = 0;
  std::string email;
  std::optional<std::uint16_t> tcpPort;
  std::optional<std::uint16_t> udpPort;
  std::int64_t lastUsed = 0;  // seconds since the epoch: a tunnel opened or ended
};

// An account and its own rate in bytes per second each way: none for the server's
// --account-rate, 0 for unlimited.
struct StoredAccount {
  std::int64_t id = 0;
  std::string email;
  std::optional<std::int64_t> rate;
};

struct FileToken {
  Digest digest{};
  std::string email;
};

// What the import of the tokens file changed; tokens are never named.
struct ImportReport {
  std::size_t added = 0;
  std::size_t removed = 0;       // imported before, gone from the file now
  std::size_t stillRevoked = 0;  // in the file, but revoked in the state: they stay refused
};

std::int64_t nowSeconds();

// A new access token: 24 random bytes as 48 lower-case hexadecimal digits.
Result<std::string> newTokenText();

// The ids of the valid tokens among `tokens` whose hexadecimal digest starts with `prefix`: none
// or one; more than one is an error that asks for more characters.
Result<std::vector<std::int64_t>> validTokenWithPrefix(const std::vector<StoredToken>& tokens,
                                                       std::string_view prefix);

// One step of the schema, from the version before it to its own, in each store's dialect.
struct Migration {
  const char* sqlite;
  const char* postgresql;
};
// Every step, oldest first; the list only grows. Its length is Store::kSchemaVersion.
std::span<const Migration> migrations();

class Store {
 public:
  static constexpr int kSchemaVersion = 4;

  virtual ~Store() = default;

  // How messages name the store: "state file PATH", or "store URI" without the URI's password.
  virtual const std::string& label() const = 0;
  // What the store is, in a sentence about it: "state file" or "store".
  virtual const char* noun() const = 0;

  // The tokens file's entries become tokens of their e-mail's account. Entries imported
  // before that are no longer in the file are removed; a token revoked in the state stays
  // revoked even when the file still lists it.
  virtual Result<ImportReport> importTokens(const std::vector<FileToken>& entries) = 0;

  // Every token, revoked ones included, oldest first.
  virtual Result<std::vector<StoredToken>> tokens() = 0;

  // A new random token for `email` (its account is made when missing). Only its digest is
  // stored; the text is returned once.
  virtual Result<std::string> addToken(const std::string& email) = 0;

  // Revokes every valid token of an e-mail address (the argument holds '@') or the one token
  // whose hexadecimal digest starts with the argument. Gives the number revoked.
  virtual Result<std::size_t> revoke(const std::string& emailOrPrefix) = 0;

  // Every account, by e-mail address.
  virtual Result<std::vector<StoredAccount>> accounts() = 0;
  // Sets an account's own rate (none: back to the server's); false when no account has this
  // address.
  virtual Result<bool> setAccountRate(const std::string& email,
                                      std::optional<std::int64_t> rate) = 0;

  // Every reservation, by name.
  virtual Result<std::vector<StoredName>> names() = 0;
  // Inserts or replaces a reservation.
  virtual Status saveName(const StoredName& name) = 0;
  // Updates the time a reservation was last used; a reservation released meanwhile stays gone.
  virtual Status touchName(const std::string& name, std::int64_t lastUsed) = 0;
  // Drops a reservation (it lapsed).
  virtual Status deleteName(const std::string& name) = 0;
  // Drops a reservation on the operator's word and records it, so that a running server
  // closes the name's tunnel; false when there was no such name.
  virtual Result<bool> releaseName(const std::string& name) = 0;
  // Releases recorded after `afterId`, with their ids, oldest first.
  virtual Result<std::vector<std::pair<std::int64_t, std::string>>> releasesAfter(
      std::int64_t afterId) = 0;
  virtual Result<std::int64_t> lastReleaseId() = 0;

  // Each reserved name's policy, kept with its reservation (released or lapsed, it goes too).
  // Every name whose policy is not empty, by name.
  virtual Result<std::vector<std::pair<std::string, NamePolicy>>> policies() = 0;
  // The policy of a reserved name (empty when none was set); nothing when it is not reserved.
  virtual Result<std::optional<NamePolicy>> policyOf(const std::string& name) = 0;
  // Replaces the policy of a reserved name; false when it is not reserved.
  virtual Result<bool> setPolicy(const std::string& name, const NamePolicy& policy) = 0;

  // A number that changes whenever another connection (another process, another server)
  // committed a write, and not for this one's own writes; cheap enough to ask once a second.
  virtual Result<std::int64_t> changeMark() = 0;
};

// Where the state is: a PostgreSQL database when `uri` is set, else the state file `stateFile`.
struct StoreLocation {
  std::string stateFile;
  std::string uri;           // postgresql://...
  std::string passwordFile;  // the database password, when neither the URI nor PGPASSFILE has it
  bool createFile = true;    // a missing state file is made (else it is an error)
};

// Whether the options that name the store fit together: --store is a postgresql:// URI, and
// --store-password-file goes only with it. With --store, --state is not used (the service's unit
// gives --state always).
Status checkStoreOptions(const std::string& uri, const std::string& passwordFile);

// Opens and migrates the store; an error names it.
Result<std::unique_ptr<Store>> openStore(const StoreLocation& location);

}  // namespace vexlin::server
