/*
 * Charges bytes to an account's bucket and converts rates between text and bytes per second. Both
 * take and tryTake turn a byte count into nanoseconds with costOf and move due_ forward in a
 * compare-and-swap loop, so threads can share a bucket without a lock. They differ past the burst:
 * take still charges and returns a wait, tryTake refuses and charges nothing.
 */
#include "rate.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace vexlin::server {
namespace {

constexpr std::uint64_t kMinRate = 1000;
constexpr std::uint64_t kMaxRate = std::uint64_t{1} << 40;

std::int64_t nanosSinceEpoch(RateBucket::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// How long `n` bytes take at `rate`, in nanoseconds. A read is far below the 18 GB whose product
// with 10^9 would not fit 64 bits, which spares the slower 128-bit division.
std::int64_t costOf(std::size_t n, std::uint64_t rate) {
  constexpr std::uint64_t kBillion = 1'000'000'000;
  if (n <= std::numeric_limits<std::uint64_t>::max() / kBillion)
    return static_cast<std::int64_t>(n * kBillion / rate);
  return static_cast<std::int64_t>(static_cast<unsigned __int128>(n) * kBillion / rate);
}

constexpr std::int64_t kBurstNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(RateBucket::kBurst).count();

}  // namespace

std::chrono::nanoseconds RateBucket::take(std::size_t n, Clock::time_point now) {
  // The rate is read once and kept: setRate may store 0 at any moment, and a second read could
  // make costOf divide by zero.
  const std::uint64_t rate = this->rate();
  if (rate == 0) return std::chrono::nanoseconds::zero();
  const std::int64_t at = nanosSinceEpoch(now);
  const std::int64_t cost = costOf(n, rate);
  std::int64_t due = due_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    // A failed exchange reloads `due`, so the next round builds on the other thread's charge. At
    // 1000000 bytes per second, 150000 bytes on an idle bucket cost 150 ms and wait 50 ms.
    next = std::max(due, at) + cost;
  } while (!due_.compare_exchange_weak(due, next, std::memory_order_relaxed));
  return std::chrono::nanoseconds(std::max<std::int64_t>(0, next - at - kBurstNanos));
}

bool RateBucket::tryTake(std::size_t n, Clock::time_point now) {
  const std::uint64_t rate = this->rate();
  if (rate == 0) return true;
  const std::int64_t at = nanosSinceEpoch(now);
  const std::int64_t cost = costOf(n, rate);
  std::int64_t due = due_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = std::max(due, at) + cost;
    // Returning before the exchange leaves due_ untouched. A datagram that lands exactly on the
    // burst still passes.
    if (next - at > kBurstNanos) return false;
  } while (!due_.compare_exchange_weak(due, next, std::memory_order_relaxed));
  return true;
}

std::size_t RateBucket::readSize(std::size_t chunk) const {
  const std::uint64_t rate = this->rate();
  if (rate == 0) return chunk;
  const std::uint64_t burst = rate * kBurst.count() / 1000;
  // `chunk` must be at least 1, since clamp needs its lower bound not above the upper one. The
  // lower bound keeps a tiny rate from giving a read of 0 bytes.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(burst, 1, chunk));
}

Result<std::uint64_t> parseRate(const std::string& text) {
  auto bad = [&] {
    return fail(
        "expected bytes per second such as 10MiB/s, 500k or 1250000, from 1000 to 1TiB/s, "
        "got \"" +
        text + "\"");
  };
  std::string_view rest(text);
  if (rest.ends_with("/s")) rest.remove_suffix(2);
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (ec != std::errc() || end == rest.data()) return bad();
  std::string_view unit = rest.substr(static_cast<std::size_t>(end - rest.data()));
  // "10MiB/s" has lost its "/s" by now and leaves "MiB", here cut to "Mi": 10 * 1048576 =
  // 10485760. A lone "B" is left for the next line.
  if (unit.size() > 1 && unit.back() == 'B') unit.remove_suffix(1);
  if (unit == "B") unit = {};
  struct Unit {
    std::string_view name;
    std::uint64_t bytes;
  };
  static constexpr Unit kUnits[] = {{"", 1},
                                    {"k", 1000},
                                    {"K", 1000},
                                    {"M", 1000'000},
                                    {"G", 1000'000'000},
                                    {"Ki", 1024},
                                    {"Mi", 1024 * 1024},
                                    {"Gi", 1024 * 1024 * 1024}};
  const Unit* found = nullptr;
  for (const Unit& u : kUnits)
    if (u.name == unit) found = &u;
  // Dividing the limit avoids an overflow in the product: 1024Gi is just allowed, 1025Gi refused.
  if (!found || number > kMaxRate / found->bytes) return bad();
  const std::uint64_t rate = number * found->bytes;
  if (rate < kMinRate || rate > kMaxRate) return bad();
  return rate;
}

std::string rateText(std::uint64_t rate) {
  struct Unit {
    const char* name;
    std::uint64_t bytes;
  };
  // The first unit that divides exactly wins, so the order matters: 1024000 becomes "1000KiB/s",
  // not "1024kB/s".
  static constexpr Unit kUnits[] = {{"GiB", std::uint64_t{1} << 30},
                                    {"MiB", 1 << 20},
                                    {"KiB", 1 << 10},
                                    {"GB", 1000'000'000},
                                    {"MB", 1000'000},
                                    {"kB", 1000}};
  for (const Unit& u : kUnits)
    if (rate != 0 && rate % u.bytes == 0) return std::to_string(rate / u.bytes) + u.name + "/s";
  return std::to_string(rate) + "B/s";
}

}  // namespace vexlin::server
