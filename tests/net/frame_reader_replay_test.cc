// Replays the fuzzer's seeds and the inputs it once found (tests/net/fuzz_inputs) through the
// same invariants, so that every build checks them without a fuzzing run.
#include "net/frame_reader_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vexlin::test {
namespace {

TEST(FrameReaderReplay, KnownInputsKeepEveryInvariant) {
  const std::filesystem::path source(VEXLIN_SOURCE_DIR);
  std::size_t replayed = 0;
  for (const auto& dir : {source / "tests/net/fuzz_inputs", source / "fuzz/corpus/frame_reader"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
      EXPECT_EQ(replay::run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "")
          << entry.path();
      ++replayed;
    }
  }
  EXPECT_GE(replayed, 9u);
}

}  // namespace
}  // namespace vexlin::test
