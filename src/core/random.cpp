#include "random.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace vantrel {

namespace {

constexpr uint64_t kMaxOutput = 0xffffffffull;

}  // namespace

uint64_t uniform_int(uint64_t b, Mt19937& rng) {
    if (b < kMaxOutput) {
        const uint32_t range = static_cast<uint32_t>(b) + 1;
        uint64_t product = uint64_t(rng()) * range;
        uint32_t low = static_cast<uint32_t>(product);
        if (low < range) {
            // Reject the few low words that would make some results more likely.
            const uint32_t threshold = static_cast<uint32_t>((kMaxOutput + 1 - range) % range);
            while (low < threshold) {
                product = uint64_t(rng()) * range;
                low = static_cast<uint32_t>(product);
            }
        }
        return product >> 32;
    }
    if (b == kMaxOutput) return rng();
    // Wider than one output: a bounded high word, then a full low word, until in range.
    uint64_t high;
    uint64_t v;
    do {
        high = uniform_int(b >> 32, rng) << 32;
        v = high + rng();
    } while (v < high || v > b);
    return v;
}

void shuffle_indices(int32_t* a, int32_t n, Mt19937& rng) {
    if (n <= 0) return;
    const uint64_t count = static_cast<uint64_t>(n);
    if (kMaxOutput / count >= count) {
        int32_t i = 1;
        if (n % 2 == 0) {
            std::swap(a[1], a[uniform_int(1, rng)]);
            i = 2;
        }
        while (i < n) {
            // One draw on 0..(i+1)(i+2)-1 encodes the swap positions of a[i] and a[i+1].
            const uint64_t second_range = uint64_t(i) + 2;
            const uint64_t x = uniform_int((uint64_t(i) + 1) * second_range - 1, rng);
            std::swap(a[i], a[x / second_range]);
            std::swap(a[i + 1], a[x % second_range]);
            i += 2;
        }
        return;
    }
    for (int32_t i = 1; i < n; ++i) std::swap(a[i], a[uniform_int(uint64_t(i), rng)]);
}

std::vector<int32_t> draw_subset(int32_t n, int32_t m, Mt19937& rng) {
    std::vector<int32_t> values(n);
    std::iota(values.begin(), values.end(), 0);
    shuffle_indices(values.data(), n, rng);
    values.resize(m);
    return values;
}

int32_t feature_sample_size(int32_t d) {
    int32_t k = static_cast<int32_t>(std::sqrt(static_cast<double>(d)));
    k = std::max(k, 1);
    return std::min(k, d);
}

}  // namespace vantrel
