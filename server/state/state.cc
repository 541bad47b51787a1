/*
 * Keeps accounts, tokens, reserved names with their policies, and a record of released names in
 * one SQLite file. StateDb::open gives a connection with the schema brought up to date; the
 * methods then run SQL through Statement, which holds on to the first error, and Transaction,
 * which rolls back unless its commit succeeds. Helpers such as accountFor and deleteName open no
 * transaction, so that a method holding one can call them. Error texts come from the connection's
 * latest failure, so they are taken before more SQL runs.
 */
#include "state/state.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/text.h"

namespace vexlin::server {

// A prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  // A failed prepare stays in code_, and bind and step then do nothing, so a caller can chain them
  // and check once at the end. The statement refers to db, which must outlive it and stay where it
  // is.
  Statement(StateDb& db, const char* sql) : db_(db) {
    code_ = sqlite3_prepare_v2(db.db_, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::int64_t v) {
    if (ok()) code_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so v may be gone by the time
  // step runs.
  Statement& bind(int i, const std::string& v) {
    if (ok())
      code_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, const Digest& v) {
    if (ok())
      code_ = sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::optional<std::uint16_t> v) {
    if (ok()) code_ = v ? sqlite3_bind_int64(stmt_, i, *v) : sqlite3_bind_null(stmt_, i);
    return *this;
  }

  Statement& bind(int i, std::optional<std::int64_t> v) {
    if (ok()) code_ = v ? sqlite3_bind_int64(stmt_, i, *v) : sqlite3_bind_null(stmt_, i);
    return *this;
  }

  // Steps once: true while there is a row; on failure false, and error() says why.
  bool step() {
    if (!ok()) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // SQLITE_DONE leaves code_ at SQLITE_OK, so after a loop over step() the caller tells the end
    // of the rows from a failure by ok().
    if (rc != SQLITE_DONE) code_ = rc;
    return false;
  }
  // Runs a statement that gives no rows.
  Status run() {
    step();
    if (!ok()) return error();
    return std::nullopt;
  }
  bool ok() const { return code_ == SQLITE_OK; }
  Error error() const { return db_.error("query"); }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    // The text is fetched before its length, so that sqlite3_column_bytes counts the bytes of this
    // UTF-8 form. NULL gives a null pointer, and so an empty string.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, column)) : std::string();
  }
  Digest digest(int column) const {
    Digest d{};
    if (sqlite3_column_bytes(stmt_, column) == static_cast<int>(d.size()))
      std::memcpy(d.data(), sqlite3_column_blob(stmt_, column), d.size());
    return d;
  }

 private:
  StateDb& db_;
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, so what is read inside can't be changed by
  // another connection before the writes that depend on it.
  explicit Transaction(StateDb& db) : db_(db) { begun_ = !db.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (begun_) db_.exec("ROLLBACK");
  }
  bool begun() const { return begun_; }
  Status commit() {
    if (auto error = db_.exec("COMMIT")) return error;
    begun_ = false;
    return std::nullopt;
  }

 private:
  StateDb& db_;
  bool begun_ = false;
};

Status holdStateFile(const std::string& path) {
  const std::string lockPath = path + ".lock";
  // O_CLOEXEC keeps the lock from programs this process may start: an flock belongs to the open
  // file, so an inherited descriptor would hold it after the server has ended.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error("state file " + path + ": cannot open " + lockPath + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      return Error("state file " + path +
                   " is in use by another vexlin-server (one state file serves one server)");
    return Error("state file " + path + ": cannot lock " + lockPath + ": " + std::strerror(error));
  }
  // The descriptor stays open, and the lock held, until the process ends, however it ends.
  return std::nullopt;
}

std::string defaultStatePath() {
  if (const char* dirs = std::getenv("STATE_DIRECTORY"); dirs && *dirs) {
    std::string first(dirs);
    return first.substr(0, first.find(':')) + "/state.db";
  }
  std::string base;
  // A relative XDG_STATE_HOME counts as unset, and HOME is tried next: HOME=/home/u gives
  // /home/u/.local/state/vexlin-server/state.db.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && xdg[0] == '/')
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::string(home) + "/.local/state";
  if (base.empty()) return "vexlin-server.db";
  return base + "/vexlin-server/state.db";
}

