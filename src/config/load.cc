#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "config/decode.h"
#include "config/default_server.h"
#include "config/paths.h"

namespace vexlin {
namespace {

// The file system's error in the form "<operation> <path>: <reason>".

struct FileRead {
  std::string bytes;
  int openErrno = 0;  // set when the file could not be opened
  Status error;       // any failure, ready to report
};

FileRead readWholeFile(const std::string& path) {
  FileRead out;
  // Non-blocking, so that a FIFO without a writer can't hold the open; then anything but a
  // regular file is refused before a read could wait on it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.openErrno = errno;
    out.error = fileError("open", path, errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = fileError("stat", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    out.error = fileError("read", path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    out.error = notRegularFile(path);
  }
  if (out.error) {
    ::close(fd);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error = fileError("read", path, errno);
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<Config> loadConfig(const std::string& path) {
  Config config;
  config.Server = defaultServer();

  FileRead read = readWholeFile(path);
  // Settings written by the program's former name are still honoured, but only where the user
  // asked for nothing else: the default path, no VEXLIN_CONFIG, a known configuration directory.
  if (read.openErrno == ENOENT && path == configPath() && !envSetting("VEXLIN_CONFIG")) {
    if (auto dir = userConfigDir()) read = readWholeFile(cleanPath(*dir + "/harbel/config.yml"));
  }

  if (read.openErrno != ENOENT) {
    if (read.error) return std::unexpected(*read.error);
    if (Status decoded = decodeConfig(read.bytes, config)) return std::unexpected(*decoded);
  }

  config.Server = defaultServer();
  if (auto token = envSetting("VEXLIN_TOKEN")) config.Token = *token;
  return config;
}

}  // namespace vexlin
