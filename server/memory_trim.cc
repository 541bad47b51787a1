#include "memory_trim.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>

namespace vexlin::server {

MemoryFigures readMemoryFigures() {
  MemoryFigures figures;
  // "size resident shared ..." in pages; a file of the kernel's, read without touching a disk.
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[128];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    unsigned long size = 0, resident = 0;
    if (n > 0) {
      text[n] = '\0';
      if (std::sscanf(text, "%lu %lu", &size, &resident) == 2)
        figures.residentBytes = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }
  }
#if defined(__GLIBC__)
  struct mallinfo2 info = ::mallinfo2();
  figures.inUseBytes = info.uordblks + info.hblkhd;
#endif
  return figures;
}

void trimFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool IdleTrim::look(bool open, std::uint64_t started) {
  bool quiet = !open && started == started_;
  started_ = started;
  // Counted no further than one past the last look, which is no power of two.
  quietLooks_ = quiet ? std::min(quietLooks_ + 1, kLastLook + 1) : 0;
  if (quietLooks_ < kFirstLook || !std::has_single_bit(static_cast<unsigned>(quietLooks_)))
    return false;
  MemoryFigures now = hooks_.read();
  if (afterTrim_ && now.residentBytes < afterTrim_->residentBytes + kWorthATrim &&
      now.inUseBytes + kWorthATrim > afterTrim_->inUseBytes)
    return false;
  hooks_.trim();
  afterTrim_ = hooks_.read();
  return true;
}

}  // namespace vexlin::server
