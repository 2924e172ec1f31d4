// The seeded random source of one fit: a 32-bit Mersenne Twister and the bounded draws and
// shuffles built on it. Written out here so that a seed gives the same model with any
// standard library.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vantrel {

class Mt19937 {
public:
    explicit Mt19937(uint32_t seed);
    uint32_t next();  // one 32-bit output

private:
    void regenerate();

    std::array<uint32_t, 624> state_;
    int32_t position_;
};

// Uniform on 0..b inclusive (nearly-divisionless bounded draw with a 64-bit product).
uint64_t uniform_int(uint64_t b, Mt19937& rng);

// In-place Fisher-Yates shuffle of a[0..n-1]; short arrays take two swap positions per draw.
void shuffle_indices(int32_t* a, int32_t n, Mt19937& rng);

// The first m entries of a full shuffle of 0..n-1, in array order (0 <= m <= n).
std::vector<int32_t> draw_subset(int32_t n, int32_t m, Mt19937& rng);

// Features sampled per node under hybrid_sampled: floor(sqrt(d)), at least 1, at most d.
int32_t feature_sample_size(int32_t d);

}  // namespace vantrel
