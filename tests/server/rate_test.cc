// The bucket that holds an account's streams to its rate, on a clock the tests move: what passes
// at once, what waits and how long, what a quiet moment gives back (and no more), how streams
// that take turns share the rate, and a rate changed while streams run. Then the rate's text.
#include "rate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "account_rates.h"

namespace vexlin::server {
namespace {

using namespace std::chrono_literals;
using Clock = RateBucket::Clock;

constexpr std::uint64_t kRate = 1'000'000;  // 1000 bytes a millisecond; a burst of 100,000 bytes

// A moment well after the clock's epoch, so that the bucket starts full.
Clock::time_point start() { return Clock::time_point(std::chrono::hours(1000)); }

// How many takes of `n` bytes at `now` pass without waiting (counted up to 10,000).
int passingAtOnce(RateBucket& bucket, std::size_t n, Clock::time_point now) {
  int passed = 0;
  while (passed < 10'000 && bucket.take(n, now) == 0ns) ++passed;
  return passed;
}

TEST(RateBucketTest, ABurstPassesAtOnceThenEachTakeWaitsForItsBytes) {
  RateBucket bucket(kRate);
  Clock::time_point t = start();
  // 100 ms of the rate pass at once; the 101st thousand bytes was taken and waits 1 ms.
  EXPECT_EQ(100, passingAtOnce(bucket, 1000, t));
  EXPECT_EQ(2ms, bucket.take(1000, t));
  EXPECT_EQ(12ms, bucket.take(10'000, t));
  // Time passing pays the debt back at the rate: 12 ms later, 1000 bytes wait 1 ms again.
  EXPECT_EQ(1ms, bucket.take(1000, t + 12ms));
}

TEST(RateBucketTest, AQuietBucketRefillsToOneBurstOnly) {
  struct Case {
    std::chrono::milliseconds quiet;
    int passing;  // thousands of bytes that then pass at once
  } cases[] = {{0ms, 0}, {30ms, 30}, {100ms, 100}, {10s, 100}, {1h, 100}};
  for (const Case& c : cases) {
    RateBucket bucket(kRate);
    Clock::time_point t = start();
    passingAtOnce(bucket, 1000, t);  // drained, and 1000 bytes in debt
    Clock::time_point later = t + 1ms + c.quiet;
    EXPECT_EQ(c.passing, passingAtOnce(bucket, 1000, later)) << c.quiet.count() << " ms";
  }
}

// Streams that each read a chunk, take it, wait what they are told, and read again `gap` later
// (none: their visitor always has more), as the relay does; the one whose turn comes first goes
// first. Gives the bytes each passed by `end`, and each one's longest wait.
struct Reader {
  std::size_t chunk;
  std::chrono::milliseconds gap{0};
};
struct Relayed {
  std::vector<std::size_t> passed;
  std::vector<std::chrono::nanoseconds> longestWait;
};
Relayed relay(RateBucket& bucket, const std::vector<Reader>& readers,
              std::chrono::milliseconds end) {
  std::vector<Clock::time_point> ready(readers.size(), start());
  Relayed out{std::vector<std::size_t>(readers.size(), 0),
              std::vector<std::chrono::nanoseconds>(readers.size(), 0ns)};
  // A bucket that never made anyone wait would keep the clock still: a bound on the takes ends
  // the run then.
  for (int takes = 0; takes < 100'000; ++takes) {
    auto next = std::min_element(ready.begin(), ready.end());
    const std::size_t i = static_cast<std::size_t>(next - ready.begin());
    if (*next >= start() + end) break;
    std::chrono::nanoseconds wait = bucket.take(readers[i].chunk, *next);
    out.longestWait[i] = std::max(out.longestWait[i], wait);
    Clock::time_point at = *next + wait;
    if (at <= start() + end) out.passed[i] += readers[i].chunk;
    ready[i] = at + readers[i].gap;
  }
  return out;
}

TEST(RateBucketTest, BusyStreamsShareTheRateEvenlyAndAQuietOneWaitsOneTurnAtMost) {
  RateBucket bucket(kRate);
  // Eight streams whose visitors always have more, and one that sends 4 KiB now and then.
  constexpr std::size_t kChunk = 32 * 1024;
  std::vector<Reader> readers(8, Reader{kChunk});
  readers.push_back(Reader{4 * 1024, 500ms});
  Relayed relayed = relay(bucket, readers, 10s);
  std::size_t total = 0;
  for (std::size_t p : relayed.passed) total += p;
  // Ten seconds of the rate and one burst at most; a chunk per stream short of it at least.
  EXPECT_LE(total, 10 * kRate + kRate / 10);
  EXPECT_GE(total, 10 * kRate - readers.size() * kChunk);
  // The busy ones share what the quiet one left, evenly: apart from the burst, which the first
  // to read had, within a chunk.
  const double share = static_cast<double>(total - relayed.passed[8]) / 8;
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(share, static_cast<double>(relayed.passed[i]), kRate / 10 + kChunk)
        << "stream " << i;
  }
  // The quiet one never waits more than a turn of every busy stream: it is not starved, and
  // nothing was kept for it while it was quiet.
  EXPECT_GT(relayed.passed[8], 0u);
  EXPECT_LE(relayed.longestWait[8], std::chrono::nanoseconds((8 * kChunk + 4 * 1024) * 1000));
}

TEST(RateBucketTest, ARateChangeHoldsForTheNextBytesTaken) {
  RateBucket bucket(kRate);
  Clock::time_point t = start();
  passingAtOnce(bucket, 1000, t);
  bucket.setRate(2 * kRate);  // a thousand bytes now cost half a millisecond
  EXPECT_EQ(1500us, bucket.take(1000, t));
  // Unlimited: nothing waits, however much is taken.
  bucket.setRate(0);
  EXPECT_EQ(0ns, bucket.take(1 << 30, t));
  EXPECT_EQ(0ns, bucket.take(1 << 30));
  // Limited again: a quiet bucket gives one burst of the new rate.
  bucket.setRate(kRate / 2);
  EXPECT_EQ(50, passingAtOnce(bucket, 1000, t + 1h));
}

TEST(RateBucketTest, ADatagramPassesWithinTheBurstOrIsRefusedWithoutTakingAnything) {
  RateBucket bucket(kRate);
  Clock::time_point t = start();
  EXPECT_TRUE(bucket.tryTake(60'000, t));
  EXPECT_FALSE(bucket.tryTake(60'000, t));  // over the burst: refused, nothing taken
  EXPECT_TRUE(bucket.tryTake(40'000, t));   // so this fits exactly
  EXPECT_FALSE(bucket.tryTake(1, t));
  EXPECT_TRUE(bucket.tryTake(1000, t + 1ms));
  RateBucket unlimited;
  EXPECT_TRUE(unlimited.tryTake(1 << 30));
}

TEST(RateBucketTest, TakesFromManyThreadsAreAllCounted) {
  RateBucket bucket(kRate);
  Clock::time_point t = start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10'000; ++j) bucket.take(100, t);
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 MB taken at one instant: the next 1000 bytes wait 4 s and 1 ms, less the burst.
  EXPECT_EQ(4s + 1ms - 100ms, bucket.take(1000, t));
}

TEST(RateBucketTest, AReadIsOneBurstAtMostAndAChunkAtMost) {
  struct Case {
    std::uint64_t rate;
    std::size_t read;
  } cases[] = {{0, 32768}, {1000, 100}, {100'000, 10'000}, {1 << 20, 32768}};
  for (const Case& c : cases) EXPECT_EQ(c.read, RateBucket(c.rate).readSize(32768)) << c.rate;
}

// The meters of accounts with tunnels follow the store: the default, an account's own rate, and
// back; each change is logged once, for accounts with a meter.
TEST(AccountRatesTest, MetersTakeTheirAccountsRateAndFollowItsChanges) {
  AccountRates rates(kRate);
  auto a = rates.meter(1, "a@example.com");
  EXPECT_EQ(kRate, a->toClient.rate());
  EXPECT_EQ(kRate, a->toVisitor.rate());
  EXPECT_TRUE(rates.apply({{1, "a@example.com", std::nullopt}, {2, "b@example.com", 0}}).empty());
  auto b = rates.meter(2, "b@example.com");
  EXPECT_EQ(a, rates.meter(1, "a@example.com"));
  EXPECT_EQ(0u, b->toVisitor.rate());

  std::vector<std::string> lines =
      rates.apply({{1, "a@example.com", 2048}, {2, "b@example.com", 0}});
  EXPECT_THAT(lines, ::testing::ElementsAre("account a@example.com: rate 2KiB/s each way"));
  EXPECT_EQ(2048u, a->toClient.rate());
  EXPECT_EQ(2048u, a->toVisitor.rate());
  EXPECT_TRUE(rates.apply({{1, "a@example.com", 2048}, {2, "b@example.com", 0}}).empty());

  lines = rates.apply({{1, "a@example.com", std::nullopt}});
  EXPECT_THAT(lines, ::testing::ElementsAre("account a@example.com: rate 1MB/s each way",
                                            "account b@example.com: rate 1MB/s each way"));
  EXPECT_EQ(kRate, b->toClient.rate());

  std::vector<MetricsSnapshot::Account> shown;
  a->bytesToClient.add(7);
  rates.snapshot(shown);
  ASSERT_EQ(2u, shown.size());
  EXPECT_EQ("a@example.com", shown[0].email);
  EXPECT_EQ(7u, shown[0].bytesToClient);
  EXPECT_EQ(kRate, shown[1].rate);
}

TEST(RateTextTest, ReadsUnitsOfAThousandAndOf1024AndWritesTheShortestExactForm) {
  struct Case {
    const char* text;
    std::uint64_t rate;
    const char* written;
  } cases[] = {
      {"1250000", 1250000, "1250kB/s"},
      {"1000", 1000, "1kB/s"},
      {"500k", 500'000, "500kB/s"},
      {"500kB/s", 500'000, "500kB/s"},
      {"2K", 2000, "2kB/s"},
      {"10M", 10'000'000, "10MB/s"},
      {"10MiB/s", 10 << 20, "10MiB/s"},
      {"10Mi", 10 << 20, "10MiB/s"},
      {"1GB/s", 1'000'000'000, "1GB/s"},
      {"3GiB", 3ull << 30, "3GiB/s"},
      {"1536B/s", 1536, "1536B/s"},
      {"2048", 2048, "2KiB/s"},
      {"1001/s", 1001, "1001B/s"},
      {"1024Gi", 1ull << 40, "1024GiB/s"},
  };
  for (const Case& c : cases) {
    auto rate = parseRate(c.text);
    ASSERT_TRUE(rate) << c.text << ": " << rate.error().message();
    EXPECT_EQ(c.rate, *rate) << c.text;
    EXPECT_EQ(c.written, rateText(*rate)) << c.text;
    EXPECT_EQ(*rate, parseRate(rateText(*rate)).value()) << c.text;
  }
  for (const char* bad : {"", "999", "0", "10X", "10 M", "M", "-5k", "10MiB/h", "1025Gi",
                          "99999999999999999999", "10/s/s", "unlimited"}) {
    auto rate = parseRate(bad);
    ASSERT_FALSE(rate) << bad;
    EXPECT_EQ(std::string("expected bytes per second such as 10MiB/s, 500k or 1250000, from "
                          "1000 to 1TiB/s, got \"") +
                  bad + "\"",
              rate.error().message());
  }
}

}  // namespace
}  // namespace vexlin::server
