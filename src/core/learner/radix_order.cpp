#include "radix_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace vantrel {

namespace {

constexpr int kDigitBits = 8;
constexpr int kDigits = 8;  // 8 x 8 bits cover the 64-bit key
constexpr uint32_t kBuckets = 1u << kDigitBits;
constexpr uint64_t kDigitMask = kBuckets - 1;
// Below this many keys an insertion sort beats clearing the digit counts.
constexpr int32_t kInsertionLimit = 64;

uint32_t digit(uint64_t key, int d) { return uint32_t((key >> (d * kDigitBits)) & kDigitMask); }

void insertion_sort(RadixScratch::Entry* entries, int32_t n) {
    for (int32_t i = 1; i < n; ++i) {
        const RadixScratch::Entry e = entries[i];
        int32_t j = i;
        for (; j > 0 && entries[j - 1].key > e.key; --j) entries[j] = entries[j - 1];
        entries[j] = e;
    }
}

}  // namespace

void stable_order(const double* key, int32_t n, int32_t* order, RadixScratch& scratch) {
    for (std::vector<RadixScratch::Entry>& buffer : scratch.entries) {
        if (buffer.size() < std::size_t(n)) buffer.resize(n);
    }
    RadixScratch::Entry* entries = scratch.entries[0].data();
    int32_t numbers = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isnan(key[i])) entries[numbers++] = RadixScratch::Entry{order_key(key[i]), i};
    }
    int32_t tail = numbers;
    for (int32_t i = 0; i < n; ++i) {
        if (std::isnan(key[i])) order[tail++] = i;
    }

    if (numbers < kInsertionLimit) {
        insertion_sort(entries, numbers);
    } else {
        scratch.counts.assign(std::size_t(kDigits) * kBuckets, 0);
        uint32_t* counts = scratch.counts.data();
        for (int32_t i = 0; i < numbers; ++i) {
            const uint64_t k = entries[i].key;
            for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit(k, d)];
        }
        RadixScratch::Entry* other = scratch.entries[1].data();
        for (int d = 0; d < kDigits; ++d) {
            uint32_t* count = counts + d * kBuckets;
            // A digit shared by every key leaves the order as it is.
            if (count[digit(entries[0].key, d)] == uint32_t(numbers)) continue;
            uint32_t start = 0;
            for (uint32_t b = 0; b < kBuckets; ++b) start += std::exchange(count[b], start);
            for (int32_t i = 0; i < numbers; ++i) other[count[digit(entries[i].key, d)]++] = entries[i];
            std::swap(entries, other);
        }
    }
    for (int32_t i = 0; i < numbers; ++i) order[i] = entries[i].position;
}

}  // namespace vantrel
