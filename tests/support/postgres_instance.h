#pragma once

// A PostgreSQL server of the test process's own: initdb in a temporary directory, listening on a
// Unix socket in that directory only (no TCP port), started on first use and stopped and removed
// when the process ends. PostgreSQL refuses to run as root: a test run by root runs it as the
// system's postgres user. Each test takes a database of its own (createDatabase), so tests stay
// independent while the server starts once.

#include <memory>
#include <string>
#include <vector>

namespace vexlin::test {

class PostgresInstance {
 public:
  // The process's instance, started now if it is not running yet; nullptr when PostgreSQL is not
  // installed or would not start, with the reason in `why`.
  static PostgresInstance* shared(std::string* why = nullptr);

  ~PostgresInstance();
  PostgresInstance(const PostgresInstance&) = delete;
  PostgresInstance& operator=(const PostgresInstance&) = delete;

  // The one role that must give a password (scram-sha-256); every other role is trusted on the
  // socket. It exists once createPasswordRole made it.
  static constexpr char kPasswordRole[] = "vexlin_pw";

  // A new empty database owned by `owner`; gives its name.
  std::string createDatabase(const std::string& owner = "postgres");
  // The directory of the server's socket.
  const std::string& socketDir() const { return dir_; }
  // The URI of `database` as `user`, with no password in it (the socket trusts all but
  // kPasswordRole).
  std::string uri(const std::string& database, const std::string& user = "postgres") const;
  // Runs SQL as the superuser on `database`; fails the current test on an error.
  void execute(const std::string& database, const std::string& sql);
  // Makes kPasswordRole with this password (once per instance).
  void createPasswordRole(const std::string& password);
  // Stops the server at once, as a crash would (pg_ctl stop -m immediate), after a checkpoint
  // that keeps what was committed, and starts it again on the same data; each gives the reason
  // it failed, or empty.
  std::string crash();
  std::string startAgain();

 private:
  PostgresInstance() = default;
  std::string start();   // the reason it failed, or empty
  std::string launch();  // pg_ctl start on the data made by start()
  void stop();
  std::string run(const std::string& program, const std::vector<std::string>& args);

  std::string bin_;  // the directory of initdb, pg_ctl and postgres
  std::string dir_;  // the socket's directory; data/ and log beside it
  bool asPostgres_ = false;
  bool running_ = false;
  bool passwordRole_ = false;
  int databases_ = 0;
};

}  // namespace vexlin::test
