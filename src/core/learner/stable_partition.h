// Stable division of a range of row indices into a left and a right part.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/threads/grains.h"
#include "core/threads/thread_pool.h"

namespace vantrel {

// Writes the entries of src[0..n) for which is_left(k, src[k]) holds to dst first and the
// others after them, both in their order in src; returns how many went left. dst may be src.
// tmp needs room for n entries.
template <class IsLeft>
int32_t stable_partition(const int32_t* src, int32_t* dst, int32_t n, int32_t* tmp,
                         IsLeft is_left) {
    int32_t left = 0;
    int32_t right = 0;
    for (int32_t k = 0; k < n; ++k) {
        // Both stores always happen (left <= k keeps an in-place write behind the reads);
        // only the count of the side taken moves on, so there is no branch to mispredict.
        const int32_t v = src[k];
        const int32_t goes_left = is_left(k, v) ? 1 : 0;
        dst[left] = v;
        tmp[right] = v;
        left += goes_left;
        right += 1 - goes_left;
    }
    std::copy(tmp, tmp + right, dst + left);
    return left;
}

// Stable division of the positions [0, chunks.n) by is_left(k) on the pool: each chunk counts its
// left positions, then place(k, slot, left) gets every position's slot in the divided order,
// the left ones first, each side in position order. Returns how many went left.
template <class IsLeft, class Place>
int32_t divide_positions(const Chunks& chunks, IsLeft is_left, Place place, ThreadPool& pool) {
    std::vector<int32_t> left_before(chunks.count + 1, 0);
    pool.run(chunks.count, [&](int32_t c) {
        const int32_t end = static_cast<int32_t>(chunks.end(c));
        int32_t left = 0;
        for (int32_t k = static_cast<int32_t>(chunks.begin(c)); k < end; ++k) {
            left += is_left(k) ? 1 : 0;
        }
        left_before[c + 1] = left;
    });
    for (int32_t c = 0; c < chunks.count; ++c) left_before[c + 1] += left_before[c];
    const int32_t n_left = left_before[chunks.count];
    pool.run(chunks.count, [&](int32_t c) {
        // The bounds in locals (place's stores could alias chunks, whose end would be divided
        // out again at every position), and the slot a selection, not a branch to mispredict.
        const int32_t begin = static_cast<int32_t>(chunks.begin(c));
        const int32_t end = static_cast<int32_t>(chunks.end(c));
        int32_t left = left_before[c];
        int32_t right = n_left + (begin - left_before[c]);
        for (int32_t k = begin; k < end; ++k) {
            const int32_t goes_left = is_left(k) ? 1 : 0;
            place(k, goes_left ? left : right, goes_left != 0);
            left += goes_left;
            right += 1 - goes_left;
        }
    });
    return n_left;
}

// stable_partition of a large range on the pool: both sides are written into tmp, which is
// copied to dst.
template <class IsLeft>
int32_t stable_partition(const int32_t* src, int32_t* dst, int32_t n, int32_t* tmp,
                         IsLeft is_left, ThreadPool& pool) {
    const Chunks chunks(n, kIndexGrain, pass_tasks(pool));
    if (chunks.count == 1) return stable_partition(src, dst, n, tmp, is_left);
    const int32_t n_left = divide_positions(
        chunks, [&](int32_t k) { return is_left(k, src[k]); },
        [&](int32_t k, int32_t slot, bool) { tmp[slot] = src[k]; }, pool);
    parallel_for(pool, n, kIndexGrain,
                 [&](int64_t b, int64_t e) { std::copy(tmp + b, tmp + e, dst + b); });
    return n_left;
}

}  // namespace vantrel
