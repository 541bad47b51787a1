// The frame reader over arbitrary server bytes: a connection over an in-memory stream, with the
// invariants of tests/net/frame_reader_replay.h.
#include <cstdio>
#include <cstdlib>

#include "net/frame_reader_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = vexlin::test::replay::run(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
