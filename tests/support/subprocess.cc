/*
 * Starts child programs with their standard streams on pipes, and holds the helpers for temporary
 * directories, environment variables and files that tests need around them. The constructor forks
 * and keeps the parent's pipe ends; pump() then moves output into out_ and err_, and is driven by
 * waitFor() and wait(). Output is therefore collected only while one of those two runs. status_
 * stays empty until wait() has reaped the child, and the signalling methods and the destructor
 * rely on that.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vexlin::test {
namespace {

namespace fs = std::filesystem;

// Setting the descriptor to -1 marks the stream as closed, so a second call does nothing and
// cannot close a number that has since been reused.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child writing to a test that stopped reading must not kill the test with SIGPIPE.
void ignoreSigpipeOnce() {
  // The static's initializer runs once per process. With the signal ignored, a write to a closed
  // pipe fails with EPIPE instead, and writeStdin() returns on it.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

std::vector<std::string> childEnvironment(const SubprocessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // Removal comes before setting, so a name in both lists ends up set to the value from setEnv.
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.setEnv) env[name] = value;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vexlin-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  // mkdtemp has replaced the X characters in place, so pattern now holds the real path.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away; give them back so that removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // This must happen before the iterator advances, because advancing opens the directory just
    // visited.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<const std::string, std::optional<std::string>>> values) {
  for (const auto& [name, value] : values) set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // An empty optional records that the variable did not exist, so it is removed rather than set to
  // an empty string.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name is saved. If a test sets it to "1" and then to "2", the
  // destructor still restores the value from before the "1".
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  // An error here is not reported by itself; it shows up as the failed write below.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) ADD_FAILURE() << "cannot write " << path;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  // An empty file gives an empty string, not nullopt: copying no characters sets a fail bit on
  // bytes, while the check looks at file.
  if (file.bad()) return std::nullopt;
  return bytes.str();
}

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& args,
                       SubprocessOptions options)
    : safetyLimit_(options.safetyLimit) {
  ignoreSigpipeOnce();
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of every program started later. A stray copy of a
  // write end would keep the reader from seeing end of file. The copies dup2 makes in the child do
  // not carry the flag, so its standard streams survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> envp;
  // The pointers refer into the strings of env, which must not change or go away before execve.
  // The same holds for argv and argStore.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = options.workDir.empty() ? nullptr : options.workDir.c_str();

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  // If chdir or execve fails, the child exits with 127, which wait() reports like any other exit
  // status. _exit skips the exit handlers and buffered output copied from the test process.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Ignored signals and the blocked mask survive exec: give the program a clean start.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir != nullptr && ::chdir(dir) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has just closed its copies of the child's ends; with them open, stdout_ and stderr_
  // would never reach end of file. Both are made non-blocking because pump() reads until nothing
  // is left.
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
  ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
  if (!options.stdinBytes.empty()) writeStdin(options.stdinBytes);
  if (options.closeStdin) closeStdin();
}

Subprocess::~Subprocess() {
  // Once status_ is set the process has been reaped and its number may belong to another one, so
  // no signal is sent. Otherwise waitpid follows the kill so that no zombie remains.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

void Subprocess::writeStdin(std::string_view bytes) {
  while (stdin_ >= 0 && !bytes.empty()) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the child closed its input: what it reads is its own business
    }
    // A pipe may take just part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Subprocess::closeStdin() { closeFd(stdin_); }

// Does one round of poll and read. True means that something happened and the caller should check
// its condition again; false means that both streams have ended, the time is up or poll failed.
bool Subprocess::pump(std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2];
  int count = 0;
  std::string* sinks[2];
  int* owners[2];
  // Open streams are packed to the front, so index i means the same stream in fds, sinks and
  // owners. With stdout closed, stderr takes index 0.
  for (auto [fd, sink] : {std::pair{&stdout_, &out_}, std::pair{&stderr_, &err_}}) {
    if (*fd < 0) continue;
    fds[count] = pollfd{*fd, POLLIN, 0};
    sinks[count] = sink;
    owners[count] = fd;
    ++count;
  }
  if (count == 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count()));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  for (int i = 0; i < count; ++i) {
    // A hang-up without data also sets revents; the read below then returns 0 and the stream is
    // closed.
    if (fds[i].revents == 0) continue;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(*owners[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closeFd(*owners[i]);  // end of file or a broken pipe
      break;
    }
  }
  return true;
}

bool Subprocess::waitFor(std::string_view text, Stream stream) { return waitFor(text, stream, 0); }

bool Subprocess::waitFor(std::string_view text, Stream stream, std::size_t from) {
  // The whole collected text is searched each time, so a match split over two reads is found. The
  // offset from lets a caller skip output it has already seen.
  auto found = [&] {
    return (stream != Stream::Err && out_.find(text, from) != std::string::npos) ||
           (stream != Stream::Out && err_.find(text, from) != std::string::npos);
  };
  // One deadline covers all rounds, so a child that keeps printing cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + safetyLimit_;
  while (!found()) {
    if (!pump(deadline)) return found();
  }
  return true;
}

void Subprocess::interrupt() const {
  // After wait() the process number may have been reused, so the signal is held back.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGINT);
}

void Subprocess::kill() const {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// Drains both streams before waiting for the exit, since a child blocked on a full pipe would
// never end. Standard input stays open meanwhile, so a child that reads to end of file needs
// closeStdin() first. Repeated calls return the stored status, and -1 means that no child was
// started.
int Subprocess::wait() {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + safetyLimit_;
  while (stdout_ >= 0 || stderr_ >= 0) {
    // The time left is cut to whole milliseconds: with 0.4 ms to go pump() already returns false,
    // and the loop repeats until the deadline has really passed.
    if (!pump(deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
  // Output ended, yet a child that closed its streams may still run: wait for its end (a
  // process descriptor becomes readable then) up to the same limit.
  int status = 0;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd, POLLIN, 0};
    // No time left counts as a timeout, the same as poll returning 0.
    int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    ::close(pidfd);
    if (ready == 0) {
      // The killed child is still reaped below, and its status then normally becomes 128 + 9 =
      // 137.
      ADD_FAILURE() << "child " << pid_ << " did not end within the safety limit";
      ::kill(pid_, SIGKILL);
    }
  }
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status_ = -1;
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The shell's convention keeps signals apart from ordinary small exit codes: an end by SIGINT
    // (2) gives 130.
    status_ = 128 + WTERMSIG(status);
  } else {
    status_ = -1;
  }
  closeFd(stdin_);
  return *status_;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     SubprocessOptions options) {
  Subprocess child(program, args, std::move(options));
  RunResult result;
  // wait() has to come first, because it is what collects the output read next.
  result.status = child.wait();
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace vexlin::test
