/*
 * Keeps accounts, tokens, names, policies, node leases and live routes in a PostgreSQL database
 * over one libpq connection. open() connects and migrates the schema; after that, statements with
 * parameters go through run() and plain ones through script(), and both make a broken connection
 * again unless a transaction is open. Changes to accounts, tokens, names and policies happen
 * inside a PgTransaction, which raises a counter in the database that changeMark() reads to notice
 * other writers. Leases and live tunnels use single statements that commit by themselves, and
 * route changes are announced by a notification after them.
 */
#include "state/pg_store.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace vexlin::server {

namespace {

// Taken by every server that opens the store while it migrates, so that servers starting at once
// migrate one after the other.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7658296853047296)";

// libpq's messages end in a newline and may hold several lines; one line reads better in a log.
std::string oneLine(const char* text) {
  std::string out;
  bool space = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    bool blank = *p == '\n' || *p == '\t' || *p == ' ' || *p == '\r';
    if (blank) {
      // A blank is only remembered here and written before the next visible character, so runs
      // shrink to one space and blanks at either end vanish: "ERROR:  x\n" becomes "ERROR: x".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(*p);
  }
  return out;
}

Digest digestFromHex(std::string_view hex) {
  Digest d{};
  // Takes hex digits of either case without checking them; "a7" gives 10 << 4 | 7, which is 167.
  // The texts come from the database's own encode(..., 'hex').
  auto nibble = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
  if (hex.size() != d.size() * 2) return d;
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return d;
}

std::optional<std::string> portText(std::optional<std::uint16_t> port) {
  // An absent port travels as an absent parameter, which run() sends as SQL NULL.
  if (!port) return std::nullopt;
  return std::to_string(*port);
}

}  // namespace

// The rows of one statement.
struct PgStore::Rows {
  std::unique_ptr<pg_result, void (*)(pg_result*)> result{nullptr, PQclear};

  int count() const { return PQntuples(result.get()); }
  // Has to be asked before integer() or text() on a column that may be NULL: libpq gives an empty
  // string for NULL, which would read as 0 or as empty text.
  bool null(int row, int column) const { return PQgetisnull(result.get(), row, column) != 0; }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
  }
  std::int64_t integer(int row, int column) const {
    return std::strtoll(PQgetvalue(result.get(), row, column), nullptr, 10);
  }
  // The rows an INSERT, UPDATE or DELETE changed.
  std::size_t changed() const { return std::strtoull(PQcmdTuples(result.get()), nullptr, 10); }
};

// BEGIN, then the change counter raised at once: its row lock orders every write transaction
// from its start, so ids (of releases, of tokens) are handed out in the order of the commits.
// Rolled back unless committed.
class PgTransaction {
 public:
  // A second writer waits at this UPDATE until the first transaction ends. When BEGIN fails,
  // inTransaction_ stays false and the destructor has nothing to undo; when the UPDATE fails it is
  // already true, so the destructor rolls back. Callers must check failed() before they run
  // anything.
  explicit PgTransaction(PgStore& store) : store_(store) {
    failed_ = store.script("BEGIN");
    if (failed_) return;
    store.inTransaction_ = true;
    auto raised = store.run("UPDATE store_changes SET count = count + 1 RETURNING count");
    if (!raised) {
      failed_ = raised.error();
      return;
    }
    count_ = raised->integer(0, 0);
  }
  // Runs on each early return of the store's methods, and after a failed COMMIT. The flag is
  // cleared even when ROLLBACK fails, for example on a lost connection, so that the next statement
  // may connect again.
  ~PgTransaction() {
    if (!store_.inTransaction_) return;
    store_.script("ROLLBACK");
    store_.inTransaction_ = false;
  }
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;

  // Why the transaction could not start, if it could not.
  const Status& failed() const { return failed_; }

  Status commit() {
    if (auto e = store_.script("COMMIT")) return e;
    store_.inTransaction_ = false;
    // Raised from the value last seen: nobody else wrote in between.
    if (count_ == store_.seenChanges_ + 1) store_.seenChanges_ = count_;
    return std::nullopt;
  }

 private:
  PgStore& store_;
  Status failed_;
  // The counter's value as this transaction raised it.
  std::int64_t count_ = 0;
};

