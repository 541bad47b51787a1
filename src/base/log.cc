/*
 * Writes text to standard output and standard error straight through write(2), with no buffer of
 * its own. Log lines get a time prefix first; everything then passes through writeAll, whose one
 * lock covers both descriptors, so texts from different threads do not mix even on a shared
 * terminal.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>

namespace vexlin {
namespace {

std::mutex outputLock;

void writeAll(int fd, std::string_view text) {
  std::lock_guard<std::mutex> guard(outputLock);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a console that went away is not the program's failure
    }
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string logTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S ", &local);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logTimePrefix();
  line.append(message);
  // back() needs a non-empty string, which the prefix ensures even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

// error must not be null: rethrowing is how the exception's type is found, and it requires one.
void logEscapedException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logLine(std::string("internal error: ") + e.what());
  } catch (...) {
    logLine("internal error: unknown exception");
  }
}

}  // namespace vexlin
