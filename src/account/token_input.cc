#include "account/token_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vexlin {
namespace {

// UTF-8 forms of the white space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character that s starts with, or 0.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (s.starts_with(space)) return space.size();
  }
  return 0;
}

// Length of the white space character that s ends with, or 0. Every form above begins with a
// lead byte, so a match at the end is always a whole character.
std::size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (s.ends_with(space)) return space.size();
  }
  return 0;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that can't be shown does not stop the read
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal whose echo is off, for the handlers below; one prompt at a time.
int gTerminal = -1;
struct termios gSaved;

// Signals that would end the process with echo still off. One that already has a handler (the
// interrupt, during a command) interrupts the read instead, and is left alone.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreAndDie(int signal) {
  ::tcsetattr(gTerminal, TCSANOW, &gSaved);  // async-signal-safe
  // The handler was installed with SA_RESETHAND: the signal, raised again, takes its default
  // action once this handler returns.
  ::raise(signal);
}

// Echo off on a terminal for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    gTerminal = fd;
    gSaved = saved_;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction current {};
      ::sigaction(kEndingSignals[i], nullptr, &current);
      if (current.sa_handler != SIG_DFL) continue;
      struct sigaction restore {};
      restore.sa_handler = restoreAndDie;
      sigfillset(&restore.sa_mask);
      restore.sa_flags = SA_RESETHAND;
      installed_[i] = ::sigaction(kEndingSignals[i], &restore, nullptr) == 0;
    }
    struct termios quiet = saved_;
    // Line editing stays; nothing typed is shown, not even the line feed.
    quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
    fd_ = fd;
  }

  ~EchoOff() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (!installed_[i]) continue;
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      ::sigaction(kEndingSignals[i], &fallback, nullptr);
    }
    gTerminal = -1;
  }

  // Whether echo was turned off, so a line feed must end the prompt's line.
  bool active() const { return active_; }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_ = -1;
  bool active_ = false;
  bool installed_[std::size(kEndingSignals)] = {};
  struct termios saved_ {};
};

// One line from fd. An interrupted read is tried again, unless the interrupt is how the user
// gives up on a prompt.
Result<std::string> readLineFrom(int fd, bool interruptEnds) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR && !interruptEnds) continue;
      return fail(std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::size_t end = chunk.find('\n');
    if (end != std::string_view::npos) {
      line.append(chunk.substr(0, end + 1));
      return line;
    }
    line.append(chunk);
  }
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

Result<std::string> readLine(int fd) { return readLineFrom(fd, false); }

Result<std::string> readSecretLine(int fd, int errFd, std::string_view prompt) {
  Result<std::string> line;
  {
    EchoOff quiet(fd);
    writeAll(errFd, prompt);
    if (!quiet.active()) return readLine(fd);
    line = readLineFrom(fd, true);
  }
  writeAll(errFd, "\n");
  return line;
}

}  // namespace vexlin
