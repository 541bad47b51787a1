#pragma once

// The server's lasting state in one SQLite file (WAL): accounts, the digests of their tokens,
// and each reserved name with its account and its tcp and udp port. The server creates and
// migrates the schema itself (PRAGMA user_version). Every write is one transaction. The token
// and name commands of the same binary use this class on the same file while a server runs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

struct sqlite3;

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

class StateDb {
 public:
  static constexpr int kSchemaVersion = 1;

  // Opens and migrates the file; a missing file (and its directory) is created when `create`
  // says so, else it is an error. Fails with a message naming the file when it can't be read,
  // written or is no database of this server.
  enum class Missing { create, fail };
  static Result<StateDb> open(const std::string& path, Missing missing = Missing::create);

  StateDb(StateDb&&) noexcept;
  StateDb& operator=(StateDb&&) noexcept;
  ~StateDb();

  const std::string& path() const { return path_; }

  // The tokens file's entries become tokens of their e-mail's account. Entries imported
  // before that are no longer in the file are removed; a token revoked in the state stays
  // revoked even when the file still lists it.
  Result<ImportReport> importTokens(const std::vector<FileToken>& entries);

  // Every token, revoked ones included, oldest first.
  Result<std::vector<StoredToken>> tokens();

  // A new random token for `email` (its account is made when missing). Only its digest is
  // stored; the text is returned once.
  Result<std::string> addToken(const std::string& email);

  // Revokes every valid token of an e-mail address (the argument holds '@') or the one token
  // whose hexadecimal digest starts with the argument. Gives the number revoked.
  Result<std::size_t> revoke(const std::string& emailOrPrefix);

  Result<std::vector<StoredName>> names();
  // Inserts or replaces a reservation.
  Status saveName(const StoredName& name);
  // Updates the time a reservation was last used; a reservation released meanwhile stays gone.
  Status touchName(const std::string& name, std::int64_t lastUsed);
  // Drops a reservation (it lapsed).
  Status deleteName(const std::string& name);
  // Drops a reservation on the operator's word and records it, so that a running server
  // closes the name's tunnel; false when there was no such name.
  Result<bool> releaseName(const std::string& name);
  // Releases recorded after `afterId`, with their ids, oldest first.
  Result<std::vector<std::pair<std::int64_t, std::string>>> releasesAfter(std::int64_t afterId);
  Result<std::int64_t> lastReleaseId();

  // Changes whenever another connection (another process) committed to the file.
  Result<std::int64_t> dataVersion();

 private:
  StateDb(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  friend class Statement;
  friend class Transaction;
  Error error(const std::string& what) const;
  Status exec(const char* sql);
  Result<std::int64_t> accountFor(const std::string& email);

  sqlite3* db_ = nullptr;
  std::string path_;
};

// Takes the state file for this server until the process ends (FILE.lock beside it, held with
// flock): two servers on one file would give one name to two accounts. The admin commands do not
// take it, so that they work while the server runs. Fails when another server holds it.
Status holdStateFile(const std::string& path);

// The default place of the state file: $STATE_DIRECTORY/state.db when systemd sets it, else
// vexlin-server/state.db in the XDG state directory, else ./vexlin-server.db.
std::string defaultStatePath();

}  // namespace vexlin::server
