// Stable division of a range of row indices into a left and a right part.
#pragma once

#include <algorithm>
#include <cstdint>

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

}  // namespace vantrel
