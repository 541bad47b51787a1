#pragma once

// Request paths of the directory share: decoding the request target, cleaning the path
// lexically, and opening names strictly beneath the shared root.

#include <optional>
#include <string>
#include <string_view>

// Request paths are cleaned with cleanPath, the lexical cleaning of file-system paths: "." and
// ".." resolved (".." never climbs above "/"), repeated and trailing slashes dropped.
#include "config/paths.h"

namespace vexlin {

// The parts of a request target the file handler looks at.
struct RequestTarget {
  std::string path;      // percent-decoded, always beginning with "/"
  std::string rawQuery;  // the bytes after the first "?", as sent; empty without a query
};

// Splits and decodes a request target (origin form, or absolute form whose scheme and authority
// are dropped). Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

// The percent-decoded form of a URL path ("+" stays "+"); nothing on a malformed escape.
std::optional<std::string> decodeUrlPath(std::string_view text);

// The last element of a path, trailing slashes ignored: "/" for a path of slashes only, "." for
// an empty path.
std::string urlBaseName(std::string_view path);

// The cleaned, rooted file name as a path relative to the shared root: "." for the root itself.
// Nothing when the name cannot be plain path elements below the root (it holds a NUL byte).
std::optional<std::string> relativeToRoot(std::string_view cleanName);

// A file descriptor that closes itself.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// The outcome of opening a name: the descriptor, or the errno of the failure.
struct OpenOutcome {
  OwnedFd fd;
  int error = 0;
};

// Whether a file-system call may wait for a disk or a network file system.
enum class FsWait {
  kMay,    // on a worker of the pool
  kNever,  // on the event loop: the kernel's forms that fail with EAGAIN instead of waiting
};

// Opens relative (as given by relativeToRoot) beneath the directory rootFd. Symbolic links are
// followed only while they stay beneath the root; a name that would leave it fails with EXDEV.
// Non-blocking, so that a FIFO in the tree cannot hold up the event loop. With FsWait::kNever
// the name is looked up only in the kernel's cache of names (EAGAIN where that is not enough)
// and never across a mount point (EXDEV).
OpenOutcome openBeneath(int rootFd, const std::string& relative, int flags,
                        FsWait wait = FsWait::kMay);

// Opens the directory at the absolute path root as an O_PATH descriptor, looked up only in the
// kernel's cache of names (EAGAIN where that is not enough), for the event loop.
OpenOutcome openRootCached(const std::string& root);

// The HTTP status for a failed open of relative beneath rootFd: 404 for a missing name, 403 for
// a refused one (no permission, or a link out of the root), else 404 when a leading part of the
// name exists but is not a directory, else 500.
unsigned openFailureStatus(int rootFd, const std::string& relative, int error);

}  // namespace vexlin
