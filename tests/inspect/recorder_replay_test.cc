// Replays the recorder fuzzer's seeds (fuzz/corpus/recorder) through the same invariants, so that
// every build checks them without a fuzzing run.
#include "recorder_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vexlin::test {
namespace {

TEST(RecorderReplay, KnownInputsKeepEveryInvariant) {
  const std::filesystem::path corpus =
      std::filesystem::path(VEXLIN_SOURCE_DIR) / "fuzz/corpus/recorder";
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    EXPECT_EQ(
        recorder_replay::run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "")
        << entry.path();
    ++replayed;
  }
  EXPECT_GE(replayed, 8u);
}

}  // namespace
}  // namespace vexlin::test
