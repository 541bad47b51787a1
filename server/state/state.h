#pragma once

// The state in one SQLite file (WAL), the store of a single server and the default: the
// schema version is PRAGMA user_version, and another process's commits show in PRAGMA
// data_version. The token and name commands of the same binary open the same file while a
// server runs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "state/store.h"

struct sqlite3;

namespace vexlin::server {

class StateDb final : public Store {
 public:
  // Opens and migrates the file; a missing file (and its directory) is created when `create`
  // says so, else it is an error. Fails with a message naming the file when it can't be read,
  // written or is no database of this server.
  enum class Missing { create, fail };
  static Result<StateDb> open(const std::string& path, Missing missing = Missing::create);

  StateDb(StateDb&&) noexcept;
  StateDb& operator=(StateDb&&) noexcept;
  ~StateDb() override;

  const std::string& path() const { return path_; }
  const std::string& label() const override { return label_; }
  const char* noun() const override { return "state file"; }

  // Store; see there.
  Result<ImportReport> importTokens(const std::vector<FileToken>& entries) override;
  Result<std::vector<StoredToken>> tokens() override;
  Result<std::string> addToken(const std::string& email) override;
  Result<std::size_t> revoke(const std::string& emailOrPrefix) override;
  Result<std::vector<StoredAccount>> accounts() override;
  Result<bool> setAccountRate(const std::string& email, std::optional<std::int64_t> rate) override;
  Result<std::vector<StoredName>> names() override;
  Status saveName(const StoredName& name) override;
  Status touchName(const std::string& name, std::int64_t lastUsed) override;
  Status deleteName(const std::string& name) override;
  Result<bool> releaseName(const std::string& name) override;
  Result<std::vector<std::pair<std::int64_t, std::string>>> releasesAfter(
      std::int64_t afterId) override;
  Result<std::int64_t> lastReleaseId() override;
  Result<std::vector<std::pair<std::string, NamePolicy>>> policies() override;
  Result<std::optional<NamePolicy>> policyOf(const std::string& name) override;
  Result<bool> setPolicy(const std::string& name, const NamePolicy& policy) override;
  // PRAGMA data_version: it changes only with another connection's commits.
  Result<std::int64_t> changeMark() override;

 private:
  StateDb(sqlite3* db, std::string path)
      : db_(db), path_(std::move(path)), label_("state file " + path_) {}
  friend class Statement;
  friend class Transaction;
  Error error(const std::string& what) const;
  Status exec(const char* sql);
  Result<std::int64_t> accountFor(const std::string& email);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::string label_;
};

// Takes the state file for this server until the process ends (FILE.lock beside it, held with
// flock): two servers on one file would give one name to two accounts. The admin commands do not
// take it, so that they work while the server runs. Fails when another server holds it.
Status holdStateFile(const std::string& path);

// The default place of the state file: $STATE_DIRECTORY/state.db when systemd sets it, else
// vexlin-server/state.db in the XDG state directory, else ./vexlin-server.db.
std::string defaultStatePath();

}  // namespace vexlin::server
