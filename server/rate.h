#pragma once

// Bandwidth per account: one token bucket per account and direction, shared by all the
// account's streams on every loop. A relay reads a chunk, takes its bytes from the bucket and,
// when the bucket is empty, waits before passing them on; nothing is reserved for a stream ahead
// of its bytes, so an idle stream holds nothing back from the busy ones.
//
// The bucket is a single atomic time: when every byte taken so far will have passed at the rate
// (a "virtual finish time"). Taking n bytes moves it on by n / rate from itself or from now,
// whichever is later, and the taker waits until it is at most the burst ahead of now. Streams are
// served in the order they take, so streams that each take one chunk at a time share the rate
// evenly; the burst bounds what an account that was quiet can send at once. An unlimited bucket
// is one relaxed load: no lock, no clock, no timer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vexlin::server {

class RateBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // What a bucket lets through at once after a quiet moment: this long of its rate.
  static constexpr std::chrono::milliseconds kBurst{100};

  // Bytes per second; 0 for unlimited.
  explicit RateBucket(std::uint64_t rate = 0) : rate_(rate) {}

  // Takes effect for the bytes taken from now on; waits already handed out stay as they were.
  void setRate(std::uint64_t rate) { rate_.store(rate, std::memory_order_relaxed); }
  std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // Takes `n` bytes that have been read: how long the taker waits before passing them on (zero
  // within the burst). Thread-safe.
  std::chrono::nanoseconds take(std::size_t n) {
    if (rate() == 0) return std::chrono::nanoseconds::zero();
    return take(n, Clock::now());
  }
  std::chrono::nanoseconds take(std::size_t n, Clock::time_point now);

  // A datagram: its bytes are taken only when they may pass at once; false: the caller drops it
  // and nothing is taken.
  bool tryTake(std::size_t n) { return rate() == 0 || tryTake(n, Clock::now()); }
  bool tryTake(std::size_t n, Clock::time_point now);

  // The most a relay reads at once: a tenth of the rate (one burst), at most `chunk`, so that a
  // stream's wait after one read stays short however low the rate.
  std::size_t readSize(std::size_t chunk) const;

 private:
  std::atomic<std::uint64_t> rate_;
  // Nanoseconds since the clock's epoch; in the past while the bucket is full.
  std::atomic<std::int64_t> due_{0};
};

// A rate as the operator writes it: bytes per second, with an optional unit k, M, G (powers of
// 1000) or Ki, Mi, Gi (powers of 1024), each optionally followed by B, and an optional "/s":
// 1250000, 500k, 10MiB/s, 1GB/s. From 1000 bytes per second to 1 TiB per second.
Result<std::uint64_t> parseRate(const std::string& text);

// The shortest exact form of a rate, as parseRate reads it ("10MiB/s", "1500B/s").
std::string rateText(std::uint64_t rate);

}  // namespace vexlin::server
