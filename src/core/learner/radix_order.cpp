#include "radix_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace vantrel {

namespace {

constexpr int kDigitBits = 11;
constexpr int kDigits = 6;  // 6 x 11 bits cover the 64-bit key
constexpr uint32_t kBuckets = 1u << kDigitBits;
constexpr uint64_t kDigitMask = kBuckets - 1;
// Below this many keys an insertion sort beats clearing the digit counts.
constexpr int32_t kInsertionLimit = 64;

uint32_t digit(uint64_t key, int d) { return uint32_t((key >> (d * kDigitBits)) & kDigitMask); }

void insertion_sort(uint64_t* keys, int32_t* positions, int32_t n) {
    for (int32_t i = 1; i < n; ++i) {
        const uint64_t k = keys[i];
        const int32_t p = positions[i];
        int32_t j = i;
        for (; j > 0 && keys[j - 1] > k; --j) {
            keys[j] = keys[j - 1];
            positions[j] = positions[j - 1];
        }
        keys[j] = k;
        positions[j] = p;
    }
}

}  // namespace

uint64_t order_key(double x) {
    if (x == 0.0) x = 0.0;  // one key for both zeros
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Negative numbers reversed below the positive ones.
    return (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
}

void stable_order(const double* key, int32_t n, int32_t* order, RadixScratch& scratch) {
    for (int b = 0; b < 2; ++b) {
        if (scratch.keys[b].size() < std::size_t(n)) {
            scratch.keys[b].resize(n);
            scratch.positions[b].resize(n);
        }
    }
    uint64_t* keys = scratch.keys[0].data();
    int32_t* positions = scratch.positions[0].data();
    int32_t numbers = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isnan(key[i])) {
            keys[numbers] = order_key(key[i]);
            positions[numbers] = i;
            ++numbers;
        }
    }
    int32_t tail = numbers;
    for (int32_t i = 0; i < n; ++i) {
        if (std::isnan(key[i])) order[tail++] = i;
    }

    if (numbers < kInsertionLimit) {
        insertion_sort(keys, positions, numbers);
    } else {
        scratch.counts.assign(std::size_t(kDigits) * kBuckets, 0);
        for (int32_t i = 0; i < numbers; ++i) {
            for (int d = 0; d < kDigits; ++d) ++scratch.counts[d * kBuckets + digit(keys[i], d)];
        }
        uint64_t* other_keys = scratch.keys[1].data();
        int32_t* other_positions = scratch.positions[1].data();
        for (int d = 0; d < kDigits; ++d) {
            uint32_t* count = scratch.counts.data() + d * kBuckets;
            // A digit shared by every key leaves the order as it is.
            if (count[digit(keys[0], d)] == uint32_t(numbers)) continue;
            uint32_t start = 0;
            for (uint32_t b = 0; b < kBuckets; ++b) start += std::exchange(count[b], start);
            for (int32_t i = 0; i < numbers; ++i) {
                const uint32_t to = count[digit(keys[i], d)]++;
                other_keys[to] = keys[i];
                other_positions[to] = positions[i];
            }
            std::swap(keys, other_keys);
            std::swap(positions, other_positions);
        }
    }
    std::copy(positions, positions + numbers, order);
}

}  // namespace vantrel