std::string redactedUri(const std::string& uri) {
  std::string out = uri;
  if (std::size_t scheme = out.find("://"); scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = std::min(out.find_first_of("/?", start), out.size());
    // The last '@' before the path ends the user part, so a password that holds an '@' itself is
    // cut out whole: "u:a@b@h" becomes "u@h".
    std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start) {
      std::size_t colon = out.find(':', start);
      // Without a colon in the rest of the URI find() gives npos, and a colon after the '@'
      // belongs to the port; neither is below `at`, so nothing is cut.
      if (colon < at) out.erase(colon, at - colon);
    }
  }
  std::size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::string kept;
  std::string_view rest = std::string_view(out).substr(query + 1);
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    // Empty parameters are dropped along with the password, and when nothing is left the '?' goes
    // as well.
    if (!param.starts_with("password=") && !param.empty()) {
      kept += kept.empty() ? "" : "&";
      kept += param;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out.substr(0, query) + (kept.empty() ? "" : "?" + kept);
}

bool isPostgresUri(const std::string& uri) {
  return uri.starts_with("postgresql://") || uri.starts_with("postgres://");
}

Result<std::string> readPasswordFile(const std::string& path) {
  return readOwnerOnlyFile("--store-password-file", path, "password");
}

// Gives the first line of a file that group and others may not read, without its line end. Each
// error starts with the option and the path, so that the operator sees which setting it is about.
Result<std::string> readOwnerOnlyFile(const std::string& option, const std::string& path,
                                      const std::string& noun) {
  const std::string what = option + " " + path + ": ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(what + std::strerror(errno));
  struct stat st {};
  std::string text;
  int error = 0;
  // The mode is asked of the open descriptor, not of the path, so it is the mode of the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    char buffer[4096];
    ssize_t n = 0;
    // Reading stops once 65536 bytes or more are held, so a huge file or an endless device cannot
    // fill the memory.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
      text.append(buffer, static_cast<std::size_t>(n));
    // errno is kept in `error` because close() may overwrite it.
    if (n < 0) error = errno;
  }
  ::close(fd);
  if (error != 0) return fail(what + std::strerror(error));
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    // The mask keeps the permission bits and drops the file type, so the message shows four octal
    // digits such as 0640.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(what + "readable by group or others (mode " + mode +
                "); it must be readable by its owner only (chmod 600)");
  }
  std::string password = text.substr(0, text.find('\n'));
  // A file with Windows line ends leaves a '\r' before the newline, which is not part of the
  // password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) return fail(what + "no " + noun + " on its first line");
  return password;
}

PgStore::PgStore(pg_conn* conn, std::string label)
    : conn_(conn, PQfinish), label_(std::move(label)) {}

PgStore::~PgStore() = default;

// Takes libpq's latest message for the connection, so it must be called before another libpq call
// replaces that message.
Error PgStore::error(const std::string& what) const {
  return Error(label_ + ": " + what + ": " + oneLine(PQerrorMessage(conn_.get())));
}

// Connects, migrates and notes the change counter. The store owns the connection before its status
// is looked at, because libpq hands out an object for a failed attempt too, which holds the error
// text and must be finished.
Result<std::unique_ptr<PgStore>> PgStore::open(const std::string& uri,
                                               const std::string& password) {
  const std::string label = "store " + redactedUri(uri);
  if (!isPostgresUri(uri)) return fail(label + ": not a postgresql:// URI");
  // Later keywords win over what the URI (dbname, expanded) says: the defaults come before it,
  // the password of --store-password-file after it.
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname",
                            password.empty() ? nullptr : "password", nullptr};
  // The lists run in step and end at the first null keyword: without a password the fourth keyword
  // is null, and libpq does not look at the value beside it. The last argument of the call below
  // lets `dbname` hold a whole URI.
  const char* values[] = {"10", "vexlin-server", uri.c_str(), password.c_str(), nullptr};
  pg_conn* conn = PQconnectdbParams(keywords, values, 1);
  if (!conn) return fail(label + ": cannot connect: out of memory");
  std::unique_ptr<PgStore> store(new PgStore(conn, label));
  if (PQstatus(conn) != CONNECTION_OK) return std::unexpected(store->error("cannot connect"));
  // Notices (a ROLLBACK with nothing to roll back) are no business of the server's log.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  if (auto e = store->migrate()) return std::unexpected(*e);
  // Read only after the migration, which makes the tables. Changes made before this point are not
  // news to this store.
  auto seen = store->run("SELECT count FROM store_changes");
  if (!seen) return std::unexpected(seen.error());
  store->seenChanges_ = seen->integer(0, 0);
  return store;
}

