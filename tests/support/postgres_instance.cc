/*
 * Runs a private PostgreSQL server by calling its command line programs through runProgram and
 * talks to it through libpq. The first call of shared() takes the path start(), initdb, access
 * rules, launch(); later calls reuse that result. Steps that can fail return their reason as text,
 * and an empty string means success. running_ follows the server's state, so that the destructor
 * stops it before the data directory is removed.
 */
#include "support/postgres_instance.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "support/subprocess.h"

namespace vexlin::test {

PostgresInstance* PostgresInstance::shared(std::string* why) {
  // Destroyed when the process ends, which stops the server and removes its directory.
  static std::unique_ptr<PostgresInstance> instance;
  static std::string failure;
  // One attempt is made per process: after a failure, later calls get nullptr and the same reason
  // at once.
  static bool tried = false;
  if (!tried) {
    tried = true;
    instance.reset(new PostgresInstance());
    failure = instance->start();
    if (!failure.empty()) instance.reset();
  }
  if (why) *why = failure;
  return instance.get();
}

PostgresInstance::~PostgresInstance() { stop(); }

// Runs a program from bin_ and waits for it to end. When asPostgres_ is set, setpriv becomes the
// program started and the real path follows "--", so that setpriv does not read the program's
// arguments as its own.
std::string PostgresInstance::run(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> all;
  std::string path = bin_ + "/" + program;
  if (asPostgres_) {
    all = {"--reuid=postgres", "--regid=postgres", "--init-groups", "--", path};
    path = "/usr/bin/setpriv";
  }
  all.insert(all.end(), args.begin(), args.end());
  SubprocessOptions options;
  // These variables would otherwise supply defaults to the PostgreSQL programs and could point
  // them at another server or data directory.
  options.unsetEnv = {"PGHOST", "PGPORT", "PGDATA", "PGUSER", "PGDATABASE"};
  RunResult result = runProgram(path, all, options);
  if (result.status == 0) return {};
  return program + " exited with " + std::to_string(result.status) + ": " + result.out + result.err;
}

std::string PostgresInstance::start() {
  namespace fs = std::filesystem;
  // With an error code passed, a missing directory gives an empty loop instead of an exception,
  // and bin_ stays empty.
  std::error_code ec;
  // The newest server of the system's (Debian keeps each version in a directory of its own).
  for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = version.path() / "bin";
    if (fs::exists(bin + "/pg_ctl") && bin > bin_) bin_ = bin;
  }
  if (bin_.empty()) return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/pg_ctl)";
  char name[] = "/tmp/vexlin-pg-XXXXXX";
  if (!mkdtemp(name)) return "cannot make a directory in /tmp";
  // Set as soon as the directory exists, so that stop() removes it even if a later step fails.
  dir_ = name;
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (!user) return "running as root and there is no postgres user to run PostgreSQL as";
    // mkdtemp gives access to the owner alone, here root, while initdb and the server run as
    // postgres and must create files inside.
    if (chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) return "cannot chown " + dir_;
    asPostgres_ = true;
  }
  const std::string data = dir_ + "/data";
  if (auto failed = run("initdb", {"-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                                   "--locale=C", "--no-sync", "--no-instructions"});
      !failed.empty())
    return failed;
  // The password role's line comes first: the first line that fits a connection decides.
  auto hba = readFile(data + "/pg_hba.conf");
  if (!hba) return "cannot read " + data + "/pg_hba.conf";
  // The existing file is truncated in place and so keeps its owner, which the server needs in
  // order to read it.
  writeFile(data + "/pg_hba.conf",
            std::string("local all ") + kPasswordRole + " scram-sha-256\n" + *hba);
  return launch();
}

std::string PostgresInstance::launch() {
  // Durability is no concern of a test's database.
  const std::string settings = "-c listen_addresses='' -k " + dir_ +
                               " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  // With -w pg_ctl returns once the server accepts connections, so callers may connect right after
  // launch(). On failure the server's log is added, since it usually holds the real cause.
  if (auto failed = run("pg_ctl", {"start", "-w", "-s", "-D", dir_ + "/data", "-l", dir_ + "/log",
                                   "-o", settings});
      !failed.empty())
    return failed + (readFile(dir_ + "/log").value_or(""));
  running_ = true;
  return {};
}

std::string PostgresInstance::crash() {
  // Commits are not waited for (synchronous_commit=off): without a checkpoint first, the last of
  // them would be lost with the crash, as they would on a real server so configured.
  execute("postgres", "CHECKPOINT");
  if (auto failed = run("pg_ctl", {"stop", "-m", "immediate", "-w", "-s", "-D", dir_ + "/data"});
      !failed.empty())
    return failed;
  // The data directory stays for startAgain(), and the destructor will not try to stop a server
  // that is already down.
  running_ = false;
  return {};
}

std::string PostgresInstance::startAgain() { return launch(); }

void PostgresInstance::stop() {
  // The server has to be down before its files are removed. Errors are dropped because the
  // destructor has nobody to report them to.
  if (running_) run("pg_ctl", {"stop", "-m", "fast", "-w", "-s", "-D", dir_ + "/data"});
  running_ = false;
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string PostgresInstance::uri(const std::string& database, const std::string& user) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&user=" + user;
}

void PostgresInstance::execute(const std::string& database, const std::string& sql) {
  PGconn* conn = PQconnectdb(uri(database).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect to the test's PostgreSQL: " << PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
      ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    PQclear(result);
  }
  // PQfinish is needed after a failed connection too, since PQconnectdb still allocates the
  // object.
  PQfinish(conn);
}

std::string PostgresInstance::createDatabase(const std::string& owner) {
  // Incremented before use, so the names run t1, t2 and so on, unique within this server.
  const std::string name = "t" + std::to_string(++databases_);
  execute("postgres", "CREATE DATABASE " + name + " OWNER " + owner);
  return name;
}

void PostgresInstance::createPasswordRole(const std::string& password) {
  // Later calls return here, so the first password stays even if another one is passed.
  if (passwordRole_) return;
  passwordRole_ = true;
  execute("postgres",
          std::string("CREATE ROLE ") + kPasswordRole + " LOGIN PASSWORD '" + password + "'");
}

}  // namespace vexlin::test
