// The rows of one tree in node order: each node owns a range [start, end), and a split
// divides its range in place into the left child's range followed by the right child's.
#pragma once

#include <cstdint>
#include <vector>

#include "core/threads/thread_pool.h"

namespace vantrel {

class RowPartition {
public:
    // Starts a tree: one range holding rows in the given order.
    void reset(const std::vector<int32_t>& rows);
    // Starts a tree of rows 0 .. n - 1 in order, written on the pool.
    void reset(int32_t n, ThreadPool& pool);

    const int32_t* rows(int32_t start) const { return rows_.data() + start; }
    // All of the tree's rows; until the first split, in the order the tree started with.
    const std::vector<int32_t>& all_rows() const { return rows_; }

    // Moves the rows of [start, start + n) with goes_left[k] set (k counted from start)
    // before the others, keeping their order on each side.
    void split(int32_t start, int32_t n, const uint8_t* goes_left, ThreadPool& pool);

private:
    std::vector<int32_t> rows_;
    std::vector<int32_t> tmp_;
};

}  // namespace vantrel