// Brings the schema to kSchemaVersion in one transaction. PostgreSQL undoes table changes on a
// rollback as well, so a step that fails leaves the database at the version it had.
Status PgStore::migrate() {
  if (auto e = script("BEGIN")) return e;
  inTransaction_ = true;
  auto rollback = [this](Error e) -> Status {
    script("ROLLBACK");
    inTransaction_ = false;
    return e;
  };
  // Held until the transaction ends. The version is read only after it, so a server that waited
  // here sees what the one before it migrated and does not repeat the steps.
  if (auto e = script(kMigrationLock)) return rollback(*e);
  auto known = run("SELECT to_regclass('schema_version') IS NOT NULL");
  if (!known) return rollback(known.error());
  // to_regclass gives NULL for a table that does not exist, so this asks without an error, which
  // would abort the transaction. PostgreSQL writes a true boolean as "t".
  if (known->text(0, 0) != "t") {
    // A new database, or someone else's: only an empty one becomes ours.
    auto tables =
        run("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema()");
    if (!tables) return rollback(tables.error());
    if (tables->integer(0, 0) != 0)
      return rollback(
          Error(label_ + ": not a vexlin-server store (the database holds other tables)"));
    if (auto e = script("CREATE TABLE schema_version (version INTEGER NOT NULL);"
                        "INSERT INTO schema_version VALUES (0)"))
      return rollback(*e);
  }
  auto version = run("SELECT version FROM schema_version");
  if (!version) return rollback(version.error());
  std::int64_t from = version->count() == 1 ? version->integer(0, 0) : -1;
  // A newer schema is refused, since this server does not know what the later steps changed.
  if (from < 0 || from > kSchemaVersion) {
    return rollback(Error(label_ + ": schema version " + std::to_string(from) +
                          " is newer than this server knows (" + std::to_string(kSchemaVersion) +
                          ")"));
  }
  // Step v leads from version v to v + 1: a store at 2 with kSchemaVersion 5 runs steps 2, 3 and
  // 4. Steps must therefore keep their places in the list.
  for (std::int64_t v = from; v < kSchemaVersion; ++v) {
    if (auto e = script(migrations()[v].postgresql, "cannot migrate it")) return rollback(*e);
  }
  if (from != kSchemaVersion) {
    auto set = run("UPDATE schema_version SET version = $1", {std::to_string(kSchemaVersion)});
    if (!set) return rollback(set.error());
  }
  inTransaction_ = false;
  return script("COMMIT");
}

