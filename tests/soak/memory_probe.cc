// Loaded into the churn test's server and programs (LD_PRELOAD) to tell the test how much memory
// they hold. A process's RSS also counts the free pages that glibc keeps in its heaps after a
// burst, and that figure creeps up round after round as frees land on pages not touched before;
// a leak shows in the bytes the allocator has handed out and not had back. So the probe answers
// both: the bytes in use (every arena, and the blocks mapped on their own), and the RSS, once the
// free pages have been given back to the kernel (asked with '?') or as the process keeps it
// (asked with '=': nothing is trimmed, so that the test sees what the process itself gives back).
//
// It talks over two FIFOs named after the process in $VEXLIN_MEMORY_PROBE_DIR: the test opens
// <pid>.answer, writes the byte into <pid>.ask, and the probe writes "<in use> <rss>" (bytes,
// KiB) into <pid>.answer and closes it. The probe holds <pid>.ask open from the start
// (one descriptor, there before the test counts them), so the test's open fails at once when the
// process is gone instead of waiting for it.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

long rssKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

void answerQuestions(int ask, std::string answer) {
  char byte;
  while (::read(ask, &byte, 1) == 1) {
    if (byte == '?') ::malloc_trim(0);
    struct mallinfo2 info = ::mallinfo2();
    std::string reply =
        std::to_string(info.uordblks + info.hblkhd) + " " + std::to_string(rssKib()) + "\n";
    int out = ::open(answer.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return;
    ssize_t written = ::write(out, reply.data(), reply.size());
    (void)written;
    ::close(out);
  }
}

__attribute__((constructor)) void startProbe() {
  const char* dir = std::getenv("VEXLIN_MEMORY_PROBE_DIR");
  if (dir == nullptr) return;
  std::string base = std::string(dir) + "/" + std::to_string(::getpid());
  std::string ask = base + ".ask";
  std::string answer = base + ".answer";
  if (::mkfifo(ask.c_str(), 0600) != 0 || ::mkfifo(answer.c_str(), 0600) != 0) return;
  // Read and write, so that the open does not wait for a writer and reads never see an end.
  int askFd = ::open(ask.c_str(), O_RDWR | O_CLOEXEC);
  if (askFd < 0) return;
  // The probe's thread takes none of the process's signals; they stay with its own threads.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread(answerQuestions, askFd, answer).detach();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
