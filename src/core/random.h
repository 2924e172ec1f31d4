// The seeded random source of one fit: a 32-bit Mersenne Twister and the bounded draws and
// shuffles built on it. The engine is the standard library's, whose outputs the C++ standard
// fixes; the draws on top of it are written out here so that a seed gives the same model with
// any standard library.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace vantrel {

using Mt19937 = std::mt19937;

// Uniform on 0..b inclusive (nearly-divisionless bounded draw with a 64-bit product).
uint64_t uniform_int(uint64_t b, Mt19937& rng);

// In-place Fisher-Yates shuffle of a[0..n-1]; short arrays take two swap positions per draw.
void shuffle_indices(int32_t* a, int32_t n, Mt19937& rng);

// The first m entries of a full shuffle of 0..n-1, in array order (0 <= m <= n).
std::vector<int32_t> draw_subset(int32_t n, int32_t m, Mt19937& rng);

// splitmix64's step: a bijection that spreads nearby inputs over all 64 bits.
inline uint64_t mix64(uint64_t x) {
    uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Features sampled per node under hybrid_sampled: floor(sqrt(d)), at least 1, at most d.
int32_t feature_sample_size(int32_t d);

}  // namespace vantrel
