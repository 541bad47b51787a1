// libFuzzer entry for the request inspector's recorder: arbitrary bytes in both directions of a
// stream, with the invariants of tests/inspect/recorder_replay.h.
#include <cstdio>
#include <cstdlib>

#include "inspect/recorder_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = vexlin::test::recorder_replay::run(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
