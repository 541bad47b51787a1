#pragma once

// Runs a program as a child process the way a user would: arguments, environment, standard input,
// and separate captures of standard output and standard error. Plain POSIX, no event loop, so that
// any test can use it cheaply. Every wait ends at the awaited event; the safety limit only keeps a
// broken test from hanging the run.

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlin::test {

#ifdef VEXLIN_TEST_BINARY
// The test build of the program (its server URL comes from VEXLIN_TEST_SERVER).
inline std::string testBinary() { return VEXLIN_TEST_BINARY; }
#endif

// A private directory, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Sets (or with nullopt removes) environment variables of the test process for its lifetime and
// restores them afterwards, so that code reading the environment can be tested in-process.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(
      std::initializer_list<std::pair<const std::string, std::optional<std::string>>> values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file, creating missing parent directories; fails the current test on error.
void writeFile(const std::string& path, std::string_view bytes);
// The whole file, or nullopt when it can't be read.
std::optional<std::string> readFile(const std::string& path);

struct SubprocessOptions {
  // Variables set in (or replacing those of) the test's own environment.
  std::map<std::string, std::string> setEnv;
  // Variables removed from the environment (applied before setEnv).
  std::vector<std::string> unsetEnv;
  // Bytes written to standard input at start. With closeStdin, standard input is closed after
  // them (at once when there are none), so a reader sees end of file; otherwise it stays open
  // for writeStdin.
  std::string stdinBytes;
  bool closeStdin = true;
  // Working directory of the child; empty keeps the test's own.
  std::string workDir;
  // Safety limit for each wait; a test's events normally come long before it.
  std::chrono::milliseconds safetyLimit{60000};
};

enum class Stream { Out, Err, Either };

class Subprocess {
 public:
  // Starts program with args (args excludes the program name, which is program itself).
  Subprocess(const std::string& program, const std::vector<std::string>& args,
             SubprocessOptions options = {});
  ~Subprocess();  // kills a child still running and reaps it
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  void writeStdin(std::string_view bytes);
  void closeStdin();

  // Reads output until text appears on the chosen stream (counting all output so far). False
  // when both streams ended or the safety limit passed first.
  bool waitFor(std::string_view text, Stream stream = Stream::Either);
  // The same, looking only after the first `from` bytes of each stream (a later line than one
  // already seen).
  bool waitFor(std::string_view text, Stream stream, std::size_t from);

  void interrupt() const;  // SIGINT
  void kill() const;       // SIGKILL

  // Reads the rest of both streams and reaps the child. Returns its exit code, 128 + the signal
  // number when a signal ended it, or -1 when the safety limit passed (the child is then killed).
  int wait();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available, waiting at most until deadline; false when nothing is left to read.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
  std::chrono::milliseconds safetyLimit_;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs program to its end and returns both outputs and the exit status.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     SubprocessOptions options = {});

}  // namespace vexlin::test
