// When the server gives freed memory back: only once it is quiet, at growing intervals into the
// quiet, and only when its RSS grew or its memory in use fell since the last trim. The figures
// and the trim are the test's own; the soak (tests/soak) shows the real RSS coming down.
#include "memory_trim.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexlin::server {
namespace {

constexpr std::size_t kMiB = 1 << 20;

class IdleTrimTest : public ::testing::Test {
 protected:
  IdleTrimTest()
      : trim_(IdleTrim::Hooks{[this] {
                                ++reads_;
                                return figures_;
                              },
                              [this] {
                                trimmed_.push_back(look_);
                                figures_.residentBytes = trimmedResident_;
                              }}) {}

  // `count` looks with nothing open and no stream started; the looks that trimmed, numbered
  // from the first look of the test.
  std::vector<int> quietLooks(int count) {
    trimmed_.clear();
    for (int i = 0; i < count; ++i) {
      ++look_;
      trim_.look(false, started_);
    }
    return trimmed_;
  }
  // A burst: a look that sees streams open, and the RSS (and memory in use) it leaves.
  void burst(std::size_t resident, std::size_t inUse) {
    ++look_;
    started_ += 2000;
    trim_.look(true, started_);
    figures_ = {resident, inUse};
  }

  MemoryFigures figures_{10 * kMiB, 1 * kMiB};
  std::size_t trimmedResident_ = 12 * kMiB;  // what a trim leaves
  std::uint64_t started_ = 0;
  int look_ = 0;
  int reads_ = 0;
  std::vector<int> trimmed_;
  IdleTrim trim_;
};

TEST_F(IdleTrimTest, NothingIsReadOrTrimmedWhileStreamsRunOrStart) {
  for (int i = 0; i < 200; ++i) trim_.look(true, started_);  // streams open
  // None open at the look, but one started (and ended) since the last.
  for (int i = 0; i < 200; ++i) trim_.look(false, ++started_);
  EXPECT_EQ(0, reads_);
  EXPECT_TRUE(trimmed_.empty());
}

TEST_F(IdleTrimTest, TrimsSoonAfterABurstAndLooksLessAndLessOftenIntoTheQuiet) {
  burst(80 * kMiB, 1 * kMiB);
  // The first trim comes at the second quiet look; nothing worth a trim follows it.
  EXPECT_EQ((std::vector<int>{3}), quietLooks(300));
  // Read at 2, 4, 8, 16, 32 and 64 looks into the quiet, and never after.
  EXPECT_EQ(6 + 1, reads_);  // and once after the trim
}

TEST_F(IdleTrimTest, TrimsAgainWhenTheRssGrewOrTheMemoryInUseFell) {
  burst(80 * kMiB, 30 * kMiB);
  ASSERT_EQ((std::vector<int>{3}), quietLooks(2));
  // The arrival timers of the burst's streams run out: 29 MiB fewer in use, on the same pages.
  figures_.inUseBytes = 1 * kMiB;
  EXPECT_EQ((std::vector<int>{5}), quietLooks(2));  // the 4th quiet look
  // Less than a MiB either way is not worth a trim.
  figures_ = {trimmedResident_ + kMiB - 1, 1};
  EXPECT_TRUE(quietLooks(100).empty());

  // Another burst, which leaves as much in use as before but a greater RSS; then one that grows
  // the RSS by a MiB exactly, and one that grows nothing.
  struct Case {
    std::size_t resident;
    bool trims;
  } cases[] = {{40 * kMiB, true}, {trimmedResident_ + kMiB, true}, {trimmedResident_, false}};
  for (const Case& c : cases) {
    burst(c.resident, 1 * kMiB);
    const std::vector<int> second{look_ + 2};
    EXPECT_EQ(c.trims ? second : std::vector<int>{}, quietLooks(100)) << c.resident;
  }
}

}  // namespace
}  // namespace vexlin::server
