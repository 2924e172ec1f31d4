// Stable ascending order of doubles by an LSD radix sort of their bit patterns, in O(n).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/threads/thread_pool.h"

namespace vantrel {

// The buffers of one sort, kept for the next so that repeated sorts do not allocate.
struct RadixScratch {
    struct Entry {
        uint64_t key;  // order_key of the value
        int32_t position;
    };
    std::vector<Entry> entries[2];
    std::vector<uint32_t> counts;  // per digit and digit value
};

// Unsigned key with the order of the doubles under <: -0.0 and +0.0 map to one key.
inline uint64_t order_key(double x) {
    if (x == 0.0) x = 0.0;  // one key for both zeros
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Negative numbers reversed below the positive ones.
    return (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
}

// Writes the positions 0..n-1 into order, sorted by key[i] ascending, equal keys in position
// order and not-a-number keys after all numbers in position order: the result of a stable
// comparison sort with <. Large sorts run on the pool, with the same result.
void stable_order(const double* key, int32_t n, int32_t* order, RadixScratch& scratch,
                  ThreadPool& pool);

}  // namespace vantrel
