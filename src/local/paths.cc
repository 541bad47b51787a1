/*
 * Turns the target of a request into a name below the shared root and opens it without letting the
 * lookup leave that root. A target is first stripped of scheme, authority and query and
 * percent-decoded; the decoded path is then cleaned into a relative name, and that name is opened
 * against a descriptor of the root. The kernel's openat2 does the confinement, with a check of the
 * opened file's location where the call does not exist. Descriptors travel in a move-only owner,
 * so an early return closes what was opened. When an open fails, its errno and a walk along the
 * name decide the HTTP status.
 */
#include "local/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/off_loop.h"
#include "base/text.h"

namespace vexlin {
namespace {

bool isSchemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The path-and-query part of an absolute-form target ("http://host/a?b" -> "/a?b"); the target
// itself when it is not in absolute form.
std::string_view stripSchemeAndAuthority(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  std::size_t i = 0;
  while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
  // A text such as "a:b" passes the scan but lacks "://", so it comes back whole and is treated as
  // a path.
  if (i == 0 || target.substr(i, 3) != "://") return target;
  std::string_view rest = target.substr(i + 3);
  std::size_t end = rest.find_first_of("/?");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

// The views point into path, which must outlive them. Empty elements are skipped: "a//b/" gives
// "a" and "b".
std::vector<std::string_view> splitElements(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) elements.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return elements;
}

// openat2 appeared in Linux 5.6; on older kernels the name is opened plainly and the result is
// checked against the root's own location.
OpenOutcome openCheckedByLocation(int rootFd, const std::string& relative, int flags) {
  OpenOutcome result;
  int fd = ::openat(rootFd, relative.c_str(), flags);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  // Owned from here on, so that the refusal below closes the descriptor.
  OwnedFd opened(fd);
  // The link under /proc/self/fd names the file that was really opened, after symbolic links were
  // followed. A failed readlink gives an empty string.
  auto location = [](int descriptor) {
    std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    std::string target(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return target;
  };
  std::string root = location(rootFd);
  std::string inside = location(opened.get());
  // The slash keeps a sibling out: with root "/srv/a", the file "/srv/ab/x" does not start with
  // "/srv/a/".
  std::string rootPrefix = root == "/" ? root : root + "/";
  // An unknown location counts as outside: an empty root is refused here, and an empty inside
  // neither equals the root nor has its prefix.
  if (root.empty() || (inside != root && !inside.starts_with(rootPrefix))) {
    // The same errno openat2 gives for a name that leaves the root, so openFailureStatus answers
    // 403 either way.
    result.error = EXDEV;
    return result;
  }
  result.fd = std::move(opened);
  return result;
}

}  // namespace

std::optional<std::string> decodeUrlPath(std::string_view text) { return percentDecode(text); }

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  std::string_view rest = stripSchemeAndAuthority(target);
  RequestTarget result;
  // The query is cut off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c" gives path "/a?b" and rawQuery "c".
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    result.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto decoded = decodeUrlPath(rest);
  if (!decoded) return std::nullopt;
  result.path = std::move(*decoded);
  if (result.path.empty() || result.path.front() != '/') result.path.insert(0, 1, '/');
  return result;
}

std::string urlBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> relativeToRoot(std::string_view cleanName) {
  // The name is later passed as a C string, which would end at the NUL and open a different file.
  if (cleanName.find('\0') != std::string_view::npos) return std::nullopt;
  // Cleaning with a leading "/" stops ".." at the top: "a/../../b" becomes "/b", and without its
  // slash "b".
  std::string relative = cleanPath(std::string("/").append(cleanName)).substr(1);
  if (relative.empty()) relative = ".";
  return relative;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this test a self-move would close the descriptor that the object goes on holding.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() {
  int fd = fd_;
  // Giving up the number here keeps the destructor from closing a descriptor that now belongs to
  // the caller.
  fd_ = -1;
  return fd;
}

OpenOutcome openBeneath(int rootFd, const std::string& relative, int flags, FsWait wait) {
  if (wait == FsWait::kMay) requireOffLoop("openat2");
  flags |= O_CLOEXEC;
  // O_PATH takes no other flags.
  if (!(flags & O_PATH)) flags |= O_NONBLOCK | O_NOCTTY;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // Links that lead above rootFd and the magic links of /proc are refused by the kernel during the
  // lookup itself.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (wait == FsWait::kNever) how.resolve |= RESOLVE_CACHED | RESOLVE_NO_XDEV;
  // Attempts 0 to 7 may be repeated, so a name that keeps racing with renames is tried nine times
  // before EAGAIN is returned.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return OpenOutcome{OwnedFd(static_cast<int>(fd)), 0};
    int error = errno;
    // Without a lookup on the disk, EAGAIN is the cache's answer; the caller takes another way.
    if (wait == FsWait::kNever) return OpenOutcome{OwnedFd(), error};
    // The kernel refuses with EAGAIN when a rename raced the lookup; the lookup is then retried.
    if (error == EAGAIN && attempt < 8) continue;
    // Reached with FsWait::kMay alone, since the other mode has returned above. The fallback gets
    // the extended flags, so it also opens close-on-exec.
    if (error == ENOSYS) return openCheckedByLocation(rootFd, relative, flags);
    return OpenOutcome{OwnedFd(), error};
  }
}

// The root may itself lie behind symbolic links, so RESOLVE_BENEATH is not set. There is one
// attempt and no fallback: on failure the caller gets the errno at once.
OpenOutcome openRootCached(const std::string& root) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how);
  if (fd < 0) return OpenOutcome{OwnedFd(), errno};
  return OpenOutcome{OwnedFd(static_cast<int>(fd)), 0};
}

unsigned openFailureStatus(int rootFd, const std::string& relative, int error) {
  requireOffLoop("fstat");
  if (error == ENOENT) return 404;
  if (error == EACCES || error == EPERM || error == EXDEV) return 403;
  struct stat info {};
  if (::fstat(rootFd, &info) != 0) return 500;
  if (!S_ISDIR(info.st_mode)) return 404;
  std::string prefix;
  // Opens ever longer prefixes to find a part that is not a directory. For "a.txt/b" the first
  // prefix "a.txt" is a regular file, so the answer is 404.
  for (std::string_view element : splitElements(relative)) {
    if (!prefix.empty()) prefix += '/';
    prefix += element;
    // O_PATH obtains a descriptor for fstat without needing read permission on the element.
    OpenOutcome part = openBeneath(rootFd, prefix, O_PATH);
    if (!part.fd) return 500;
    if (::fstat(part.fd.get(), &info) != 0) return 500;
    if (!S_ISDIR(info.st_mode)) return 404;
  }
  return 500;
}

}  // namespace vexlin
