/*
 * Produces pseudo-random 64-bit numbers from one generator per thread, seeded at that thread's
 * first call, so calls need no lock.
 */
#include "net/random.h"

#include <random>

namespace vexlin::net {

namespace {

// splitmix64.
class RandomSource {
 public:
  RandomSource() {
    // Two draws fill the upper and lower 32 bits of the state.
    std::random_device device;
    state_ = (std::uint64_t{device()} << 32) ^ device();
  }
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

}  // namespace

std::uint64_t nextRandom() {
  thread_local RandomSource source;
  return source.next();
}

}  // namespace vexlin::net
