// The random order's source of numbers: a generator written out here (SplitMix64), so that a
// seed gives the same numbers on every machine and with every library, numbers drawn below a
// bound without bias, and seeds taken from the system's random source.
#pragma once

#include <cstdint>

// The next number of the SplitMix64 sequence whose state is *state (the state moves on).
uint64_t NextRandom(uint64_t* state);

// A number from 0 to bound - 1 (bound above 0), each equally likely: the numbers of the sequence
// that would favour the low ones are drawn again.
uint64_t RandomBelow(uint64_t* state, uint64_t bound);

// The state of a directory's shuffle: the seed mixed with a hash of what the directory holds
// (HashBytes over its entries' keys), so that folders alike in size are shuffled apart.
uint64_t ShuffleState(uint64_t seed, uint64_t hash);

// The FNV-1a hash of length bytes, begun from hash (0 for a first call).
uint64_t HashBytes(const uint8_t* bytes, uint64_t length, uint64_t hash);

// Puts the count items into a random order, each order equally likely (Fisher and Yates):
// swap(i, j) swaps items i and j.
template <typename Swap>
void ShuffleItems(uint64_t* state, uint32_t count, Swap swap) {
  for (uint32_t i = count; i > 1; --i) {
    const auto j = static_cast<uint32_t>(RandomBelow(state, i));
    if (j != i - 1) swap(j, i - 1);
  }
}

// A seed from the system's random source (getrandom). False when none can be had.
bool SeedFromTheSystem(uint64_t* seed);
