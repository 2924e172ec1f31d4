#include "radix_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/threads/grains.h"
#include "stable_partition.h"

namespace vantrel {

namespace {

constexpr int kDigitBits = 8;
constexpr int kDigits = 8;  // 8 x 8 bits cover the 64-bit key
constexpr uint32_t kBuckets = 1u << kDigitBits;
constexpr uint64_t kDigitMask = kBuckets - 1;
// Below this many keys an insertion sort beats clearing the digit counts.
constexpr int32_t kInsertionLimit = 64;

using Entry = RadixScratch::Entry;

uint32_t digit(uint64_t key, int d) { return uint32_t((key >> (d * kDigitBits)) & kDigitMask); }

void insertion_sort(Entry* entries, int32_t n) {
    for (int32_t i = 1; i < n; ++i) {
        const Entry e = entries[i];
        int32_t j = i;
        for (; j > 0 && entries[j - 1].key > e.key; --j) entries[j] = entries[j - 1];
        entries[j] = e;
    }
}

// Entries of the numbers in position order, then the positions of not-a-number keys after
// them in order; returns how many numbers there are.
int32_t split_numbers(const double* key, Entry* entries, int32_t* order, const Chunks& chunks,
                      ThreadPool& pool) {
    return divide_positions(
        chunks, [key](int32_t i) { return !std::isnan(key[i]); },
        [&](int32_t i, int32_t slot, bool number) {
            if (number) {
                entries[slot] = Entry{order_key(key[i]), i};
            } else {
                order[slot] = i;
            }
        },
        pool);
}

// Sorts the n entries of a by key, with b as the other buffer of every pass; counts has room
// for kDigits * kBuckets. Returns the buffer the sorted entries ended in. The counts of all
// digits come from one read, since a pass does not change them.
Entry* sort_range(Entry* a, Entry* b, int32_t n, uint32_t* counts) {
    if (n < kInsertionLimit) {
        insertion_sort(a, n);
        return a;
    }
    std::fill(counts, counts + kDigits * kBuckets, 0u);
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t k = a[i].key;
        for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit(k, d)];
    }
    for (int d = 0; d < kDigits; ++d) {
        uint32_t* count = counts + d * kBuckets;
        // A digit shared by every key leaves the order as it is.
        if (count[digit(a[0].key, d)] == uint32_t(n)) continue;
        uint32_t start = 0;
        for (uint32_t v = 0; v < kBuckets; ++v) start += std::exchange(count[v], start);
        for (int32_t i = 0; i < n; ++i) b[count[digit(a[i].key, d)]++] = a[i];
        std::swap(a, b);
    }
    return a;
}

// Several threads: the entries are first divided stably into ranges of keys, at splitters
// taken from evenly spaced keys, each chunk's entries of a range after those of the chunks
// before it; every range is then sorted on its own. Equal keys share a range, so the
// ranges in order are the stable order. Leaves the sorted entries in `entries`.
void sort_parallel(Entry* entries, Entry* other, int32_t numbers, const Chunks& chunks,
                   ThreadPool& pool) {
    // More ranges than threads, handed out as threads come free, even out their sizes.
    const int32_t n_ranges =
        static_cast<int32_t>(std::min<int64_t>(4 * int64_t(pool.size()), 1 << 16));
    constexpr int32_t kSamplesPerRange = 16;
    std::vector<uint64_t> sample(std::size_t(n_ranges) * kSamplesPerRange);
    for (std::size_t s = 0; s < sample.size(); ++s) {
        sample[s] = entries[int64_t(s) * numbers / int64_t(sample.size())].key;
    }
    std::sort(sample.begin(), sample.end());
    std::vector<uint64_t> splitters(n_ranges - 1);
    for (int32_t r = 0; r + 1 < n_ranges; ++r) splitters[r] = sample[(r + 1) * kSamplesPerRange];
    // The count of splitters at most the key, by a bisection that compiles to conditional
    // moves: the keys are in no order, so a branch at each step would often be mispredicted.
    auto range_of = [&](uint64_t key) {
        const uint64_t* base = splitters.data();
        std::size_t len = splitters.size();
        while (len > 1) {
            const std::size_t half = len / 2;
            base = base[half - 1] <= key ? base + half : base;
            len -= half;
        }
        return static_cast<int32_t>(base - splitters.data()) + (*base <= key ? 1 : 0);
    };

    const int32_t n_chunks = chunks.count;
    std::vector<uint32_t> next(std::size_t(n_chunks) * n_ranges, 0);
    std::vector<uint16_t> range(numbers);
    pool.run(n_chunks, [&](int32_t c) {
        uint32_t* count = next.data() + std::size_t(c) * n_ranges;
        for (int64_t i = chunks.begin(c); i < chunks.end(c); ++i) {
            range[i] = static_cast<uint16_t>(range_of(entries[i].key));
            ++count[range[i]];
        }
    });
    std::vector<uint32_t> range_start(n_ranges + 1);
    uint32_t start = 0;
    for (int32_t r = 0; r < n_ranges; ++r) {
        range_start[r] = start;
        for (int32_t c = 0; c < n_chunks; ++c) {
            start += std::exchange(next[std::size_t(c) * n_ranges + r], start);
        }
    }
    range_start[n_ranges] = start;
    pool.run(n_chunks, [&](int32_t c) {
        uint32_t* slot = next.data() + std::size_t(c) * n_ranges;
        for (int64_t i = chunks.begin(c); i < chunks.end(c); ++i) other[slot[range[i]]++] = entries[i];
    });
    pool.run(n_ranges, [&](int32_t r) {
        const uint32_t begin = range_start[r];
        const int32_t size = static_cast<int32_t>(range_start[r + 1] - begin);
        std::vector<uint32_t> counts(std::size_t(kDigits) * kBuckets);
        const Entry* sorted = sort_range(other + begin, entries + begin, size, counts.data());
        if (sorted != entries + begin) std::copy(sorted, sorted + size, entries + begin);
    });
}

}  // namespace

void stable_order(const double* key, int32_t n, int32_t* order, RadixScratch& scratch,
                  ThreadPool& pool) {
    for (std::vector<Entry>& buffer : scratch.entries) {
        if (buffer.size() < std::size_t(n)) buffer.resize(n);
    }
    Entry* entries = scratch.entries[0].data();
    Entry* other = scratch.entries[1].data();
    const int32_t numbers =
        split_numbers(key, entries, order, Chunks(n, kSortGrain, pool.size()), pool);
    const Chunks chunks(numbers, kSortGrain, pool.size());
    if (chunks.count == 1) {
        scratch.counts.resize(std::size_t(kDigits) * kBuckets);
        entries = sort_range(entries, other, numbers, scratch.counts.data());
    } else {
        sort_parallel(entries, other, numbers, chunks, pool);
    }
    parallel_for(pool, numbers, kSortGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) order[i] = entries[i].position;
    });
}

}  // namespace vantrel
