// Memory of `vexlin start` against the number of configured tunnels (bench/tunnels): the program
// runs N tunnels against a loopback server that refuses every upgrade with 503, and the bench
// reads the program's peak resident memory (VmHWM) once every tunnel has made its first attempt.
//
//   vexlin_tunnels_bench --client <vexlin-test> [--tunnels 1,2000,10000]
//
// The client is the test build of the program, which takes its server URL from
// VEXLIN_TEST_SERVER. Its output goes to /dev/null: with thousands of tunnels the log lines of the
// refused attempts would otherwise fill a pipe and stall it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of this variable to the program; runOnce builds the child's
// environment from it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Answers every request on 127.0.0.1 with 503 and counts the requests.
class RefusingServer {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname then tells which. The thread starts
  // last, once the socket it serves is listening.
  RefusingServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4096) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread from a blocked accept, and the flag, set before it, makes the
  // loop end. The descriptor is closed only after the join, so its number cannot be reused while
  // the thread still holds it.
  ~RefusingServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  int port() const { return port_; }

  // Waits until n requests have been answered in all; false when the limit passed first.
  bool waitRequests(long n, std::chrono::seconds limit) {
    // The wait releases the mutex while sleeping, so serve can go on counting, and tests the count
    // again on each wakeup.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_ >= n; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    requests_ = 0;
  }

 private:
  // One thread handles one connection at a time, so waiting connections queue in the listen
  // backlog. A request is counted only after its answer has been written and the connection
  // closed.
  void serve() {
    static const char kAnswer[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    while (!stopping_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // A request head may arrive in pieces. Searching the collected text finds the blank line
      // even when it is split between two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (write(fd, kAnswer, sizeof kAnswer - 1) < 0) {
        // the client left; nothing to answer
      }
      close(fd);
      {
        std::lock_guard lock(mutex_);
        ++requests_;
      }
      // Notified after the lock is released, so the woken waiter does not run straight into a held
      // mutex.
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_, unlike the stop flag, which the loop reads without a lock.
  long requests_ = 0;
  std::thread thread_;
};

// Reads one field of the process's status in /proc. For a line such as "VmHWM:   51234 kB" the
// number parser skips the blanks and stops before the unit, giving 51234. The result is -1 when
// the field or the process is missing.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Names are unique, but target ports repeat after 1000 tunnels to stay within 3000 to 3999:
// tunnel-1234 gets 3234.
std::string configText(long tunnels) {
  std::string text = "token: bench-token\ntunnels:\n";
  for (long i = 0; i < tunnels; ++i) {
    text += "    tunnel-" + std::to_string(i) + ":\n        type: http\n        target: \"" +
            std::to_string(3000 + i % 1000) + "\"\n";
  }
  return text;
}

// A value of -1 means not measured, as when the wait for the requests timed out.
struct Run {
  long fileBytes = 0;
  long peakKiB = -1;
  long rssKiB = -1;
  double seconds = 0;
  int exitStatus = -1;
};

Run runOnce(const std::string& client, RefusingServer& server, long tunnels,
            const std::string& dir) {
  Run run;
  std::string config = dir + "/tunnels-" + std::to_string(tunnels) + ".yml";
  std::string text = configText(tunnels);
  run.fileBytes = static_cast<long>(text.size());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it.
  std::ofstream(config) << text;

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Settings from the caller's shell must not affect the measurement, so they are left out, and
    // HOME is replaced by the bench's own directory below.
    if (v.rfind("VEXLIN_", 0) == 0 || v.rfind("HOME=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("VEXLIN_TEST_SERVER=http://127.0.0.1:" + std::to_string(server.port()));
  env.push_back("HOME=" + dir);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, because adding a string could move the
  // others. The list must end with a null pointer.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {client, "start", "--config", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Must come before the spawn, or requests of the previous run would count towards this one.
  server.reset();
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, client.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);

  // Memory is read while the child is still running, since an exited process no longer shows these
  // fields. After a timeout the child is still interrupted and reaped below.
  if (server.waitRequests(tunnels, std::chrono::seconds(600))) {
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peakKiB = statusKiB(pid, "VmHWM");
    run.rssKiB = statusKiB(pid, "VmRSS");
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as shells do, 128 plus its number: 130 for SIGINT.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string client;
  std::string counts = "1,2000,10000";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--client") client = argv[i + 1];
    if (flag == "--tunnels") counts = argv[i + 1];
  }
  if (client.empty()) {
    std::fprintf(stderr, "usage: %s --client <vexlin-test> [--tunnels 1,2000,10000]\n", argv[0]);
    return 2;
  }
  // An array and not a literal, because mkdtemp writes the final name into it.
  char dirTemplate[] = "/tmp/vexlin-tunnels-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);

  RefusingServer server;
  std::printf("vexlin start: peak resident memory once every tunnel has made its first attempt\n");
  std::printf("%10s %12s %14s %14s %14s %10s %6s\n", "tunnels", "file bytes", "peak KiB", "RSS KiB",
              "KiB/tunnel", "seconds", "exit");
  std::stringstream list(counts);
  std::string item;
  while (std::getline(list, item, ',')) {
    long tunnels = std::stol(item);
    Run run = runOnce(client, server, tunnels, dir);
    // The whole peak is divided, including what the program needs without tunnels. So 20000 KiB
    // with one tunnel prints 20000.0, while 60000 KiB with 10000 prints 6.0.
    std::printf("%10ld %12ld %14ld %14ld %14.1f %10.2f %6d\n", tunnels, run.fileBytes, run.peakKiB,
                run.rssKiB, run.peakKiB > 0 ? double(run.peakKiB) / double(tunnels) : 0.0,
                run.seconds, run.exitStatus);
    // Shows each row before the next run, which can take minutes, even when the output goes to a
    // pipe.
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
