#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "config/paths.h"
#include "config/yaml_emit.h"

namespace vexlin {
namespace {

// The directory part of path, as a path of its own ("." for a bare file name).
std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? "/" : path.substr(0, end);
}

// Creates dir and its missing parents, each owner-only; directories that exist stay as they are.
Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return fileError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentOf(dir);
  if (parent != dir && parent != ".") {
    if (Status err = makeDirectories(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fileError("mkdir", dir, errno);
  return std::nullopt;
}

}  // namespace

Status saveConfig(const std::string& path, const Config& config) {
  if (Status err = makeDirectories(parentOf(path))) return err;
  std::string bytes = encodeConfig(config);
  // A FIFO, device or socket at the path is refused before it is opened, and again after (the
  // open is non-blocking, so a FIFO without a reader can't hold it); a directory fails to open.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return notRegularFile(path);
  }
  // Rewritten in place: an existing file keeps its permission bits, a new one is owner-only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENXIO ? notRegularFile(path) : fileError("open", path, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegularFile(path);
  }
  if (::ftruncate(fd, 0) != 0) {
    int code = errno;
    ::close(fd);
    return fileError("truncate", path, code);
  }
  std::string_view left = bytes;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fileError("write", path, code);
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fileError("close", path, errno);
  return std::nullopt;
}

}  // namespace vexlin
