#pragma once

// Giving freed memory back once a burst is over. glibc keeps the pages that a burst of streams
// freed (in the heaps of its arenas, one per event loop): without help the server's RSS stays
// near its peak long after the visitors left, although its memory in use is back where it was.
// So when the server is quiet, no stream or UDP flow open and none started since the previous
// look, it hands its free pages back with malloc_trim, if there is something to give: its RSS
// grew since the last trim (a burst went through), or its memory in use fell since then (what a
// burst leaves behind for a while, such as the timers of the streams' arrival limit, was freed
// after the trim). It looks 2, 4, 8 ... 64 s into the quiet, so that what the server's time
// limits free later is given back too, and an idle server soon costs nothing. While streams run
// a look reads a few counts and does nothing else.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace vexlin::server {

struct MemoryFigures {
  std::size_t residentBytes = 0;  // RSS
  std::size_t inUseBytes = 0;     // handed out by the allocator and not had back
};

// This process's figures: /proc/self/statm and the allocator's own count of every arena.
MemoryFigures readMemoryFigures();
// Gives the allocator's free pages, in every arena, back to the system.
void trimFreeMemory();

class IdleTrim {
 public:
  // What a look reads and does; tests give their own.
  struct Hooks {
    std::function<MemoryFigures()> read = readMemoryFigures;
    std::function<void()> trim = trimFreeMemory;
  };
  // The quiet looks in a row at which the figures are read: every power of two between these.
  static constexpr int kFirstLook = 2;
  static constexpr int kLastLook = 64;
  // RSS growth or fall of the memory in use since the last trim that is worth a trim.
  static constexpr std::size_t kWorthATrim = 1 << 20;

  IdleTrim() = default;
  explicit IdleTrim(Hooks hooks) : hooks_(std::move(hooks)) {}

  // One look (the server's housekeeping makes one a second): `open` tells whether a stream or a
  // UDP flow is open or waiting, `started` counts the streams and flows since the server started.
  // True when it trimmed. The first trim needs no growth: there is no figure to compare with.
  bool look(bool open, std::uint64_t started);

 private:
  Hooks hooks_;
  std::uint64_t started_ = 0;
  int quietLooks_ = 0;
  std::optional<MemoryFigures> afterTrim_;  // none before the first trim
};

}  // namespace vexlin::server
