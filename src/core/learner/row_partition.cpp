/*
 * Keeps a tree's rows in one array that each split reorders in place through a scratch array. Both
 * resets grow that scratch to at least the row count, so a reset must precede any split.
 */
#include "row_partition.h"

#include <numeric>

#include "core/threads/grains.h"
#include "stable_partition.h"

namespace vantrel {

void RowPartition::reset(const std::vector<int32_t>& rows) {
    rows_.assign(rows.begin(), rows.end());
    if (tmp_.size() < rows.size()) tmp_.resize(rows.size());
}

void RowPartition::reset(int32_t n, ThreadPool& pool) {
    rows_.resize(n);
    int32_t* rows = rows_.data();
    parallel_for(pool, n, kIndexGrain, [rows](int64_t b, int64_t e) {
        // Each chunk counts from its own b, so chunks fill independently.
        std::iota(rows + b, rows + e, static_cast<int32_t>(b));
    });
    if (tmp_.size() < rows_.size()) tmp_.resize(rows_.size());
}

void RowPartition::split(int32_t start, int32_t n, const uint8_t* goes_left, ThreadPool& pool) {
    int32_t* range = rows_.data() + start;
    stable_partition(range, range, n, tmp_.data(),
                     [goes_left](int32_t k, int32_t) { return goes_left[k] != 0; }, pool);
}

}  // namespace vantrel