// Runs one statement with its parameters as text, whose types the server infers. The parameters
// travel apart from the SQL and need no quoting.
Result<PgStore::Rows> PgStore::run(const char* sql, const Params& params) {
  // A broken connection is made again, but never inside a transaction: what it did is gone.
  if (PQstatus(conn_.get()) == CONNECTION_BAD && !inTransaction_) PQreset(conn_.get());
  if (PQstatus(conn_.get()) == CONNECTION_BAD) return std::unexpected(error("cannot connect"));
  std::vector<const char*> values;
  // The pointers lead into `params`, which must stay alive until the call below returns; an absent
  // value becomes SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  Rows rows;
  rows.result.reset(PQexecParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
  ExecStatusType status = PQresultStatus(rows.result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  // The server's primary message leaves out detail and hint. It is absent when the failure did not
  // come from the server, as on a lost connection; then libpq's own message is used.
  const char* primary = PQresultErrorField(rows.result.get(), PG_DIAG_MESSAGE_PRIMARY);
  if (primary) return fail(label_ + ": query: " + oneLine(primary));
  return std::unexpected(error("query"));
}

// Unlike run(), this takes several statements separated by semicolons, as migrations need, but no
// parameters. `what` names the action in the error.
Status PgStore::script(const char* sql, const char* what) {
  if (PQstatus(conn_.get()) == CONNECTION_BAD && !inTransaction_) PQreset(conn_.get());
  if (PQstatus(conn_.get()) == CONNECTION_BAD) return error("cannot connect");
  std::unique_ptr<pg_result, void (*)(pg_result*)> result(PQexec(conn_.get(), sql), PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
  const char* primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
  if (primary) return Error(label_ + ": " + what + ": " + oneLine(primary));
  return error(what);
}

int PgStore::backendPid() const { return PQbackendPID(conn_.get()); }

// The update on conflict changes nothing, but it makes RETURNING give the id of an existing
// account; DO NOTHING would give no row. Callers run it inside their transaction, so an account
// made for a token that then fails is rolled back too.
Result<std::int64_t> PgStore::accountFor(const std::string& email) {
  auto id =
      run("INSERT INTO accounts(email) VALUES($1) "
          "ON CONFLICT(email) DO UPDATE SET email = excluded.email RETURNING id",
          {email});
  if (!id) return std::unexpected(id.error());
  return id->integer(0, 0);
}

// Makes the tokens marked from_file match the entries: unknown digests are added, and unrevoked
// ones no longer listed are deleted. It all happens in one transaction, so an error on any entry
// leaves the stored tokens as they were.
Result<ImportReport> PgStore::importTokens(const std::vector<FileToken>& entries) {
  ImportReport report;
  PgTransaction tx(*this);
  if (tx.failed()) return std::unexpected(*tx.failed());
  std::string listed;  // the entries' digests in hex, separated by commas
  for (const FileToken& entry : entries) {
    const std::string hex = hexDigest(entry.digest);
    listed += (listed.empty() ? "" : ",") + hex;
    auto known = run("SELECT revoked FROM tokens WHERE digest = decode($1, 'hex')", {hex});
    if (!known) return std::unexpected(known.error());
    // A known digest is left as it is, even when it was revoked, so listing a token in the file
    // again does not make it valid. An entry listed twice ends here too, since the transaction
    // sees its own insert.
    if (known->count() > 0) {
      if (known->integer(0, 0) != 0) ++report.stillRevoked;
      continue;
    }
    auto account = accountFor(entry.email);
    if (!account) return std::unexpected(account.error());
    auto add =
        run("INSERT INTO tokens(digest, account_id, from_file, created) "
            "VALUES(decode($1, 'hex'), $2, 1, $3)",
            {hex, std::to_string(*account), std::to_string(nowSeconds())});
    if (!add) return std::unexpected(add.error());
    ++report.added;
  }
  // Revoked tokens stay, because their rows are what keeps them revoked on a later import. With no
  // entries the array is empty, nothing equals a member of it, and each unrevoked token from the
  // file goes.
  auto gone =
      run("DELETE FROM tokens WHERE from_file = 1 AND revoked = 0 AND "
          "NOT (encode(digest, 'hex') = ANY(string_to_array($1, ',')))",
          {listed});
  if (!gone) return std::unexpected(gone.error());
  report.removed = gone->changed();
  if (auto e = tx.commit()) return std::unexpected(*e);
  return report;
}

Result<std::vector<StoredToken>> PgStore::tokens() {
  auto rows =
      run("SELECT t.id, encode(t.digest, 'hex'), t.account_id, a.email, t.from_file, t.created, "
          "t.revoked FROM tokens t JOIN accounts a ON a.id = t.account_id ORDER BY t.id");
  if (!rows) return std::unexpected(rows.error());
  std::vector<StoredToken> out;
  for (int r = 0; r < rows->count(); ++r) {
    out.push_back(StoredToken{rows->integer(r, 0), digestFromHex(rows->text(r, 1)),
                              rows->integer(r, 2), rows->text(r, 3), rows->integer(r, 4) != 0,
                              rows->integer(r, 5), rows->integer(r, 6)});
  }
  return out;
}

// Only the digest is stored, so the text returned here cannot be had again later. It is given out
// after the commit, and an error never comes with a token.
Result<std::string> PgStore::addToken(const std::string& email) {
  auto made = newTokenText();
  if (!made) return std::unexpected(made.error());
  std::string token = std::move(*made);
  PgTransaction tx(*this);
  if (tx.failed()) return std::unexpected(*tx.failed());
  auto account = accountFor(email);
  if (!account) return std::unexpected(account.error());
  auto add =
      run("INSERT INTO tokens(digest, account_id, created) VALUES(decode($1, 'hex'), $2, $3)",
          {hexDigest(tokenDigest(token)), std::to_string(*account), std::to_string(nowSeconds())});
  if (!add) return std::unexpected(add.error());
  if (auto e = tx.commit()) return std::unexpected(*e);
  return token;
}

// An argument with an '@' is an email and revokes each valid token of that account, which may be
// none; anything else is a prefix that validTokenWithPrefix resolves. The number revoked is
// returned.
Result<std::size_t> PgStore::revoke(const std::string& emailOrPrefix) {
  PgTransaction tx(*this);
  if (tx.failed()) return std::unexpected(*tx.failed());
  std::vector<std::int64_t> ids;
  if (emailOrPrefix.find('@') != std::string::npos) {
    auto rows =
        run("SELECT t.id FROM tokens t JOIN accounts a ON a.id = t.account_id "
            "WHERE a.email = $1 AND t.revoked = 0 ORDER BY t.id",
            {emailOrPrefix});
    if (!rows) return std::unexpected(rows.error());
    for (int r = 0; r < rows->count(); ++r) ids.push_back(rows->integer(r, 0));
  } else {
    // Read inside the transaction: the counter's lock keeps other write transactions out between
    // this look at the tokens and the updates below.
    auto all = tokens();
    if (!all) return std::unexpected(all.error());
    auto matching = validTokenWithPrefix(*all, emailOrPrefix);
    if (!matching) return std::unexpected(matching.error());
    ids = std::move(*matching);
  }
  for (std::int64_t id : ids) {
    // The column holds the time of the revocation in seconds; 0 means the token is still valid.
    auto set = run("UPDATE tokens SET revoked = $1 WHERE id = $2",
                   {std::to_string(nowSeconds()), std::to_string(id)});
    if (!set) return std::unexpected(set.error());
  }
  if (auto e = tx.commit()) return std::unexpected(*e);
  return ids.size();
}

Result<std::vector<StoredAccount>> PgStore::accounts() {
  auto rows = run("SELECT id, email, rate FROM accounts ORDER BY email COLLATE \"C\"");
  if (!rows) return std::unexpected(rows.error());
  std::vector<StoredAccount> out;
  for (int i = 0; i < rows->count(); ++i) {
    StoredAccount a{rows->integer(i, 0), rows->text(i, 1), std::nullopt};
    // A NULL rate stays absent, which is not the same as a rate of 0.
    if (!rows->null(i, 2)) a.rate = rows->integer(i, 2);
    out.push_back(std::move(a));
  }
  return out;
}

// Without a rate the column is set to NULL. An unknown email gives false and returns before the
// commit, so the raised counter is rolled back too and other servers see no change.
Result<bool> PgStore::setAccountRate(const std::string& email, std::optional<std::int64_t> rate) {
  PgTransaction tx(*this);
  if (tx.failed()) return std::unexpected(*tx.failed());
  std::optional<std::string> value;
  if (rate) value = std::to_string(*rate);
  auto set = run("UPDATE accounts SET rate = $1 WHERE email = $2", {value, email});
  if (!set) return std::unexpected(set.error());
  if (set->changed() == 0) return false;
  if (auto e = tx.commit()) return std::unexpected(*e);
  return true;
}

Result<std::vector<StoredName>> PgStore::names() {
  // Byte order, as the state file sorts them, whatever the database's collation.
  auto rows =
      run("SELECT n.name, n.account_id, a.email, n.tcp_port, n.udp_port, n.last_used "
          "FROM names n JOIN accounts a ON a.id = n.account_id ORDER BY n.name COLLATE \"C\"");
  if (!rows) return std::unexpected(rows.error());
  std::vector<StoredName> out;
  for (int r = 0; r < rows->count(); ++r) {
    StoredName n{rows->text(r, 0), rows->integer(r, 1), rows->text(r, 2),
                 std::nullopt,     std::nullopt,        rows->integer(r, 5)};
    if (!rows->null(r, 3)) n.tcpPort = static_cast<std::uint16_t>(rows->integer(r, 3));
    if (!rows->null(r, 4)) n.udpPort = static_cast<std::uint16_t>(rows->integer(r, 4));
    out.push_back(std::move(n));
  }
  return out;
}

// Writes a new reservation or replaces the account, ports and last use of an existing one. The
// policy columns are not in the list, so an existing name keeps its policy.
Status PgStore::saveName(const StoredName& name) {
  PgTransaction tx(*this);
  if (tx.failed()) return tx.failed();
  auto saved =
      run("INSERT INTO names(name, account_id, tcp_port, udp_port, last_used) "
          "VALUES($1, $2, $3, $4, $5) ON CONFLICT(name) DO UPDATE SET "
          "account_id = excluded.account_id, tcp_port = excluded.tcp_port, "
          "udp_port = excluded.udp_port, last_used = excluded.last_used",
          {name.name, std::to_string(name.accountId), portText(name.tcpPort),
           portText(name.udpPort), std::to_string(name.lastUsed)});
  if (!saved) return saved.error();
  return tx.commit();
}

Status PgStore::touchName(const std::string& name, std::int64_t lastUsed) {
  PgTransaction tx(*this);
  if (tx.failed()) return tx.failed();
  auto set =
      run("UPDATE names SET last_used = $1 WHERE name = $2", {std::to_string(lastUsed), name});
  if (!set) return set.error();
  return tx.commit();
}

// Leaves no entry in name_releases, unlike releaseName(), so releasesAfter() does not tell of it.
Status PgStore::deleteName(const std::string& name) {
  PgTransaction tx(*this);
  if (tx.failed()) return tx.failed();
  auto gone = run("DELETE FROM names WHERE name = $1", {name});
  if (!gone) return gone.error();
  return tx.commit();
}

// Deletes the reservation and records the release in one transaction, so a reader never finds one
// without the other. The trim keeps the newest 1000 ids: with 1500 as the highest, those up to 500
// go. A name without a reservation gives false and records nothing.
Result<bool> PgStore::releaseName(const std::string& name) {
  PgTransaction tx(*this);
  if (tx.failed()) return std::unexpected(*tx.failed());
  auto gone = run("DELETE FROM names WHERE name = $1", {name});
  if (!gone) return std::unexpected(gone.error());
  if (gone->changed() == 0) return false;
  auto recorded = run("INSERT INTO name_releases(name, at) VALUES($1, $2)",
                      {name, std::to_string(nowSeconds())});
  if (!recorded) return std::unexpected(recorded.error());
  // Only the latest releases matter to a running server; older ones are dropped.
  auto trimmed =
      run("DELETE FROM name_releases WHERE id <= (SELECT max(id) - 1000 FROM name_releases)");
  if (!trimmed) return std::unexpected(trimmed.error());
  if (auto e = tx.commit()) return std::unexpected(*e);
  return true;
}

// The caller passes the highest id it has handled. Ids follow the order of the commits, because
// each release takes the counter's lock first, so a lower id cannot turn up after a higher one was
// read.
Result<std::vector<std::pair<std::int64_t, std::string>>> PgStore::releasesAfter(
    std::int64_t afterId) {
  auto rows = run("SELECT id, name FROM name_releases WHERE id > $1 ORDER BY id",
                  {std::to_string(afterId)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (int r = 0; r < rows->count(); ++r) out.emplace_back(rows->integer(r, 0), rows->text(r, 1));
  return out;
}

Result<std::int64_t> PgStore::lastReleaseId() {
  // An empty table has no maximum; it counts as 0, from which releasesAfter() gives everything
  // that follows.
  auto rows = run("SELECT coalesce(max(id), 0) FROM name_releases");
  if (!rows) return std::unexpected(rows.error());
  return rows->integer(0, 0);
}

// Gives only names with some policy set; the caller takes a name that is missing here as having
// none. That is why one policy that cannot be read fails the whole call: skipping it would lift
// that name's restrictions.
Result<std::vector<std::pair<std::string, NamePolicy>>> PgStore::policies() {
  auto rows =
      run("SELECT name, policy_allow, policy_deny, policy_basic_auth, policy_proxy_protocol "
          "FROM names WHERE policy_allow != '' OR policy_deny != '' OR "
          "policy_basic_auth != '' OR policy_proxy_protocol != 'off' ORDER BY name COLLATE \"C\"");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<std::string, NamePolicy>> out;
  for (int r = 0; r < rows->count(); ++r) {
    auto policy =
        policyFromTexts({rows->text(r, 1), rows->text(r, 2), rows->text(r, 3), rows->text(r, 4)});
    if (!policy)
      return fail(label_ + ": the policy of " + rows->text(r, 0) + ": " + policy.error().message());
    out.emplace_back(rows->text(r, 0), std::move(*policy));
  }
  return out;
}

Result<std::optional<NamePolicy>> PgStore::policyOf(const std::string& name) {
  auto rows =
      run("SELECT policy_allow, policy_deny, policy_basic_auth, policy_proxy_protocol "
          "FROM names WHERE name = $1",
          {name});
  if (!rows) return std::unexpected(rows.error());
  // No such name: the result succeeds but holds no policy, which tells it apart from a failed
  // query.
  if (rows->count() == 0) return std::optional<NamePolicy>();
  auto policy =
      policyFromTexts({rows->text(0, 0), rows->text(0, 1), rows->text(0, 2), rows->text(0, 3)});
  if (!policy) return fail(label_ + ": the policy of " + name + ": " + policy.error().message());
  return std::optional<NamePolicy>(std::move(*policy));
}

Result<bool> PgStore::setPolicy(const std::string& name, const NamePolicy& policy) {
  PolicyTexts texts = policyTexts(policy);
  PgTransaction tx(*this);
  if (tx.failed()) return std::unexpected(*tx.failed());
  auto set =
      run("UPDATE names SET policy_allow = $1, policy_deny = $2, policy_basic_auth = $3, "
          "policy_proxy_protocol = $4 WHERE name = $5",
          {texts.allow, texts.deny, texts.basicAuth, texts.proxyProtocol, name});
  if (!set) return std::unexpected(set.error());
  // Policies live in the row of the name, so a name that is not reserved cannot have one. The
  // return before the commit rolls the counter back.
  if (set->changed() == 0) return false;
  if (auto e = tx.commit()) return std::unexpected(*e);
  return true;
}

// The mark belongs to this store object and goes up by one however many changes came: from 7 seen
// to a count of 9 is one step. Its own commits move seenChanges_ along and do not raise it, unless
// another writer came in between. Leases and live tunnels do not touch the counter.
Result<std::int64_t> PgStore::changeMark() {
  auto rows = run("SELECT count FROM store_changes");
  if (!rows) return std::unexpected(rows.error());
  std::int64_t count = rows->integer(0, 0);
  if (count != seenChanges_) {
    seenChanges_ = count;
    ++mark_;
  }
  return mark_;
}

// Gives true when the id was free or its lease had lapsed. While a lease still runs, the WHERE
// lets no row be updated and none is returned, even to the node that holds it. Times come from the
// database's clock, so the nodes' clocks need not agree.
Result<bool> PgStore::takeLease(const std::string& node, const std::string& address,
                                std::chrono::milliseconds lease) {
  auto rows =
      run("INSERT INTO nodes(id, address, lease_until) "
          "VALUES($1, $2, now() + $3 * interval '1 millisecond') "
          "ON CONFLICT(id) DO UPDATE SET address = excluded.address, "
          "lease_until = excluded.lease_until WHERE nodes.lease_until < now() RETURNING id",
          {node, address, std::to_string(lease.count())});
  if (!rows) return std::unexpected(rows.error());
  return rows->count() == 1;
}

// The condition is the opposite of the one in takeLease(): a running lease can only be renewed and
// a lapsed one only taken. False means that the lease lapsed or the row is gone.
Result<bool> PgStore::renewLease(const std::string& node, const std::string& address,
                                 std::chrono::milliseconds lease) {
  auto rows =
      run("UPDATE nodes SET address = $2, lease_until = now() + $3 * interval '1 millisecond' "
          "WHERE id = $1 AND lease_until >= now() RETURNING id",
          {node, address, std::to_string(lease.count())});
  if (!rows) return std::unexpected(rows.error());
  return rows->count() == 1;
}

// With the row deleted, takeLease() can insert the id at once instead of waiting for the lease to
// run out.
Status PgStore::dropLease(const std::string& node) {
  auto gone = run("DELETE FROM nodes WHERE id = $1", {node});
  if (!gone) return gone.error();
  return std::nullopt;
}

// Gives the node that holds the name afterwards: the caller has won only if that is its own id. An
// error means that the holder is not known.
Result<std::string> PgStore::claimLive(const LiveClaim& tunnel, const std::string& node) {
  // The claim wins or it doesn't in its one statement; the holder of a name it did not win is
  // read after it, and when that one gave the name up in between, the claim is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The name's ports may be held by another name's row of a node whose lease lapsed (the
    // operator gave the port to another name meanwhile): that row goes first.
    if (tunnel.tcpPort || tunnel.udpPort) {
      // An absent port is NULL here, and a comparison with NULL matches no row, so only the ports
      // the tunnel has can clear another. A row whose node still has a running lease is left
      // alone.
      auto cleared =
          run("DELETE FROM live_tunnels WHERE name <> $1 AND (tcp_port = $2 OR udp_port = $3) "
              "AND NOT EXISTS (SELECT 1 FROM nodes WHERE nodes.id = live_tunnels.node "
              "AND nodes.lease_until >= now())",
              {tunnel.name, portText(tunnel.tcpPort), portText(tunnel.udpPort)});
      if (!cleared) return std::unexpected(cleared.error());
      // The names of the deleted rows are not read, so "*" stands for all routes, as it does in
      // releaseAllLive().
      if (cleared->changed() > 0) notifyRoutes("*");
    }
    auto claimed =
        run("INSERT INTO live_tunnels(name, account_id, node, type, tcp_port, udp_port) "
            "VALUES($1, $2, $3, $4, $5, $6) "
            "ON CONFLICT(name) DO UPDATE SET account_id = excluded.account_id, "
            "node = excluded.node, type = excluded.type, tcp_port = excluded.tcp_port, "
            "udp_port = excluded.udp_port "
            "WHERE live_tunnels.node = excluded.node OR NOT EXISTS (SELECT 1 FROM nodes "
            "WHERE nodes.id = live_tunnels.node AND nodes.lease_until >= now()) "
            "RETURNING node",
            {tunnel.name, std::to_string(tunnel.accountId), node, tunnel.type,
             portText(tunnel.tcpPort), portText(tunnel.udpPort)});
    if (!claimed) return std::unexpected(claimed.error());
    // The row is overwritten when it belongs to this node already or when its holder has no
    // running lease. Otherwise the WHERE stops the update, and RETURNING gives no row.
    if (claimed->count() == 1) {
      notifyRoutes(tunnel.name);
      return claimed->text(0, 0);
    }
    auto holder = run("SELECT node FROM live_tunnels WHERE name = $1", {tunnel.name});
    if (!holder) return std::unexpected(holder.error());
    if (holder->count() == 1) return holder->text(0, 0);
  }
  return fail(label_ + ": the name " + tunnel.name + " changed hands while it was claimed");
}

// The database works out the time left, so the caller needs no clock that agrees with it. It is
// rounded up to whole milliseconds, 1.2345 s giving 1235, and a lapsed lease gives 0.
Result<NodeLease> PgStore::nodeLease(const std::string& node) {
  auto rows = run(
      "SELECT address, GREATEST(0, CEIL(EXTRACT(EPOCH FROM lease_until - now()) * 1000))::bigint "
      "FROM nodes WHERE id = $1",
      {node});
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() != 1) return NodeLease{};
  return NodeLease{rows->text(0, 0), std::chrono::milliseconds(rows->integer(0, 1))};
}

// Matching the node as well keeps a late release from deleting the row of another node that took
// the name over meanwhile. Without a deleted row nothing is announced.
Status PgStore::releaseLive(const std::string& name, const std::string& node) {
  auto gone = run("DELETE FROM live_tunnels WHERE name = $1 AND node = $2", {name, node});
  if (!gone) return gone.error();
  if (gone->changed() > 0) notifyRoutes(name);
  return std::nullopt;
}

Status PgStore::releaseAllLive(const std::string& node) {
  auto gone = run("DELETE FROM live_tunnels WHERE node = $1", {node});
  if (!gone) return gone.error();
  if (gone->changed() > 0) notifyRoutes("*");
  return std::nullopt;
}

void PgStore::notifyRoutes(const std::string& payload) {
  // Once the change is committed: a listener that reads the route on this news sees it. A news
  // lost to a connection that broke just now is made up for by the listeners, which read every
  // route again whenever their own connection was made again.
  auto told = run("SELECT pg_notify($1, $2)", {std::string(kRoutesChannel), payload});
  (void)told;
}

// An empty name gives all routes. The left join keeps tunnels whose node has no row any more, with
// an empty address, and lapsed leases are not filtered out, so the caller must judge whether a
// node can be reached.
Result<std::vector<LiveRoute>> PgStore::liveRoutes(const std::string& name) {
  const char* sql =
      "SELECT t.name, t.account_id, t.type, t.tcp_port, t.udp_port, t.node, "
      "coalesce(n.address, '') FROM live_tunnels t LEFT JOIN nodes n ON n.id = t.node "
      "WHERE $1 = '' OR t.name = $1 ORDER BY t.name";
  auto rows = run(sql, {name});
  if (!rows) return std::unexpected(rows.error());
  std::vector<LiveRoute> out;
  for (int r = 0; r < rows->count(); ++r) {
    LiveRoute route;
    route.tunnel.name = rows->text(r, 0);
    route.tunnel.accountId = rows->integer(r, 1);
    route.tunnel.type = rows->text(r, 2);
    if (!rows->null(r, 3)) route.tunnel.tcpPort = static_cast<std::uint16_t>(rows->integer(r, 3));
    if (!rows->null(r, 4)) route.tunnel.udpPort = static_cast<std::uint16_t>(rows->integer(r, 4));
    route.node = rows->text(r, 5);
    route.address = rows->text(r, 6);
    out.push_back(std::move(route));
  }
  return out;
}

Status PgStore::listenForRoutes() {
  // LISTEN takes no parameter, so the channel is put into the text. PostgreSQL folds an unquoted
  // name to lower case there but not in pg_notify, so the channel's name must be in lower case.
  // The subscription ends with the connection and has to be made again after a reconnect.
  return script((std::string("LISTEN ") + kRoutesChannel).c_str(), "listen");
}

// Waits up to `wait` for news and gives the payloads, or an empty list on a timeout. A broken
// connection is reported and not made again here, because a new one would not be listening and
// news may have been missed.
Result<std::vector<std::string>> PgStore::routeChanges(std::chrono::milliseconds wait) {
  pg_conn* conn = conn_.get();
  std::vector<std::string> out;
  auto collect = [&] {
    while (pgNotify* news = PQnotifies(conn)) {
      out.emplace_back(news->extra);
      PQfreemem(news);
    }
  };
  if (PQstatus(conn) == CONNECTION_BAD) return std::unexpected(error("cannot connect"));
  // News that libpq has already read along with an earlier answer does not make the socket
  // readable, so it is collected before the wait; otherwise it would lie there until more data
  // came.
  collect();
  if (!out.empty()) return out;
  pollfd watched{PQsocket(conn), POLLIN, 0};
  if (watched.fd < 0) return std::unexpected(error("cannot connect"));
  int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
  // A signal that interrupts the wait counts as a timeout: the list comes back empty and the
  // caller asks again.
  if (ready < 0 && errno != EINTR) return std::unexpected(error("wait"));
  if (ready > 0) {
    // Readable may also mean that the server closed the connection, which shows only when the
    // input is read. Input without a notification gives an empty list before the time is up.
    if (PQconsumeInput(conn) == 0 || PQstatus(conn) == CONNECTION_BAD)
      return std::unexpected(error("connection lost"));
    collect();
  }
  return out;
}

}  // namespace vexlin::server
