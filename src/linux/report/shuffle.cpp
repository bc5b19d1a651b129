// The random order's generator, its draw below a bound and its seeds (shuffle.h).
#include "linux/report/shuffle.h"

#include <sys/random.h>

#include <cerrno>

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325u;
constexpr uint64_t kFnvPrime = 0x100000001B3u;

}  // namespace

uint64_t NextRandom(uint64_t* state) {
  *state += 0x9E3779B97F4A7C15u;
  uint64_t z = *state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

uint64_t RandomBelow(uint64_t* state, uint64_t bound) {
  // 2^64 mod bound: the lowest numbers of the sequence, whose taking would favour the remainders
  // below it.
  const uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const uint64_t r = NextRandom(state);
    if (r >= threshold) return r % bound;
  }
}

uint64_t HashBytes(const uint8_t* bytes, uint64_t length, uint64_t hash) {
  if (hash == 0) hash = kFnvOffsetBasis;
  for (uint64_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * kFnvPrime;
  return hash;
}

uint64_t ShuffleState(uint64_t seed, uint64_t hash) {
  uint64_t state = seed ^ hash;
  // One step, so that seeds that differ in a bit begin far apart.
  NextRandom(&state);
  return state;
}

bool SeedFromTheSystem(uint64_t* seed) {
  uint8_t bytes[sizeof *seed];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  uint64_t value = 0;
  for (uint8_t b : bytes) value = (value << 8) | b;
  *seed = value;
  return true;
}