Error StateDb::error(const std::string& what) const {
  return Error("state file " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

Status StateDb::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return error("query");
  return std::nullopt;
}

Result<StateDb> StateDb::open(const std::string& path, Missing missing) {
  std::error_code ignored;
  if (missing == Missing::fail) {
    std::error_code absent;
    if (std::filesystem::status(path, absent).type() == std::filesystem::file_type::not_found &&
        absent == std::errc::no_such_file_or_directory)
      return fail("state file " + path + ": no such file (vexlin-server token add creates it)");
  }
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Errors are ignored because the open below fails if the directory is still missing. Only a
  // directory that had to be made gets mode 0700; an existing one keeps its own.
  if (!parent.empty() && !std::filesystem::exists(parent, ignored)) {
    std::filesystem::create_directories(parent, ignored);
    ::chmod(parent.c_str(), 0700);
  }
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // db takes the handle before rc is looked at: SQLite usually gives one even when opening fails,
  // and it carries the error message and has to be closed.
  StateDb db(handle, path);
  if (rc != SQLITE_OK) {
    if (!handle) return fail("state file " + path + ": cannot open it");
    return std::unexpected(db.error("cannot open it"));
  }
  ::chmod(path.c_str(), 0600);  // it holds the token digests
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_extended_result_codes(handle, 1);
  // The journal mode is the first read of the file: a file that is no database fails here.
  if (sqlite3_exec(handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(db.error("cannot use it"));
  // These settings belong to the connection, not the file, and SQLite ignores a change of
  // foreign_keys inside a transaction, so they come before tx.
  if (auto e = db.exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON"))
    return std::unexpected(*e);

  // The version is read under the write lock: of two processes opening a new file, the second
  // waits and then finds the schema made. Declared after db, tx is destroyed first, so a rollback
  // still has its connection.
  Transaction tx(db);
  if (!tx.begun()) return std::unexpected(db.error("cannot write it"));
  std::int64_t version = 0;
  {
    Statement s(db, "PRAGMA user_version");
    if (s.step()) version = s.integer(0);
    if (!s.ok()) return std::unexpected(db.error("cannot read it"));
  }
  if (version > kSchemaVersion) {
    return fail("state file " + path + ": schema version " + std::to_string(version) +
                " is newer than this server knows (" + std::to_string(kSchemaVersion) + ")");
  }
  if (version == 0) {
    // A new file, or someone else's database: only an empty one becomes ours.
    Statement s(db, "SELECT count(*) FROM sqlite_master");
    if (s.step() && s.integer(0) != 0)
      return fail("state file " + path + ": not a vexlin-server state file");
  }
  // migrations()[v] takes the schema from v to v + 1: with kSchemaVersion at 4, a file at 2 runs
  // entries 2 and 3. The new number is written in the same transaction, so a crash leaves the old
  // schema with the old number or the new with the new.
  for (std::int64_t v = version; v < kSchemaVersion; ++v) {
    if (auto e = db.exec(migrations()[v].sqlite))
      return std::unexpected(db.error("cannot migrate it"));
  }
  if (version != kSchemaVersion) {
    std::string pragma = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (auto e = db.exec(pragma.c_str())) return std::unexpected(*e);
  }
  if (auto e = tx.commit()) return std::unexpected(db.error("cannot write it"));
  return db;
}

StateDb::StateDb(StateDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      label_(std::move(other.label_)) {}

StateDb& StateDb::operator=(StateDb&& other) noexcept {
  // Swapping hands the old connection to other, whose destructor closes it.
  std::swap(db_, other.db_);
  std::swap(path_, other.path_);
  std::swap(label_, other.label_);
  return *this;
}

StateDb::~StateDb() {
  if (db_) sqlite3_close_v2(db_);
}

// Gives the account's id, making the account when the email is new. A second query reads the id
// because the insert does nothing for a known email. Callers hold a Transaction, so a new account
// goes away again if its token can't be stored.
Result<std::int64_t> StateDb::accountFor(const std::string& email) {
  Statement insert(*this, "INSERT INTO accounts(email) VALUES(?) ON CONFLICT(email) DO NOTHING");
  if (auto e = insert.bind(1, email).run()) return std::unexpected(*e);
  Statement s(*this, "SELECT id FROM accounts WHERE email = ?");
  s.bind(1, email);
  if (!s.step()) return std::unexpected(error("query"));
  return s.integer(0);
}

// Brings the tokens that came from a file into line with entries, all or nothing. Take the list A,
// A, B, with A new and B revoked earlier: the first A is added, the second is already known, and B
// is only counted, so added is 1 and stillRevoked is 1.
Result<ImportReport> StateDb::importTokens(const std::vector<FileToken>& entries) {
  ImportReport report;
  Transaction tx(*this);
  if (!tx.begun()) return std::unexpected(error("cannot write it"));
  if (auto e = exec("CREATE TEMP TABLE IF NOT EXISTS file_tokens(digest BLOB PRIMARY KEY);"
                    "DELETE FROM temp.file_tokens"))
    return std::unexpected(*e);
  for (const FileToken& entry : entries) {
    Statement listed(*this, "INSERT OR IGNORE INTO temp.file_tokens(digest) VALUES(?)");
    if (auto e = listed.bind(1, entry.digest).run()) return std::unexpected(*e);
    Statement known(*this, "SELECT revoked FROM tokens WHERE digest = ?");
    known.bind(1, entry.digest);
    // A known token keeps its row as it is: still standing in the file doesn't make a revoked one
    // valid again, and from_file doesn't change.
    if (known.step()) {
      if (known.integer(0) != 0) ++report.stillRevoked;
      continue;
    }
    if (!known.ok()) return std::unexpected(known.error());
    auto account = accountFor(entry.email);
    if (!account) return std::unexpected(account.error());
    Statement add(*this,
                  "INSERT INTO tokens(digest, account_id, from_file, created) VALUES(?, ?, 1, ?)");
    if (auto e = add.bind(1, entry.digest).bind(2, *account).bind(3, nowSeconds()).run())
      return std::unexpected(*e);
    ++report.added;
  }
  // Revoked rows stay even when their digest has left the file; without them, listing the token
  // again would add it as a valid one.
  Statement gone(*this,
                 "DELETE FROM tokens WHERE from_file = 1 AND revoked = 0 AND "
                 "digest NOT IN (SELECT digest FROM temp.file_tokens)");
  if (auto e = gone.run()) return std::unexpected(*e);
  report.removed = static_cast<std::size_t>(sqlite3_changes(db_));
  if (auto e = tx.commit()) return std::unexpected(*e);
  return report;
}

Result<std::vector<StoredToken>> StateDb::tokens() {
  Statement s(*this,
              "SELECT t.id, t.digest, t.account_id, a.email, t.from_file, t.created, t.revoked "
              "FROM tokens t JOIN accounts a ON a.id = t.account_id ORDER BY t.id");
  std::vector<StoredToken> out;
  while (s.step()) {
    out.push_back(StoredToken{s.integer(0), s.digest(1), s.integer(2), s.text(3), s.integer(4) != 0,
                              s.integer(5), s.integer(6)});
  }
  if (!s.ok()) return std::unexpected(s.error());
  return out;
}

// Only the digest is stored, so the store can't give the returned text a second time. It is handed
// out after the commit, when the token's row is in place.
Result<std::string> StateDb::addToken(const std::string& email) {
  auto made = newTokenText();
  if (!made) return std::unexpected(made.error());
  std::string token = std::move(*made);
  Transaction tx(*this);
  if (!tx.begun()) return std::unexpected(error("cannot write it"));
  auto account = accountFor(email);
  if (!account) return std::unexpected(account.error());
  Statement add(*this, "INSERT INTO tokens(digest, account_id, created) VALUES(?, ?, ?)");
  if (auto e = add.bind(1, tokenDigest(token)).bind(2, *account).bind(3, nowSeconds()).run())
    return std::unexpected(*e);
  if (auto e = tx.commit()) return std::unexpected(*e);
  return token;
}

Result<std::size_t> StateDb::revoke(const std::string& emailOrPrefix) {
  Transaction tx(*this);
  if (!tx.begun()) return std::unexpected(error("cannot write it"));
  std::vector<std::int64_t> ids;
  // An '@' means an email, and the account's unrevoked tokens all go; if there are none the result
  // is 0, not an error. Otherwise validTokenWithPrefix picks the ids.
  if (emailOrPrefix.find('@') != std::string::npos) {
    Statement s(*this,
                "SELECT t.id FROM tokens t JOIN accounts a ON a.id = t.account_id "
                "WHERE a.email = ? AND t.revoked = 0");
    s.bind(1, emailOrPrefix);
    while (s.step()) ids.push_back(s.integer(0));
    if (!s.ok()) return std::unexpected(s.error());
  } else {
    auto all = tokens();
    if (!all) return std::unexpected(all.error());
    auto matching = validTokenWithPrefix(*all, emailOrPrefix);
    if (!matching) return std::unexpected(matching.error());
    ids = std::move(*matching);
  }
  for (std::int64_t id : ids) {
    Statement s(*this, "UPDATE tokens SET revoked = ? WHERE id = ?");
    if (auto e = s.bind(1, nowSeconds()).bind(2, id).run()) return std::unexpected(*e);
  }
  if (auto e = tx.commit()) return std::unexpected(*e);
  return ids.size();
}

Result<std::vector<StoredAccount>> StateDb::accounts() {
  Statement s(*this, "SELECT id, email, rate FROM accounts ORDER BY email");
  std::vector<StoredAccount> out;
  while (s.step()) {
    StoredAccount a{s.integer(0), s.text(1), std::nullopt};
    // integer() gives 0 for NULL, so this check keeps an account without its own rate apart from
    // one whose rate is 0.
    if (!s.null(2)) a.rate = s.integer(2);
    out.push_back(std::move(a));
  }
  if (!s.ok()) return std::unexpected(s.error());
  return out;
}

Result<bool> StateDb::setAccountRate(const std::string& email, std::optional<std::int64_t> rate) {
  Statement s(*this, "UPDATE accounts SET rate = ? WHERE email = ?");
  if (auto e = s.bind(1, rate).bind(2, email).run()) return std::unexpected(*e);
  return sqlite3_changes(db_) != 0;
}

Result<std::vector<StoredName>> StateDb::names() {
  Statement s(*this,
              "SELECT n.name, n.account_id, a.email, n.tcp_port, n.udp_port, n.last_used "
              "FROM names n JOIN accounts a ON a.id = n.account_id ORDER BY n.name");
  std::vector<StoredName> out;
  while (s.step()) {
    StoredName n{s.text(0), s.integer(1), s.text(2), std::nullopt, std::nullopt, s.integer(5)};
    if (!s.null(3)) n.tcpPort = static_cast<std::uint16_t>(s.integer(3));
    if (!s.null(4)) n.udpPort = static_cast<std::uint16_t>(s.integer(4));
    out.push_back(std::move(n));
  }
  if (!s.ok()) return std::unexpected(s.error());
  return out;
}

// Adds the name or overwrites its row; excluded holds the values the insert would have used. The
// policy columns aren't listed, so an update keeps what setPolicy wrote.
Status StateDb::saveName(const StoredName& name) {
  Statement s(
      *this,
      "INSERT INTO names(name, account_id, tcp_port, udp_port, last_used) "
      "VALUES(?, ?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET account_id = excluded.account_id, "
      "tcp_port = excluded.tcp_port, udp_port = excluded.udp_port, "
      "last_used = excluded.last_used");
  s.bind(1, name.name).bind(2, name.accountId).bind(3, name.tcpPort).bind(4, name.udpPort);
  return s.bind(5, name.lastUsed).run();
}

// A name that is gone matches no row, which is still a success: a late touch doesn't bring a
// released name back.
Status StateDb::touchName(const std::string& name, std::int64_t lastUsed) {
  Statement s(*this, "UPDATE names SET last_used = ? WHERE name = ?");
  return s.bind(1, lastUsed).bind(2, name).run();
}

Status StateDb::deleteName(const std::string& name) {
  Statement s(*this, "DELETE FROM names WHERE name = ?");
  return s.bind(1, name).run();
}

// Deletes the name and records the release in one commit, so a server that sees the release finds
// the name gone too. False means the name had no row, and nothing is recorded. When the latest id
// is 5000, the last statement drops ids up to 4000 and keeps 4001 to 5000.
Result<bool> StateDb::releaseName(const std::string& name) {
  Transaction tx(*this);
  if (!tx.begun()) return std::unexpected(error("cannot write it"));
  if (auto e = deleteName(name)) return std::unexpected(*e);
  if (sqlite3_changes(db_) == 0) return false;
  Statement s(*this, "INSERT INTO name_releases(name, at) VALUES(?, ?)");
  if (auto e = s.bind(1, name).bind(2, nowSeconds()).run()) return std::unexpected(*e);
  // Only the latest releases matter to a running server; older ones are dropped.
  if (auto e =
          exec("DELETE FROM name_releases WHERE id <= (SELECT max(id) - 1000 FROM name_releases)"))
    return std::unexpected(*e);
  if (auto e = tx.commit()) return std::unexpected(*e);
  return true;
}

// Rows come in rising id order, so a caller can take the last id as its next afterId; the
// comparison is strict, so that row isn't given twice.
Result<std::vector<std::pair<std::int64_t, std::string>>> StateDb::releasesAfter(
    std::int64_t afterId) {
  Statement s(*this, "SELECT id, name FROM name_releases WHERE id > ? ORDER BY id");
  s.bind(1, afterId);
  std::vector<std::pair<std::int64_t, std::string>> out;
  while (s.step()) out.emplace_back(s.integer(0), s.text(1));
  if (!s.ok()) return std::unexpected(s.error());
  return out;
}

Result<std::int64_t> StateDb::lastReleaseId() {
  Statement s(*this, "SELECT coalesce(max(id), 0) FROM name_releases");
  if (!s.step()) return std::unexpected(s.error());
  return s.integer(0);
}

// Lists only names whose policy differs from the defaults. One policy that can't be parsed fails
// the whole call: leaving its name out would make it look like a tunnel open to all.
Result<std::vector<std::pair<std::string, NamePolicy>>> StateDb::policies() {
  Statement s(*this,
              "SELECT name, policy_allow, policy_deny, policy_basic_auth, policy_proxy_protocol "
              "FROM names WHERE policy_allow != '' OR policy_deny != '' OR "
              "policy_basic_auth != '' OR policy_proxy_protocol != 'off' ORDER BY name");
  std::vector<std::pair<std::string, NamePolicy>> out;
  while (s.step()) {
    auto policy = policyFromTexts({s.text(1), s.text(2), s.text(3), s.text(4)});
    if (!policy)
      return fail(label_ + ": the policy of " + s.text(0) + ": " + policy.error().message());
    out.emplace_back(s.text(0), std::move(*policy));
  }
  if (!s.ok()) return std::unexpected(s.error());
  return out;
}

// An error, an empty optional when the name has no row, or its policy, which may itself be empty.
Result<std::optional<NamePolicy>> StateDb::policyOf(const std::string& name) {
  Statement s(*this,
              "SELECT policy_allow, policy_deny, policy_basic_auth, policy_proxy_protocol "
              "FROM names WHERE name = ?");
  s.bind(1, name);
  if (!s.step()) {
    if (!s.ok()) return std::unexpected(s.error());
    return std::optional<NamePolicy>();
  }
  auto policy = policyFromTexts({s.text(0), s.text(1), s.text(2), s.text(3)});
  if (!policy) return fail(label_ + ": the policy of " + name + ": " + policy.error().message());
  return std::optional<NamePolicy>(std::move(*policy));
}

// Replaces all four policy columns, so the caller passes the complete policy and not just the part
// that changed. False means the name has no row to hold one.
Result<bool> StateDb::setPolicy(const std::string& name, const NamePolicy& policy) {
  PolicyTexts texts = policyTexts(policy);
  Statement s(*this,
              "UPDATE names SET policy_allow = ?, policy_deny = ?, policy_basic_auth = ?, "
              "policy_proxy_protocol = ? WHERE name = ?");
  s.bind(1, texts.allow).bind(2, texts.deny).bind(3, texts.basicAuth);
  if (auto e = s.bind(4, texts.proxyProtocol).bind(5, name).run()) return std::unexpected(*e);
  return sqlite3_changes(db_) > 0;
}

// One value alone says nothing: it is compared with an earlier one from this same connection.
Result<std::int64_t> StateDb::changeMark() {
  Statement s(*this, "PRAGMA data_version");
  if (!s.step()) return std::unexpected(s.error());
  return s.integer(0);
}

}  // namespace vexlin::server
